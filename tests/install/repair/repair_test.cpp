// Validating installed builds against the signatures saved for them: real trees, real
// signature files, and the damage a player's disk can show.
#include "install/repair/repair.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/io/io.h"
#include "engine/quarn/support/tree.h"
#include "engine/quarn/validate/signature_writer.h"
#include "install/appstate/appstate.h"
#include "install/helper/helper.h"
#include "install/update/update.h"
#include "install/updater/recording_listen.h"
#include "support/env.h"
#include "system/orlith/orlith.h"

namespace {

namespace fs = std::filesystem;
using patchtest::Tree;

// Initialized before main, so the data home is chosen before any test asks for an install path.
const std::string kHome = testsupport::DataHome("repair-test");

// The seed fills the first file and seed + 1 the second, so the fixture's seeds 1 and 7 give two
// builds with no seed in common. The 307200 bytes of assets.bin are four full 65536-byte blocks
// and a last one of 45056. The empty file, the bare directory and the link cover entries without
// data blocks.
Tree GameTree(uint64_t seed) {
  Tree t;
  t.files["Client/Orlith"] = patchtest::RandomBytes(5000, seed);
  t.files["data/assets.bin"] = patchtest::RandomBytes(300 * 1024, seed + 1);  // 5 blocks
  t.files["data/empty.txt"] = "";
  t.dirs.insert("saves");
  t.links["Client/current"] = "Orlith";
  return t;
}

appstate::Dep Dep(std::string version, int64_t build, std::string dir, std::string binary) {
  appstate::Dep d;
  d.Version = std::move(version);
  d.Build = build;
  d.Directory = std::move(dir);
  d.Binary = std::move(binary);
  return d;
}

// Holds two installed builds, "game" (v120) and "lkg" (v119), each in its own directory and with
// its own signature. The members are public because the damage cases reach them through a
// RepairTest reference.
class RepairTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Clears what an earlier test or case left on disk, such as an added extra.bin, which would
    // otherwise count as damage in the next check.
    fs::remove_all(orlith::InstallRoot());
    AddBuild("game", "v120", 120, "latest", 1, {});
    // The last known good build's signature is compressed, as published ones are.
    AddBuild("lkg", "v119", 119, "build-119", 7, {pwr::CompressionAlgorithm::BROTLI, 1});
  }

  void AddBuild(const std::string& id, const std::string& version, int64_t build, const std::string& dirName,
                uint64_t seed, pwr::CompressionSettings compression) {
    const auto dir = orlith::VersionDir("game", "release", dirName);
    patchtest::WriteTree(dir, GameTree(seed));
    io::StringWriter sig;
    // Signs the tree right after writing it, so the signature describes the intact build and any
    // later change shows up as damage.
    ASSERT_TRUE(validate::SignDirectory(ctx::Context::Background(), dir, sig, compression));
    // The signature is recorded with the build's version and number only; tests find it again as
    // "sig" plus that version.
    ASSERT_TRUE(helper::SaveSig(state, sig.str(), Dep(version, build, "", "")));
    state.AddDependency(id, Dep(version, build, dir, "Client/Orlith"));
  }

  // The id must already have been added, since the lookup result is dereferenced unchecked.
  std::string Dir(const std::string& id) const { return state.GetDependency(id)->Directory; }
  std::string Version(const std::string& id) const { return state.GetDependency(id)->Version; }

  // Runs the two validations in sequence. TRY returns the first one's error at once, so the files
  // are not compared with the signature when the dependency check fails.
  errors::Result<void> Check(const std::string& id, const ctx::Context& c = ctx::Context::Background(),
                             const repair::Progress& progress = {}) const {
    TRY(repair::ValidateDependencies(state));
    return repair::ValidateGameFiles(c, id, Version(id), state, progress);
  }

  // Uses the same "release" as the directories in AddBuild. gtest creates a new fixture, and so a
  // new state, for each test.
  appstate::State state{"release"};
};

TEST_F(RepairTest, IntactBuildsPass) {
  for (const char* id : {"game", "lkg"}) EXPECT_TRUE(Check(id)) << id;
}

TEST_F(RepairTest, DamageIsFoundInEachBuild) {
  struct Case {
    const char* name;
    std::function<void(RepairTest&, const std::string& id)> damage;
    std::string wantPrefix;
  };
  // The prefixes tell the failures apart: a missing signature or executable is reported as a
  // missing dependency, an added file as a ghost, and changed or missing data as a validation
  // error.
  const std::vector<Case> cases = {
      {"deleted signature file",
       [](RepairTest& t, const std::string& id) { fs::remove(t.state.FindDependency("sig", t.Version(id))->File()); },
       "dependency binary missing: sig@"},
      {"extra file",
       [](RepairTest& t, const std::string& id) { patchtest::WriteFile(t.Dir(id) + "/data/extra.bin", "x"); },
       "ghost file check failed: "},
      {"damaged block",
       [](RepairTest& t, const std::string& id) {
         // Opening for both input and output keeps the file's contents; output alone would
         // truncate it, and the case would no longer be a single damaged block.
         std::fstream f(t.Dir(id) + "/data/assets.bin", std::ios::in | std::ios::out | std::ios::binary);
         // Offset 196618 lies ten bytes into the fourth block, well inside the file.
         f.seekp(3 * 65536 + 10);
         f.put('\x7f' ^ static_cast<char>(f.peek()));
       },
       "validation error: "},
      {"missing file", [](RepairTest& t, const std::string& id) { fs::remove(t.Dir(id) + "/data/assets.bin"); },
       "validation error: "},
      {"missing game executable",
       [](RepairTest& t, const std::string& id) { fs::remove(t.Dir(id) + "/Client/Orlith"); },
       "dependency binary missing: "},
  };
  for (const auto& c : cases) {
    for (const std::string id : {"game", "lkg"}) {
      SCOPED_TRACE(std::string(c.name) + " in " + id);
      // Rebuilds both builds for each of the ten combinations, so damage from one case cannot
      // cause the failure expected in the next.
      SetUp();
      c.damage(*this, id);
      auto r = Check(id);
      ASSERT_FALSE(r);
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      EXPECT_EQ(r.error().Message().rfind(c.wantPrefix, 0), 0u) << r.error().Message();
    }
  }
}

TEST_F(RepairTest, DamagedBlockNamesTheWound) {
  std::fstream f(Dir("game") + "/data/assets.bin", std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(3 * 65536 + 10);
  f.put('!');
  // Flushes the changed byte to disk; left in the stream's buffer, it would be invisible to the
  // validator.
  f.close();
  auto r = Check("game");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find(" wound "), std::string::npos) << r.error().Message();
  EXPECT_NE(r.error().Message().find("data/assets.bin"), std::string::npos) << r.error().Message();
}

// Checks both directions: if "lkg" were validated against the directory of "game", the six-byte
// file would fail it too.
TEST_F(RepairTest, LastKnownGoodIsCheckedInItsOwnDirectory) {
  patchtest::WriteFile(Dir("game") + "/data/assets.bin", "broken");
  EXPECT_TRUE(Check("lkg"));
  EXPECT_FALSE(Check("game"));
}

TEST_F(RepairTest, MissingRecords) {
  // Calls the file validation directly, without the dependency check that Check runs first, so the
  // messages below are its own.
  auto r = repair::ValidateGameFiles(ctx::Context::Background(), "game", "v999", state, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(no game signature dependency found for version "v999")");
  // A signature for the version, but the build is recorded under the other identifier.
  r = repair::ValidateGameFiles(ctx::Context::Background(), "lkg", "v120", state, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(no game dependency found for version "v120")");

  // The file still exists, so the failure comes from reading it and not from looking it up.
  patchtest::WriteFile(state.FindDependency("sig", "v120")->File(), "not a signature");
  r = repair::ValidateGameFiles(ctx::Context::Background(), "game", "v120", state, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("failed to read signature: ", 0), 0u) << r.error().Message();
}

TEST_F(RepairTest, CancellationIsTheUpdateCancelError) {
  auto [cancelled, cancel] = ctx::WithCancel(ctx::Context::Background());
  cancel();
  auto r = Check("game", cancelled);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), update::ErrUpdateCanceled()));
  EXPECT_TRUE(errors::Is(r.error(), ctx::ErrCanceled()));

  // Cancelled while the files are being read: a large file keeps the validator busy.
  patchtest::WriteFile(Dir("game") + "/data/huge.bin", patchtest::RandomBytes(48 << 20, 3));
  io::StringWriter sig;
  // Signs again because huge.bin was added after SetUp; under the old signature it would be an
  // extra file, and the check could fail for that instead of the cancellation.
  ASSERT_TRUE(validate::SignDirectory(ctx::Context::Background(), Dir("game"), sig, {}));
  ASSERT_TRUE(helper::SaveSig(state, sig.str(), Dep("v120", 120, "", "")));
  auto [c, stop] = ctx::WithCancel(ctx::Context::Background());
  // -1 means no progress above zero has been seen. The first such value is stored and cancels the
  // check from inside the callback.
  std::atomic<double> at{-1};
  r = Check("game", c, [&, stop = stop](double f) {
    if (f > 0 && at.load() < 0) {
      at = f;
      stop();
    }
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), update::ErrUpdateCanceled())) << r.error().Message();
  // Shows the cancel came early in the run. A leftover -1 would pass here too, but then nothing
  // was cancelled and the check above would already have failed.
  EXPECT_LT(at.load(), 0.5);
}

TEST_F(RepairTest, ReporterSendsGatedEventsWithTheValidationCancelButton) {
  testsupport::RecordingListen listen;
  // Only the message ID is supplied; the cancel message expected on the events below is not part
  // of this input.
  auto progress = repair::Reporter(listen, update::EventInfo{.Message = {.ID = "validating_game_files"}});
  ASSERT_TRUE(Check("game", ctx::Context::Background(), progress));
  auto events = listen.Events();
  ASSERT_FALSE(events.empty());
  // The cap and the next check belong together: limiting the number of events must not drop the
  // end of the progress.
  EXPECT_LE(events.size(), 110u);
  EXPECT_GE(events.back().Progress, 0.99);
  for (const auto& e : events) {
    EXPECT_EQ(e.Message.ID, "validating_game_files");
    ASSERT_TRUE(e.CancelInfo);
    EXPECT_EQ(e.CancelInfo->Message.ID, "update_status.cancelling_validation");
    EXPECT_EQ(e.DownloadTotal, 0);
  }
}

}  // namespace
