#include "system/alert/alert.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/logging/log.h"
#include "system/process/process.h"

namespace alert {
namespace {

// The exit status of `argv`, started with the child environment (never through a shell);
// -1 when it could not start, was killed, or `c` ended first (the box is then closed).
int Run(const std::vector<std::string>& argv, const ctx::Context& c) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env = process::ChildEnvironment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  if (int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data()); rc != 0) {
    logging::Debug("unable to start dialog tool", {{"tool", argv[0]}, {"error", std::string(std::strerror(rc))}});
    return -1;
  }

  // Wait for the child or for the context, whichever comes first.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int wake = ::eventfd(0, EFD_CLOEXEC);
  uint64_t hook = c.OnDone([wake] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  });
  // Without pidfds (old kernels) the wait below cannot be cut short: the box stays until closed.
  if (pidfd >= 0 && wake >= 0) {
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
  }
  c.RemoveOnDone(hook);
  if (c.Done()) ::kill(pid, SIGTERM);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (pidfd >= 0) ::close(pidfd);
  if (wake >= 0) ::close(wake);
  if (c.Done() || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

std::vector<std::vector<std::string>> Commands(std::string_view title, std::string_view text, int kind) {
  const char* zenity = kind == kError ? "--error" : kind == kWarning ? "--warning" : "--info";
  const char* kdialog = kind == kError ? "--error" : kind == kWarning ? "--sorry" : "--msgbox";
  return {
      {"zenity", zenity, "--title=" + std::string(title), "--text=" + std::string(text), "--width=400"},
      {"kdialog", kdialog, std::string(text), "--title", std::string(title)},
      {"xmessage", "-center", std::string(text)},
  };
}

bool ShowAlert(std::string_view title, std::string_view text, int kind, const ctx::Context& c) {
  for (const auto& argv : Commands(title, text, kind)) {
    if (c.Done()) return false;
    int status = Run(argv, c);
    if (status == 0) return true;
    if (status > 0) logging::Debug("dialog tool failed", {{"tool", argv[0]}, {"status", status}});
  }
  return false;
}

}  // namespace alert
