/*
 * Keeps a game build hand-over recoverable across a crash, by means of a journal that identifies
 * the new tree by device and inode. Begin marks the channel in a set shared by the process and
 * writes the journal; the caller then moves the trees and ends with Finish, while the destructor
 * clears the mark. RecoverHandOver works from what is on disk: it reads the journal, checks where
 * the new tree now is and whether the staged record is still there, and then rolls back or
 * forward. One mutex guards the set and is held through a whole recovery.
 */
#include "install/appstate/handover.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "base/errors/format.h"
#include "base/io/files.h"
#include "base/logging/log.h"
#include "install/appstate/appstate.h"
#include "system/orlith/orlith.h"

namespace appstate {
namespace {

// The hand-overs running in this process: their journals are not interrupted ones.
struct Running {
  std::mutex mu;
  std::set<std::string> channels;
};
// Allocated once and never freed, so a HandOver destroyed during static teardown still finds the
// mutex and the set alive.
Running& running() {
  static auto* r = new Running;
  return *r;
}

// A rename keeps both numbers, so the pair tells which tree sits at a path, whatever it is called
// now.
struct TreeId {
  uint64_t dev = 0, ino = 0;
  bool operator==(const TreeId&) const = default;
};

std::optional<TreeId> idOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return TreeId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A file already gone counts as removed, so a recovery that was itself cut short can run again.
errors::Result<void> remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errors::Fail(io::MakeOsError("remove", path, errno));
  return {};
}

std::string parentOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// Only directories strictly inside the channel's own may be moved on the journal's word.
bool inChannel(const std::string& channel, const std::string& path) {
  const std::filesystem::path p(path);
  // Tested on the raw path, because lexically_normal folds "x/.." away and would hide it.
  for (const auto& part : p)
    if (part == "..") return false;
  const std::string norm = p.lexically_normal().string();
  const std::string root = std::filesystem::path(orlith::ChannelDir(channel)).lexically_normal().string();
  // With root "/r/live", "/r/live/7" passes, "/r/live2" fails on the slash, and "/r/live/" fails
  // on the length, as it is the channel directory itself.
  return norm.size() > root.size() + 1 && norm.starts_with(root + "/");
}

struct Journal {
  HandOverPlan plan;
  TreeId tree;
};

errors::Result<Journal> readJournal(const std::string& channel, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Fail(io::MakeOsError("open", path, errno));
  std::stringstream text;
  text << in.rdbuf();
  try {
    const auto j = nlohmann::json::parse(text.str());
    Journal out;
    out.plan.work = j.at("work").get<std::string>();
    out.plan.latest = j.at("latest").get<std::string>();
    out.plan.demoteTo = j.at("demote_to").get<std::string>();
    out.tree = {j.at("tree").at("dev").get<uint64_t>(), j.at("tree").at("ino").get<uint64_t>()};
    for (const std::string* p : {&out.plan.work, &out.plan.latest, &out.plan.demoteTo}) {
      // Only demoteTo may be empty; an empty work or latest goes on to inChannel and is refused.
      if (p->empty() && p == &out.plan.demoteTo) continue;
      if (!inChannel(channel, *p)) return errors::Fail(errors::Errorf("directory %q outside the channel", *p));
    }
    return out;
  } catch (const std::exception& e) {
    return errors::Fail(errors::Errorf("malformed hand-over journal: %s", e.what()));
  }
}

// The new tree into "latest": traded with the build there in one step, or, where the file
// system cannot, after that build has moved to its numbered directory.
errors::Result<void> putNewInPlace(const HandOverPlan& plan) {
  if (!exists(plan.latest)) return io::Rename(plan.work, plan.latest);
  auto exchanged = io::Exchange(plan.work, plan.latest);
  if (exchanged) return {};
  const auto* failure = errors::As<io::OsError>(exchanged.error());
  // Only a file system that cannot exchange (EINVAL, ENOSYS) gets the two-step way, and only with
  // a free directory for the old build. Otherwise the exchange error is returned.
  if (!failure || (failure->code != EINVAL && failure->code != ENOSYS) || plan.demoteTo.empty() ||
      exists(plan.demoteTo))
    return exchanged;
  // Stopping between these two renames leaves "latest" absent and the new tree in work, a state
  // RecoverHandOver carries forward.
  TRY(io::Rename(plan.latest, plan.demoteTo));
  return io::Rename(plan.work, plan.latest);
}

}  // namespace

std::string StagedPath(const std::string& channel) { return FilePath(channel) + ".next"; }
std::string JournalPath(const std::string& channel) { return FilePath(channel) + ".handover"; }

errors::Result<HandOver> HandOver::Begin(const std::string& channel, const HandOverPlan& plan) {
  auto tree = idOf(plan.work);
  if (!tree) return errors::Fail(io::MakeOsError("stat", plan.work, errno ? errno : ENOTDIR));
  {
    std::lock_guard lk(running().mu);
    // Marked before the journal is written, so a recovery that could see the journal also finds
    // the channel running.
    if (!running().channels.insert(channel).second)
      return errors::Fail(errors::Errorf("a hand-over of channel %q is already running", channel));
  }
  HandOver h(channel);
  const nlohmann::json j = {{"tree", {{"dev", tree->dev}, {"ino", tree->ino}}},
                            {"work", plan.work},
                            {"latest", plan.latest},
                            {"demote_to", plan.demoteTo}};
  // If this fails, h is destroyed on return and the channel is unmarked again.
  TRY(io::WriteAtomic(JournalPath(channel), j.dump(), 0644));
  return h;
}

HandOver::~HandOver() {
  // A moved-from object has an empty channel and must not clear the mark its successor holds.
  if (channel_.empty()) return;
  std::lock_guard lk(running().mu);
  running().channels.erase(channel_);
}

errors::Result<void> HandOver::Finish() {
  TRY(remove(JournalPath(channel_)));
  return io::SyncDir(orlith::ChannelDir(channel_));
}

errors::Result<void> RecoverHandOver(const std::string& channel) {
  std::lock_guard lk(running().mu);
  if (running().channels.contains(channel)) return {};
  const std::string journal = JournalPath(channel), staged = StagedPath(channel);
  const std::string dir = orlith::ChannelDir(channel);
  const bool isStaged = exists(staged);
  auto undo = [&]() -> errors::Result<void> {
    // The journal first: a staged record left without one is dropped as well.
    TRY(remove(journal));
    TRY(remove(staged));
    return io::SyncDir(dir);
  };
  if (!exists(journal)) {
    if (!isStaged) return {};
    // Staged without a journal: the hand-over stopped before anything moved.
    logging::Warn("dropping staged record of interrupted game hand-over", {{"channel", channel}});
    return undo();
  }
  auto read = readJournal(channel, journal);
  if (!read) {
    logging::Error("dropping unreadable hand-over journal", {{"channel", channel}, {"error", read.error()}});
    return undo();
  }
  const HandOverPlan& plan = read->plan;
  const auto inLatest = idOf(plan.latest);
  // An absent path has no id and so never equals the journal's tree.
  const bool newInLatest = inLatest == read->tree;
  const bool newInWork = idOf(plan.work) == read->tree;
  // An absent "latest" with the new tree still in work goes forward instead: the old build has
  // already moved aside, or there was none.
  if (isStaged && !newInLatest && (inLatest || !newInWork)) {
    // Nothing moved and nothing was published: the record on disk names what "latest" holds.
    logging::Warn("undoing interrupted game hand-over", {{"channel", channel}, {"work_dir", plan.work}});
    return undo();
  }
  logging::Warn("finishing interrupted game hand-over",
                {{"channel", channel}, {"latest", plan.latest}, {"swapped", newInLatest}, {"published", !isStaged}});
  if (!newInLatest) {
    if (!newInWork) {
      // Published, and the new tree is nowhere: nothing left to move.
      logging::Error("new game build of interrupted hand-over is missing", {{"channel", channel}, {"dir", plan.work}});
      TRY(remove(journal));
      return io::SyncDir(dir);
    }
    TRY(putNewInPlace(plan));
  }
  // The swap is made durable before the record that names the new build is published.
  TRY(io::SyncDir(parentOf(plan.latest)));
  if (isStaged) {
    TRY(io::Rename(staged, FilePath(channel)));
    TRY(io::SyncDir(dir));
  }
  // The build that was in "latest" to its numbered directory; anything else left in the work
  // directory is a lost build for the next clean-up.
  if (exists(plan.work) && !plan.demoteTo.empty() && !exists(plan.demoteTo)) {
    TRY(io::Rename(plan.work, plan.demoteTo));
    TRY(io::SyncDir(parentOf(plan.latest)));
  }
  TRY(remove(journal));
  return io::SyncDir(dir);
}

}  // namespace appstate
