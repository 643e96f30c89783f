// The engine's entry points against real trees: a patch made between two trees applied fresh
// and in place, cancellation and a refused check leaving the old tree as it was, validation
// naming what it found, every damaged file found for a repair, and validation during the
// apply finding what it finds afterwards.
#include "engine/quarn/quarn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "engine/quarn/brotli/brotli.h"
#include "engine/quarn/validate/signature_writer.h"
#include "patchbuilder.h"
#include "tree.h"

namespace {

namespace fs = std::filesystem;

// Tests call this again after the run to compare against the disk, so it must give the same bytes
// on every call. It lists four files, and so does the new tree, which loses gone.txt and gains
// Assets/added.dat; the check callback in the first test counts on that.
patchtest::Tree OldTree() {
  patchtest::Tree t;
  t.files["Client/game.bin"] = patchtest::RandomBytes(300000, 1);
  t.files["Client/lib.so"] = patchtest::RandomBytes(150000, 3);
  t.files["readme.txt"] = "old\n";
  t.files["gone.txt"] = "removed by the patch\n";
  t.dirs = {"Client"};
  return t;
}

patchtest::Tree NewTree() {
  patchtest::Tree t = OldTree();
  // Five bytes replace five, so the file stays 300000 bytes long and only offsets 1000 to 1004
  // differ. The tests that damage this file do it at 120000 and 200000, well outside the edit.
  t.files["Client/game.bin"].replace(1000, 5, "EDITS");
  t.files["readme.txt"] = "new\n";
  t.files.erase("gone.txt");
  t.files["Assets/added.dat"] = patchtest::RandomBytes(70000, 2);
  t.dirs.insert("Assets");
  // No file lies under Saves, so it reaches the result only if empty directories are carried by
  // the patch itself.
  t.dirs.insert("Saves");
  return t;
}

class QuarnApi : public ::testing::Test {
 protected:
  // Runs before each test: both trees go to disk first, because the patch and the signature are
  // made by reading them back. A failed ASSERT here ends the setup, and gtest then skips the test
  // body. The signature describes the new tree, so validating an untouched old tree against it
  // would fail.
  void SetUp() override {
    patchtest::WriteTree(tmp_ / "old", OldTree());
    patchtest::WriteTree(tmp_ / "new", NewTree());
    auto patch = patchtest::DiffDirsToString(tmp_ / "old", tmp_ / "new");
    ASSERT_TRUE(patch) << patch.error().Message();
    patchtest::WriteFile(patchFile(), *patch);
    // Comes before the signing and before any test body applies a patch. With several tests in one
    // process it runs once for each, so registering again has to be harmless.
    brotli::Register();
    io::StringWriter sig;
    auto signedTree = validate::SignDirectory(ctx::Context::Background(), tmp_ / "new", sig, {});
    ASSERT_TRUE(signedTree) << signedTree.error().Message();
    patchtest::WriteFile(sigFile(), sig.str());
  }
  std::string patchFile() const { return tmp_ / "patch.pwr"; }
  std::string sigFile() const { return tmp_ / "new.sig"; }

  // gtest builds a new fixture object for each test, so names such as "stage" or "damaged" are not
  // shared between tests. The patch and signature lie beside the trees, not inside them, where
  // they would count as extra files.
  patchtest::TempDir tmp_;
};

TEST_F(QuarnApi, AppliesFreshAndInPlaceAndTheResultValidates) {
  struct Case {
    const char* name;
    bool inPlace;
  };
  for (const Case& c : {Case{"fresh", false}, Case{"in place", true}}) {
    SCOPED_TRACE(c.name);
    // Each case works on its own copy, since the in-place run turns its old tree into the new one
    // and the fixture's "old" has to stay as it was.
    const std::string old = tmp_ / (std::string("old-") + c.name);
    fs::copy(tmp_ / "old", old, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const std::string out = c.inPlace ? old : tmp_ / (std::string("out-") + c.name);
    int checked = 0;
    // An empty outDir with a stageDir asks for the in-place update; an outDir with an empty
    // stageDir asks for a fresh one. In both, the check callback sees the two listings and lets
    // the run go on by returning success.
    auto applied = quarn::Apply({.patchFile = patchFile(),
                                 .oldDir = old,
                                 .outDir = c.inPlace ? "" : out,
                                 .stageDir = c.inPlace ? tmp_ / "stage" : "",
                                 .check = [&](const tlc::Container& oldTree, const tlc::Container& newTree) {
                                   ++checked;
                                   EXPECT_EQ(oldTree.files.size(), 4u);
                                   EXPECT_EQ(newTree.files.size(), 4u);
                                   return errors::Result<void>{};
                                 }});
    ASSERT_TRUE(applied) << applied.error().Message();
    EXPECT_EQ(checked, 1);
    EXPECT_EQ(patchtest::DiffTrees(NewTree(), patchtest::ReadTree(out)), "");
    if (!c.inPlace) {
      EXPECT_EQ(patchtest::DiffTrees(OldTree(), patchtest::ReadTree(old)), "") << "the old tree is read only";
    }
    auto valid = quarn::Validate({.signatureFile = sigFile(), .dir = out});
    EXPECT_TRUE(valid) << valid.error().Message();
  }
}

TEST_F(QuarnApi, CancelAndRefusedCheckLeaveTheOldTreeAsItWas) {
  // Cancelled before Apply is even called, so the outcome does not depend on timing.
  auto [cancelled, cancel] = ctx::WithCancel(ctx::Context::Background());
  cancel();
  struct Case {
    const char* name;
    ctx::Context cancel;
    bool refuse;
  };
  for (const Case& c : {Case{"cancelled", cancelled, false}, Case{"refused", ctx::Context::Background(), true}}) {
    SCOPED_TRACE(c.name);
    // No outDir is given, so both cases are in-place runs, where the old tree is the one at risk.
    // In the cancelled case the callback returns success, which leaves the context as the only
    // cause of failure.
    auto applied = quarn::Apply({.patchFile = patchFile(),
                                 .oldDir = tmp_ / "old",
                                 .stageDir = tmp_ / "stage",
                                 .cancel = c.cancel,
                                 .check = [&](const tlc::Container&, const tlc::Container&) -> errors::Result<void> {
                                   if (c.refuse) return errors::Fail(errors::New("not this tree"));
                                   return {};
                                 }});
    ASSERT_FALSE(applied);
    if (c.refuse) {
      // The callback's error must come back word for word, with no prefix added; a cancelled run
      // is matched by error identity instead, so its message may be wrapped.
      EXPECT_EQ(applied.error().Message(), "not this tree");
    } else {
      EXPECT_TRUE(errors::Is(applied.error(), ctx::ErrCanceled())) << applied.error().Message();
    }
    EXPECT_EQ(patchtest::DiffTrees(OldTree(), patchtest::ReadTree(tmp_ / "old")), "");
  }
}

TEST_F(QuarnApi, ValidationNamesDamageAndGhosts) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> spoil;
    const char* prefix;
  };
  // Each row spoils one thing. "NEW\n" is four bytes like the "new\n" it replaces, so the file
  // size gives nothing away and the content has to be compared.
  const Case cases[] = {
      {"damaged block", [](const std::string& d) { patchtest::WriteFile(d + "/readme.txt", "NEW\n"); },
       "validation error: "},
      {"missing file", [](const std::string& d) { fs::remove(d + "/Assets/added.dat"); }, "validation error: "},
      {"extra file", [](const std::string& d) { patchtest::WriteFile(d + "/cheat.dll", "x"); },
       "ghost file check failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp_ / c.name;
    fs::copy(tmp_ / "new", dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    c.spoil(dir);
    auto valid = quarn::Validate({.signatureFile = sigFile(), .dir = dir});
    ASSERT_FALSE(valid);
    // rfind with position 0 can match only at the very start, so this is a "starts with" test; the
    // rest of the message is free to vary.
    EXPECT_EQ(valid.error().Message().rfind(c.prefix, 0), 0u) << valid.error().Message();
  }
  // The tree here is the sound one and the patch stands in for the signature, so the error must
  // come from reading the signature and not from validation.
  auto unreadable = quarn::Validate({.signatureFile = tmp_ / "patch.pwr", .dir = tmp_ / "new"});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Message().rfind("failed to read signature: ", 0), 0u) << unreadable.error().Message();
}

// A repair needs the whole list: damage early in the tree must not hide what comes after it.
TEST_F(QuarnApi, FindDamageReportsEveryDamagedAndMissingFile) {
  const std::string dir = tmp_ / "damaged";
  fs::copy(tmp_ / "new", dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  std::string game = NewTree().files["Client/game.bin"];
  // Flipping one bit always changes the byte and keeps the length. The file is rewritten whole
  // from a fresh copy of the expected content.
  game[200000] ^= 1;
  patchtest::WriteFile(dir + "/Client/game.bin", game);
  patchtest::WriteFile(dir + "/readme.txt", "NEW\n");
  fs::remove(dir + "/Assets/added.dat");
  patchtest::WriteFile(dir + "/cheat.dll", "not listed, not damage");

  auto found = quarn::FindDamage({.signatureFile = sigFile(), .dir = dir});
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->files, (std::set<std::string>{"Assets/added.dat", "Client/game.bin", "readme.txt"}));
  // The result carries the whole signed listing of four files, not just the three damaged ones.
  // The extra cheat.dll appears in neither.
  EXPECT_EQ(found->tree.files.size(), NewTree().files.size());

  auto sound = quarn::FindDamage({.signatureFile = sigFile(), .dir = tmp_ / "new"});
  ASSERT_TRUE(sound) << sound.error().Message();
  EXPECT_TRUE(sound->files.empty());

  // A directory that is not there at all is an error, not a list naming every file as missing.
  auto gone = quarn::FindDamage({.signatureFile = sigFile(), .dir = tmp_ / "absent"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message().rfind("validation error: ", 0), 0u) << gone.error().Message();
}

// Validating while the patch writes gives what validating afterwards gives: for damage in a
// file the patch copies whole and in one it patches (in the part it copies from the old
// file), fresh and in place, and for a sound tree.
TEST_F(QuarnApi, ValidatingDuringTheApplyFindsWhatValidatingAfterwardsFinds) {
  struct Case {
    const char* name;
    const char* damaged;  // in the old tree; nullptr: nothing
    bool inPlace;
  };
  const Case cases[] = {
      {"sound, fresh", nullptr, false},
      {"sound, in place", nullptr, true},
      {"file copied whole, fresh", "Client/lib.so", false},
      {"file patched, fresh", "Client/game.bin", false},
      {"file copied whole, in place", "Client/lib.so", true},
      {"file patched, in place", "Client/game.bin", true},
  };
  // Opening for both reading and writing keeps the existing content, where output alone would
  // truncate it. One byte at 120000 is overwritten, which lies inside both lib.so (150000 bytes)
  // and game.bin (300000 bytes), so neither grows.
  auto flip = [](const std::string& path) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(120000);
    f.put('\x5a');
  };
  // Counts across both loops, so the six cases with two runs each get directories old-0 to old-11
  // and no run sees another's leftovers.
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string errs[2];
    for (bool during : {true, false}) {
      const std::string old = tmp_ / ("old-" + std::to_string(k++));
      fs::copy(tmp_ / "old", old, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      if (c.damaged) flip(old + "/" + c.damaged);
      const std::string out = c.inPlace ? old : old + "-out";
      auto applied = quarn::Apply({.patchFile = patchFile(),
                                   .oldDir = old,
                                   .outDir = c.inPlace ? "" : out,
                                   .stageDir = c.inPlace ? old + "-stage" : "",
                                   .signatureFile = during ? sigFile() : ""});
      // Starts out as success, and stays so when validation during the apply raised nothing.
      errors::Result<void> valid;
      if (!during && applied) valid = quarn::Validate({.signatureFile = sigFile(), .dir = out});
      // With a signature, damage makes Apply itself fail, and the error must be an InvalidTree.
      // Without one, Apply has to succeed even on a damaged old tree, so that the separate
      // Validate is what reports it.
      if (during && !applied) {
        EXPECT_NE(errors::As<quarn::InvalidTree>(applied.error()), nullptr) << applied.error().Message();
        valid = errors::Fail(applied.error());
      } else {
        ASSERT_TRUE(applied) << applied.error().Message();
      }
      EXPECT_EQ(valid.has_value(), c.damaged == nullptr) << (valid ? "" : valid.error().Message());
      if (!valid) errs[during ? 0 : 1] = valid.error().Message();
    }
    // Slot 0 holds the message from validating during the apply, slot 1 the one from afterwards.
    // Both stay empty for a sound tree; for damage they must agree to the letter.
    EXPECT_EQ(errs[0], errs[1]);
    if (c.damaged) {
      EXPECT_EQ(errs[0].rfind("validation error: ", 0), 0u) << errs[0];
    }
  }
}

}  // namespace
