// Starting the game and watching it for a while.
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/errors/format.h"
#include "install/launch/launch.h"

namespace launch {
namespace {

std::string Reason(int errnum) {
  std::string s = std::strerror(errnum);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::vector<char*> CArgs(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// What the watcher hands over; shared, since the watcher may outlive the launch.
struct Waited {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<int> exitCode;
  std::optional<errors::Error> err;
};

void Wait(pid_t pid, Waited& w) {
  int status = 0;
  std::optional<int> code;
  std::optional<errors::Error> err;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno == EINTR) continue;
    err = errors::New("wait: " + Reason(errno));
    break;
  }
  if (!err) code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::lock_guard lk(w.mu);
  w.exitCode = code;
  w.err = err;
  w.done = true;
  w.cv.notify_all();
}

}  // namespace

Outcome StartAndWatch(const std::vector<std::string>& argv, const std::string& dir, const std::vector<std::string>& env,
                      std::chrono::milliseconds watch) {
  ORLITH_DCHECK(!argv.empty());
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  auto args = CArgs(argv);
  auto envp = CArgs(env);
  pid_t pid = 0;
  // posix_spawn, not posix_spawnp: the game is a path, never looked up in PATH.
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return Outcome{
        .timedOut = false, .exitCode = std::nullopt, .err = errors::New("fork/exec " + argv[0] + ": " + Reason(rc))};
  }

  auto waited = std::make_shared<Waited>();
  // The one thread of the launcher that nothing owns: when the game outlives the watch the
  // launcher exits while this thread still waits for the game, so it is detached then. When
  // the game ends within the watch it is joined as usual.
  std::thread watcher([pid, waited] { Wait(pid, *waited); });
  std::unique_lock lk(waited->mu);
  if (!waited->cv.wait_for(lk, watch, [&] { return waited->done; })) {
    lk.unlock();
    watcher.detach();
    return Outcome{.timedOut = true, .exitCode = std::nullopt, .err = std::nullopt};
  }
  Outcome out{.timedOut = false, .exitCode = waited->exitCode, .err = waited->err};
  lk.unlock();
  watcher.join();
  return out;
}

}  // namespace launch
