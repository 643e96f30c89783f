// The game's watcher: a process between the launcher and the game that lives as long as the
// game does. The launcher exits 10 seconds into a game's run, and only a parent learns how a
// child ended, so the launcher starts the game through this watcher (itself, run with
// "-watch-game") and finds the record at its next start.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/io/files.h"
#include "base/io/io.h"
#include "install/launch/launch.h"
#include "system/orlith/orlith.h"

extern char** environ;

namespace launch {
namespace {

// Enough for a Java stack trace's head.
constexpr size_t kTailLines = 50;
constexpr size_t kMaxLine = 1000;

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The last lines of a stream, a partial last line included.
class Tail {
 public:
  void Add(std::string_view data) {
    for (char c : data) {
      if (c == '\n') {
        Push();
        continue;
      }
      if (partial_.size() < kMaxLine) partial_ += c;
    }
  }
  std::vector<std::string> Lines() {
    if (!partial_.empty()) Push();
    return {lines_.begin(), lines_.end()};
  }

 private:
  void Push() {
    lines_.push_back(std::exchange(partial_, {}));
    if (lines_.size() > kTailLines) lines_.pop_front();
  }
  std::deque<std::string> lines_;
  std::string partial_;
};

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // nobody reads the launcher's streams any more: the tail still keeps it
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// One round over the pipes: waits up to `timeoutMs` for output, passes it on to `to` and into
// the tail, and forgets a pipe once it closed. True when something was read.
bool Pump(int (&fds)[2], const int (&to)[2], Tail& tail, int timeoutMs) {
  pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
  if (::poll(p, 2, timeoutMs) <= 0) return false;
  bool read = false;
  for (int i = 0; i < 2; i++) {
    if (fds[i] < 0 || p[i].revents == 0) continue;
    char buf[8192];
    ssize_t r = ::read(fds[i], buf, sizeof buf);
    if (r > 0) {
      WriteAll(to[i], buf, static_cast<size_t>(r));
      tail.Add({buf, static_cast<size_t>(r)});
      read = true;
    } else if (r == 0 || errno != EINTR) {
      ::close(std::exchange(fds[i], -1));
    }
  }
  return read;
}

}  // namespace

const std::string& GameRunPath() {
  static const auto p = orlith::InStorageDir("last-game-run.json");
  return p();
}

std::optional<GameRun> LoadGameRun() {
  std::ifstream in(GameRunPath(), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto j = nlohmann::json::parse(text.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  try {
    GameRun r;
    r.startedAt = j.value("started_at", "");
    r.endedAt = j.value("ended_at", "");
    r.runMillis = j.value("run_ms", int64_t{0});
    if (j.contains("exit_code") && j["exit_code"].is_number_integer()) r.exitCode = j["exit_code"].get<int>();
    if (j.contains("signal") && j["signal"].is_number_integer()) r.signal = j["signal"].get<int>();
    r.outputTail = j.value("output_tail", std::vector<std::string>{});
    r.noticed = j.value("noticed", false);
    return r;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

errors::Result<void> SaveGameRun(const GameRun& r) {
  nlohmann::json j = {{"started_at", r.startedAt}, {"ended_at", r.endedAt}, {"run_ms", r.runMillis},
                      {"exit_code", nullptr},      {"signal", nullptr},     {"output_tail", r.outputTail},
                      {"noticed", r.noticed}};
  if (r.exitCode) j["exit_code"] = *r.exitCode;
  if (r.signal) j["signal"] = *r.signal;
  TRY(io::MkdirAll(orlith::StorageDir()));
  // The output may name the player: readable by them only, as the log is.
  return io::WriteAtomic(GameRunPath(), j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", 0600);
}

int WatchGame(const std::vector<std::string>& args) {
  if (args.size() < 4 || args[0] != "--library-path" || args[2] != "--") {
    std::fprintf(stderr, "usage: -watch-game --library-path <dir> -- <game> [args...]\n");
    return 2;
  }
  std::vector<std::string> argv(args.begin() + 3, args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.emplace_back(*e);
  env = WithLibraryPath(std::move(env), args[1]);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    std::perror("pipe");
    return 1;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  // The watcher must outlive a closed terminal or launcher stream; the game keeps the default.
  ::signal(SIGPIPE, SIG_IGN);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  auto started = std::chrono::system_clock::now();
  auto steady = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, cargv[0], &actions, &attr, cargv.data(), cenv.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    std::fprintf(stderr, "fork/exec %s: %s\n", cargv[0], std::strerror(rc));
    return 1;
  }

  Tail tail;
  int fds[2] = {out[0], err[0]};
  const int to[2] = {1, 2};
  int status = 0;
  for (;;) {
    // The game's own children may hold the pipes open after it ended: its end decides.
    bool open = fds[0] >= 0 || fds[1] >= 0;
    if (open) Pump(fds, to, tail, 200);
    pid_t w = ::waitpid(pid, &status, open ? WNOHANG : 0);
    if (w == pid || (w < 0 && errno != EINTR)) break;
  }
  // What the game wrote just before it ended is still in the pipes (bounded: a child of the
  // game may write on).
  for (int i = 0; i < 64 && Pump(fds, to, tail, 0); i++) {
  }

  GameRun run{
      .startedAt = Rfc3339(started),
      .endedAt = Rfc3339(std::chrono::system_clock::now()),
      .runMillis =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - steady).count(),
      .exitCode = std::nullopt,
      .signal = std::nullopt,
      .outputTail = tail.Lines(),
      .noticed = false};
  if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
  } else {
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  if (auto saved = SaveGameRun(run); !saved) std::fprintf(stderr, "%s\n", saved.error().Message().c_str());

  if (run.signal) {
    // Ends as the game did, without a core file of the watcher's own.
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::signal(*run.signal, SIG_DFL);
    ::raise(*run.signal);
    return 128 + *run.signal;
  }
  return *run.exitCode;
}

}  // namespace launch
