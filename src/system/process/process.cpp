/*
 * Starts child programs with posix_spawnp and collects their exit status in the background.
 * SetOwnDefault records the variables it sets, ChildEnvironment leaves those names out, and Start
 * hands the filtered list to the child, then posts Reap to the runner with the new pid. Reap
 * sleeps until the child ends or the runner's stop token fires.
 */
#include "system/process/process.h"

#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stop_token>

extern char** environ;

namespace process {
namespace {

// Written before any other thread exists, read-only afterwards.
std::vector<std::string>& OwnVariables() {
  static std::vector<std::string> names;
  return names;
}

std::string Reason(int errnum) {
  std::string s = std::strerror(errnum);
  // Only the first letter changes: "Permission denied" reads "permission denied" after the colon
  // in Start's error.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Waits for the child to end, or for the runner to close (the launcher is exiting; the
// child is then left to init).
void Reap(pid_t pid, std::stop_token st) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (pidfd >= 0 && wake >= 0) {
    // Writing to the eventfd ends the poll below. If stop was requested earlier, the callback runs
    // right here, so the request is not missed. Its destructor runs at the end of this block,
    // before `wake` is closed.
    std::stop_callback onStop(st, [wake] {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    });
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    // Only an ended child makes waitpid return promptly; after a mere wake-up it would block the
    // exiting launcher.
    if (fds[0].revents != 0) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  } else {
    // Kernels without pidfd: look now and then.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
      // The predicate is constantly false, so this sleeps 100 ms unless a stop request cuts it
      // short.
      cv.wait_for(lk, st, std::chrono::milliseconds(100), [] { return false; });
      if (st.stop_requested()) break;
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  if (wake >= 0) ::close(wake);
}

}  // namespace

void SetOwnDefault(const char* name, const std::string& value) {
  if (std::getenv(name)) return;  // the user's own setting stands
  ::setenv(name, value.c_str(), 0);
  // Recorded only when set here, so a value the user chose still reaches the children.
  OwnVariables().emplace_back(name);
}

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; e++) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool own = false;
    for (const auto& n : OwnVariables()) own |= n == name;
    if (!own) env.emplace_back(entry);
  }
  return env;
}

errors::Result<pid_t> Start(const std::vector<std::string>& argv, tasks::Runner& runner) {
  if (argv.empty()) return errors::Fail(errors::New("exec: no command"));
  std::vector<char*> args;
  // The pointers borrow from `argv` and `env`, which must stay unchanged until posix_spawnp
  // returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  // The error comes back as the return value, not through errno.
  int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data());
  if (rc == ENOENT) {
    return errors::Fail(errors::New("exec: \"" + argv[0] + "\": executable file not found in $PATH"));
  }
  if (rc != 0) return errors::Fail(errors::New("fork/exec " + argv[0] + ": " + Reason(rc)));
  // Refused only while the launcher is ending; the child then goes to init.
  [[maybe_unused]] auto reaping = runner.Post([pid](std::stop_token st) { Reap(pid, st); });
  return pid;
}

errors::Result<void> OpenDirectory(const std::string& path) {
  TRY(Start({"xdg-open", path}));
  return {};
}

}  // namespace process
