// Room on disk: game installs and updates on a small file system of the test's own (a tmpfs
// in a mount namespace of this process), against the local publisher services. An operation
// that cannot fit is refused before a patch body is fetched; one that meets a full disk
// anyway leaves the installed build and its record as they were, nothing behind, the account
// signed in, and succeeds once room is made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "base/io/files.h"
#include "harness.h"
#include "install/appstate/appstate.h"
#include "install/helper/helper.h"
#include "install/pkg/pkg.h"
#include "install/update/update.h"
#include "install/updater/recording_listen.h"
#include "services/auth/controller.h"
#include "services/oauth/oauth.h"
#include "signed_in.h"
#include "support/env.h"
#include "system/crypto/crypto.h"
#include "system/logging/logging.h"
#include "system/orlith/orlith.h"

namespace {

namespace fs = std::filesystem;

const std::string kHome = testsupport::DataHome("pkg-disk");
const std::string kBuilds = testsupport::TestContentDir() + "/builds/release/";
constexpr int64_t kDiskSize = int64_t{48} << 20;

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

// Mounts the small file system over the data home, in a mount namespace that only this
// process (and the services it starts) sees; the reason when it cannot. Runs before main, while
// the process has one thread, which a user namespace needs.
std::string MountSmallDisk() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return std::string("unshare(CLONE_NEWUSER|CLONE_NEWNS): ") + std::strerror(errno);
    if (!WriteText("/proc/self/setgroups", "deny") ||
        !WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
      return "cannot map this user into a user namespace";
  }
  // Mounts made here stay here.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mount --make-rprivate /: ") + std::strerror(errno);
  const std::string size = "size=" + std::to_string(kDiskSize);
  if (::mount("tmpfs", kHome.c_str(), "tmpfs", 0, size.c_str()) != 0)
    return std::string("mount tmpfs: ") + std::strerror(errno);
  return {};
}
const std::string kCannotMount = MountSmallDisk();
// Detached at exit before the data home is removed, so its directory goes too.
struct Unmount {
  ~Unmount() {
    if (kCannotMount.empty()) ::umount2(kHome.c_str(), MNT_DETACH);
  }
} const kUnmount;

std::string Version(int build) { return "1." + std::to_string(build) + ".0"; }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out[fs::relative(e.path(), root).string()] = e.is_directory() ? "/" : ReadAll(e.path());
  return out;
}

int64_t Available() {
  auto space = io::FreeSpace(kHome);
  EXPECT_TRUE(space.has_value());
  return space ? space->available : 0;
}

// Another writer on the same file system: takes all the free space but `leave` bytes.
class Filler {
 public:
  explicit Filler(std::string path) : path_(std::move(path)) {}
  ~Filler() { Release(); }
  void Leave(int64_t leave) {
    Release();
    const int64_t take = Available() - leave;
    ASSERT_GT(take, 0);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fallocate(fd, 0, 0, take), 0) << std::strerror(errno);
    ::close(fd);
  }
  void Release() { ::unlink(path_.c_str()); }

 private:
  std::string path_;
};

class DiskSpace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kCannotMount.empty()) GTEST_SKIP() << "no small file system for the test: " << kCannotMount;
    cache_ = kHome + "/cache";
    fs::remove_all(cache_);
    fs::create_directories(cache_);
    ::setenv("XDG_CACHE_HOME", cache_.c_str(), 1);
    fs::remove_all(orlith::ChannelDir("release"));
    fs::remove_all(orlith::DownloadsDir());
    pkgtest::SignedIn in;
    ASSERT_NO_FATAL_FAILURE(pkgtest::StartSignedIn(testsupport::TestContentDir(), AccountFile(), in));
    svc_ = std::move(in.services);
    auth_ = std::move(in.auth);
    auth_->SaveAccount("sign_in");
    state_ = std::make_shared<appstate::State>(appstate::State::Fresh("release"));
  }
  void TearDown() override { endpoints::ResetForTest(); }

  std::string AccountFile() const { return kHome + "/account.dat"; }
  std::string Latest() const { return orlith::VersionDir("game", "release", "latest"); }

  std::shared_ptr<pkg::GameUpdate> Pending(int newest) {
    auto set = svc_->Admin("POST", "/patchline",
                           {{"channel", "release"}, {"newest", newest}, {"buildVersion", Version(newest)}});
    EXPECT_TRUE(set.has_value()) << set.error().Message();
    pkg::InvalidateVersionManifests();
    std::optional<pkg::GameBuild> curr;
    if (auto dep = state_->GetDependency("game")) curr = pkg::GameBuild{dep->Build, dep->Version};
    auto client = auth_->GetClient();
    auto plan = pkg::GetPatchSet(pkg::GamePatchReq{curr ? curr->build : 0, "release", client});
    EXPECT_TRUE(plan.has_value()) << plan.error().Message();
    if (!plan) return nullptr;
    return std::make_shared<pkg::GameUpdate>(state_, curr, pkg::GameBuild{newest, Version(newest)}, *plan, client);
  }

  errors::Result<void> Apply(int newest, const testsupport::RecordingListen& listen) {
    auto u = Pending(newest);
    if (!u) return errors::Fail(errors::New("no plan"));
    return u->Apply(listen, ctx::Context::Background());
  }

  void Install(int build) {
    testsupport::RecordingListen listen;
    auto r = Apply(build, listen);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  // `build` is in "latest" and recorded (0: nothing is), here and in the state file.
  void ExpectInstalled(int build) const {
    auto saved = appstate::Load("release");
    if (build == 0) {
      EXPECT_FALSE(fs::exists(Latest()));
      EXPECT_FALSE(state_->GetDependency("game").has_value());
      EXPECT_TRUE(!saved || !saved->GetDependency("game"));
      return;
    }
    auto want = Tree(kBuilds + std::to_string(build));
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(Tree(Latest()), want);
    auto game = state_->GetDependency("game");
    ASSERT_TRUE(game.has_value());
    EXPECT_EQ(game->Build, build);
    ASSERT_TRUE(saved.has_value()) << saved.error().Message();
    EXPECT_EQ(saved->GetDependency("game"), game);
  }

  // Nothing of the operation is left: no work directory, staging directory, download or
  // half-written file.
  void ExpectNoLeftovers() const {
    EXPECT_FALSE(fs::exists(orlith::VersionDir("game", "release", ".patch-work-dir")));
    EXPECT_TRUE(!fs::exists(cache_) || fs::is_empty(cache_)) << "staging directory left";
    EXPECT_TRUE(!fs::exists(orlith::DownloadsDir()) || fs::is_empty(orlith::DownloadsDir())) << "downloads left";
    for (const auto& e : fs::recursive_directory_iterator(kHome))
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }

  // A fresh controller reads the account file as the next start of the launcher would.
  void ExpectSignedInAfterRestart() const {
    auth::Controller restarted(AccountFile(), oauth::DefaultConfig());
    ASSERT_TRUE(restarted.Init().has_value());
    auto acct = restarted.GetAccount();
    ASSERT_TRUE(acct.has_value());
    EXPECT_EQ(acct->Token.AccessToken, auth_->GetAccount()->Token.AccessToken);
  }

  // GET requests for patch bodies since the log was last cleared.
  int PatchBodyRequests() const {
    auto log = svc_->Admin("GET", "/requests");
    EXPECT_TRUE(log.has_value());
    int n = 0;
    if (log)
      for (const auto& r : (*log)["requests"])
        if (r.value("method", "") == "GET" && r.value("path", "").ends_with(".pwr")) n++;
    return n;
  }

  std::string cache_;
  std::unique_ptr<testsupport::DevServicesProcess> svc_;
  std::unique_ptr<auth::Controller> auth_;
  std::shared_ptr<appstate::State> state_;
};

TEST_F(DiskSpace, ThePendingUpdateTellsWhatItDownloads) {
  auto u = Pending(1);
  ASSERT_TRUE(u);
  update::List list;
  u->Populate(list);
  const std::string files = testsupport::TestContentDir() + "/static/game/release/linux-amd64/";
  ASSERT_TRUE(list.DownloadSize.has_value());
  EXPECT_EQ(*list.DownloadSize,
            static_cast<int64_t>(fs::file_size(files + "0-1.pwr") + fs::file_size(files + "1.sig")));
  EXPECT_EQ(nlohmann::json(list)["DownloadSize"], *list.DownloadSize);
}

// Refused, then installed once room is made: a first installation and an update.
TEST_F(DiskSpace, AnOperationThatCannotFitIsRefusedBeforeAnyPatchBody) {
  struct Case {
    int installed, target;
    const char* what;
  };
  for (const Case& tc : {Case{0, 1, "this installation"}, Case{1, 2, "this update"}}) {
    SCOPED_TRACE(tc.what);
    if (tc.installed) {
      ASSERT_NO_FATAL_FAILURE(Install(tc.installed));
    }
    Filler other(kHome + "/other-writer");
    // Far more than the build needs, but less than the margin asks for on top.
    ASSERT_NO_FATAL_FAILURE(other.Leave(16 << 20));
    ASSERT_TRUE(svc_->Admin("DELETE", "/requests").has_value());

    testsupport::RecordingListen listen;
    auto r = Apply(tc.target, listen);
    ASSERT_FALSE(r.has_value());
    const auto* room = errors::As<pkg::NoRoom>(r.error());
    ASSERT_NE(room, nullptr) << r.error().Message();
    const std::regex text(std::string("Not enough disk space: ") + tc.what +
                          R"( needs \d+\.\d MB, 1[56]\.\d MB is free on )" + kHome + R"(\.)");
    EXPECT_TRUE(std::regex_match(room->text, text)) << room->text;
    EXPECT_EQ(PatchBodyRequests(), 0);
    ExpectInstalled(tc.installed);
    ExpectNoLeftovers();
    for (const auto& e : listen.Events()) EXPECT_NE(e.Message.ID, "updated_game");

    other.Release();
    ASSERT_NO_FATAL_FAILURE(Install(tc.target));
    ExpectInstalled(tc.target);
    ExpectNoLeftovers();
    fs::remove_all(orlith::ChannelDir("release"));
    state_ = std::make_shared<appstate::State>(appstate::State::Fresh("release"));
  }
}

// The check passes; another writer then takes the room while the update runs, in one phase
// or another. A first installation meets the same in its download.
TEST_F(DiskSpace, AFullDiskDuringTheOperationLosesNothing) {
  struct Case {
    int installed, target;
    const char* phase;
  };
  for (const Case& tc : {Case{1, 2, "downloading_patch"}, Case{1, 2, "applying_patch"},
                         Case{1, 2, "cleaning_files_game"}, Case{0, 1, "downloading_patch"}}) {
    SCOPED_TRACE(std::string(tc.phase) + " to " + std::to_string(tc.target));
    if (tc.installed) {
      ASSERT_NO_FATAL_FAILURE(Install(tc.installed));
    }
    Filler other(kHome + "/other-writer");
    testsupport::RecordingListen listen;
    bool filled = false;
    listen.onEvent = [&](const update::Event& e) {
      if (filled || e.Message.ID != tc.phase) return;
      filled = true;
      other.Leave(4096);
    };
    auto r = Apply(tc.target, listen);
    ASSERT_TRUE(filled);
    ASSERT_FALSE(r.has_value());
    const auto* room = errors::As<pkg::NoRoom>(r.error());
    ASSERT_NE(room, nullptr) << r.error().Message();
    EXPECT_TRUE(room->text.starts_with("Not enough disk space: ")) << room->text;
    ExpectInstalled(tc.installed);
    ExpectNoLeftovers();
    EXPECT_FALSE(fs::exists(orlith::VersionDir("sig", "release", helper::BuildDirName(tc.target))));
    ExpectSignedInAfterRestart();
    for (const auto& e : listen.Events()) EXPECT_NE(e.Message.ID, "updated_game");

    other.Release();
    ASSERT_NO_FATAL_FAILURE(Install(tc.target));
    ExpectInstalled(tc.target);
    ExpectNoLeftovers();
    fs::remove_all(orlith::ChannelDir("release"));
    state_ = std::make_shared<appstate::State>(appstate::State::Fresh("release"));
  }
}

// The Java runtime and the launcher count their archive unpacked as well; neither fetches it
// when that does not fit.
TEST_F(DiskSpace, TheRuntimeAndTheLauncherAreRefusedBeforeTheirArchive) {
  auto manifest = pkg::JavaManifest("release");
  ASSERT_TRUE(manifest.has_value()) << manifest.error().Message();
  auto rel = (*manifest)->PlatformRelease();
  ASSERT_TRUE(rel.has_value());
  const std::string archivePath = rel->URL.substr(rel->URL.find("/static/"));

  auto java = pkg::Java().CheckForUpdate(state_, nullptr);
  ASSERT_TRUE(java.has_value() && *java) << (java ? "no update" : java.error().Message());
  struct Case {
    std::shared_ptr<update::Interface> pending;
    const char* what;
  };
  for (const Case& tc : {Case{*java, "the Java runtime installation"},
                         Case{std::make_shared<pkg::LauncherUpdate>("9.9.9", *rel), "the launcher update"}}) {
    SCOPED_TRACE(tc.what);
    Filler other(kHome + "/other-writer");
    ASSERT_NO_FATAL_FAILURE(other.Leave(16 << 20));
    ASSERT_TRUE(svc_->Admin("DELETE", "/requests").has_value());
    testsupport::RecordingListen listen;
    auto r = tc.pending->Apply(listen, ctx::Context::Background());
    ASSERT_FALSE(r.has_value());
    const auto* room = errors::As<pkg::NoRoom>(r.error());
    ASSERT_NE(room, nullptr) << r.error().Message();
    EXPECT_TRUE(room->text.starts_with(std::string("Not enough disk space: ") + tc.what + " needs ")) << room->text;
    auto log = svc_->Admin("GET", "/requests");
    ASSERT_TRUE(log.has_value());
    for (const auto& req : (*log)["requests"])
      EXPECT_FALSE(req.value("method", "") == "GET" && req.value("path", "") == archivePath);
    ExpectNoLeftovers();
  }
  EXPECT_FALSE(state_->GetDependency("jre").has_value());
}

TEST_F(DiskSpace, SavesOnAFullDiskKeepTheOldFileAndTheLogGoesOn) {
  ASSERT_NO_FATAL_FAILURE(Install(1));
  const std::string stateFile = appstate::FilePath("release");
  const std::string oldState = ReadAll(stateFile), oldAccount = ReadAll(AccountFile());
  ASSERT_FALSE(oldState.empty());
  ASSERT_FALSE(oldAccount.empty());

  // The launcher's log file, on the same file system.
  ASSERT_TRUE(logging::Init().has_value());
  struct CloseLog {
    ~CloseLog() { logging::Close(); }
  } closeLog;

  Filler other(kHome + "/other-writer");
  ASSERT_NO_FATAL_FAILURE(other.Leave(0));
  state_->SetOfflineReady(!state_->OfflineReady());
  state_->Save("test");
  auth_->Update([](account::Account& a) { a.SelectedChannel = "beta"; });
  auth_->SaveAccount("test");
  // The log's own writes fail as well; it says nothing and the launcher goes on.
  logging::Info("a line for a full disk", {{"fill", std::string(64 << 10, 'x')}});
  EXPECT_EQ(ReadAll(stateFile), oldState);
  EXPECT_EQ(ReadAll(AccountFile()), oldAccount);
  ExpectNoLeftovers();
  ExpectSignedInAfterRestart();

  other.Release();
  logging::Info("room again");
  EXPECT_NE(ReadAll(logging::LogFilePath()).find("room again"), std::string::npos);
  state_->Save("test");
  auth_->SaveAccount("test");
  EXPECT_NE(ReadAll(stateFile), oldState);
  EXPECT_NE(ReadAll(AccountFile()), oldAccount);
  auto saved = appstate::Load("release");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->OfflineReady(), state_->OfflineReady());
}

TEST(RoomText, FiguresShareTheNeedsUnitAndNeverReadAsEnough) {
  struct Case {
    int64_t need, free;
    std::string text;
  };
  const int64_t mib = 1 << 20, gib = int64_t{1} << 30;
  for (const Case& tc : {
           Case{gib * 13 / 10, gib * 9 / 10 + 1, "this update needs 1.3 GB, 0.9 GB is free on /home."},
           // Rounded apart: the need up, what is free down.
           Case{gib + 1, gib - 1, "this update needs 1.1 GB, 0.9 GB is free on /home."},
           Case{300 * mib, 20 * mib, "this update needs 300.0 MB, 20.0 MB is free on /home."},
           Case{-1, 5 * mib, "only 5.0 MB is free on /home."},
       }) {
    auto err =
        pkg::NoRoomError("this update", tc.need, io::Space{.available = tc.free, .mountPoint = "/home"}, std::nullopt);
    EXPECT_EQ(err.Message(), "Not enough disk space: " + tc.text);
    ASSERT_NE(errors::As<pkg::NoRoom>(err), nullptr);
  }
}

}  // namespace
