// One game update through the real `GameUpdate::Apply` of the game package, for
// bench/game_update.sh. The storage directory is $XDG_DATA_HOME/Orlith, channel "release".
//
//   game_update_tool prepare OLD_BUILD_DIR
//       Puts build 1 in "latest" (back from its last-known-good directory after an earlier
//       run, else a copy of OLD_BUILD_DIR) and records it as the channel's only build.
//   game_update_tool apply PATCH_URL SIG_URL
//       Applies the one step 1 -> 2 downloaded from the URLs, and prints one JSON line with
//       the seconds of the whole call, of the download phase, of everything after it, of
//       its parts (apply, validation, hand-over and clean-up), the peak RSS in KiB, the
//       bytes the process wrote (write_bytes of /proc/self/io: the whole call, and after the
//       downloads) and the peak extra disk the storage directory took during the call.
//
// The phases are cut at the events the update sends: the second "updating_game" ends the
// downloads, the first "validating_patch" ends the patch application and
// "cleaning_files_game" ends the validation.
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "install/appstate/appstate.h"
#include "install/helper/helper.h"
#include "install/pkg/pkg.h"
#include "install/update/update.h"
#include "system/orlith/orlith.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kChannel = "release";

// Bytes this process has caused to be written to storage so far (all its threads).
int64_t WrittenBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "write_bytes:") return value;
  }
  return -1;
}

// Bytes of disk the files beneath `dir` hold, each inode counted once: two builds sharing
// their unchanged files take the room of one for those.
int64_t DiskUse(const std::string& dir) {
  std::set<std::pair<dev_t, ino_t>> seen;
  int64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;  // gone since it was listed
    if (seen.emplace(st.st_dev, st.st_ino).second) total += static_cast<int64_t>(st.st_blocks) * 512;
  }
  return total;
}

// The most disk the storage directory took beyond what it held at the start, sampled
// every 20 ms until stopped (a walk of the two builds costs about half a millisecond).
class DiskPeak {
 public:
  explicit DiskPeak(std::string dir) : dir_(std::move(dir)), base_(DiskUse(dir_)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        Sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  int64_t Stop() {
    thread_.request_stop();
    thread_.join();
    Sample();
    return peak_ - base_;
  }

 private:
  void Sample() {
    const int64_t now = DiskUse(dir_);
    if (now > peak_) peak_ = now;
  }
  std::string dir_;
  int64_t base_;
  int64_t peak_ = 0;
  std::jthread thread_;
};

// Remembers when each phase began.
class PhaseListen final : public update::Listen {
 public:
  void Event(const update::Event& e) const override {
    std::lock_guard lk(mu_);
    const std::string& id = e.Message.ID;
    if (id == "updating_game" && ++updating_ == 2) {
      downloaded = Clock::now();
      writtenAtDownloaded = WrittenBytes();
    }
    if (id == "validating_patch" && !validating) validating = Clock::now();
    if (id == "cleaning_files_game" && !cleaning) cleaning = Clock::now();
  }
  void Notify(const update::Notification&) const override {}

  mutable std::optional<Clock::time_point> downloaded, validating, cleaning;
  mutable int64_t writtenAtDownloaded = -1;

 private:
  mutable std::mutex mu_;
  mutable int updating_ = 0;
};

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

int Prepare(const std::string& oldBuild) {
  const std::string latest = orlith::VersionDir("game", kChannel, "latest");
  const std::string lkg = orlith::VersionDir("game", kChannel, helper::BuildDirName(1));
  std::error_code ec;
  if (fs::exists(lkg)) {
    fs::remove_all(latest, ec);
    fs::rename(lkg, latest, ec);
  } else if (!fs::exists(latest)) {
    fs::create_directories(fs::path(latest).parent_path(), ec);
    fs::copy(oldBuild, latest, fs::copy_options::recursive, ec);
  }
  if (ec) {
    std::fprintf(stderr, "prepare: %s\n", ec.message().c_str());
    return 1;
  }
  fs::remove_all(orlith::PackageDir("sig", kChannel), ec);
  appstate::State state = appstate::State::Fresh(kChannel);
  appstate::Dep dep;
  dep.Version = "1.1.0";
  dep.Build = 1;
  dep.Binary = "Client/OrlithClient";
  dep.Directory = latest;
  state.SetDependency("game", &dep);
  state.Save("bench_prepare");
  return 0;
}

int Apply(const std::string& patchUrl, const std::string& sigUrl) {
  auto loaded = appstate::Load(kChannel);
  if (!loaded) {
    std::fprintf(stderr, "apply: %s\n", loaded.error().Message().c_str());
    return 1;
  }
  auto env = std::make_shared<appstate::State>(*loaded);
  auto game = env->GetDependency("game");
  if (!game) {
    std::fprintf(stderr, "apply: no build installed; run prepare first\n");
    return 1;
  }
  pkg::GamePatchSet plan;
  plan.Steps.push_back(pkg::GamePatch{.From = 1, .To = 2, .PatchURL = patchUrl, .SigURL = sigUrl});
  // No plan service: the client serves only the fallback, which a served patch never takes.
  pkg::GameUpdate u(env, pkg::GameBuild{game->Build, game->Version}, pkg::GameBuild{2, "1.2.0"}, std::move(plan),
                    nullptr);

  PhaseListen listen;
  DiskPeak disk(orlith::StorageDir());
  const int64_t writtenAtStart = WrittenBytes();
  const auto start = Clock::now();
  auto r = u.Apply(listen, ctx::Context::Background());
  const auto end = Clock::now();
  const int64_t writtenAtEnd = WrittenBytes();
  const int64_t peakExtra = disk.Stop();
  if (!r) {
    std::fprintf(stderr, "apply: %s\n", r.error().Message().c_str());
    return 1;
  }
  if (!listen.downloaded || !listen.validating || !listen.cleaning) {
    std::fprintf(stderr, "apply: a phase sent no event\n");
    return 1;
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf(
      "{\"total\": %.4f, \"download\": %.4f, \"update\": %.4f, \"apply\": %.4f, \"validate\": %.4f, "
      "\"handover\": %.4f, \"max_rss_kib\": %ld, \"written\": %lld, \"written_update\": %lld, "
      "\"peak_extra_disk\": %lld}\n",
      Seconds(start, end), Seconds(start, *listen.downloaded), Seconds(*listen.downloaded, end),
      Seconds(*listen.downloaded, *listen.validating), Seconds(*listen.validating, *listen.cleaning),
      Seconds(*listen.cleaning, end), ru.ru_maxrss, static_cast<long long>(writtenAtEnd - writtenAtStart),
      static_cast<long long>(writtenAtEnd - listen.writtenAtDownloaded), static_cast<long long>(peakExtra));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "prepare" && argc == 3) return Prepare(argv[2]);
  if (verb == "apply" && argc == 4) return Apply(argv[2], argv[3]);
  std::fprintf(stderr, "usage: game_update_tool prepare OLD_BUILD_DIR | apply PATCH_URL SIG_URL\n");
  return 2;
}
