#include "selfupdate/selfupdate/selfupdate.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <vector>

#include "base/errors/format.h"
#include "base/io/files.h"
#include "base/logging/log.h"
#include "base/report/report.h"
#include "selfupdate/codesign/codesign.h"
#include "selfupdate/selfupdate/internal.h"
#include "system/crypto/crypto.h"
#include "system/fork/fork.h"
#include "system/keyring/keyring.h"
#include "system/orlith/orlith.h"

namespace selfupdate {
namespace {

// The package whose unpacked versions the restarted launcher removes.
constexpr const char* kLauncherPackage = "launcher";

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the close's own failure (a write-back error surfaces here).
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

errors::Result<std::string> ExecutablePath() {
  std::vector<char> buf(PATH_MAX);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return errors::Fail(io::MakeOsError("readlink", "/proc/self/exe", errno));
  if (static_cast<size_t>(n) == buf.size())
    return errors::Fail(io::MakeOsError("readlink", "/proc/self/exe", ENAMETOOLONG));
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A note names a branch, which becomes one directory name under the install root; anything
// else (a path, "..") would point the removal elsewhere.
bool IsDirectoryName(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos && s.find('\0') == std::string::npos;
}

errors::Result<CleanupNote> DecodeNote(const std::string& text) {
  auto bad = [](const std::string& why) { return errors::Fail(errors::New("invalid self-update note: " + why)); };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return bad(e.what());
  }
  CleanupNote note;
  if (!j.is_object()) return bad("not an object");
  if (auto c = j.find("cleanup"); c != j.end() && !c->is_null()) {
    if (!c->is_object()) return bad("\"cleanup\" is not an object");
    if (auto p = c->find("launcher_patchline"); p != c->end() && !p->is_null()) {
      if (!p->is_string()) return bad("\"launcher_patchline\" is not a string");
      note.launcherPatchline = p->get<std::string>();
    }
  }
  if (!note.launcherPatchline.empty() && !IsDirectoryName(note.launcherPatchline)) {
    return errors::Fail(errors::Errorf("invalid self-update note: launcher patchline %q", note.launcherPatchline));
  }
  return note;
}

// Deletes `path`; absence is fine, anything else is reported and logged.
void RemoveLeftover(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  auto err = io::MakeOsError("remove", path, errno);
  report::Capture(err);
  logging::Debug("could not remove old binary file", {{"path", path}, {"error", err}});
}

// Writes everything of `data`; false with errno set on failure.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// ---- flags ----

Flags::Flags(flag::FlagSet& flags)
    : startPid_(flags.Int("start-pid", 0, "Parent process ID to wait for before updating")),
      sourceExe_(flags.String("source-exe", "", "Path to the new executable to copy from")),
      destExe_(flags.String("dest-exe", "", "Path to the existing executable to replace")),
      launcherPatchline_(flags.String("launcher-patchline", "", "The patchline of the launcher being updated")),
      sig_(flags.String("sig", "", "Update validation signature")),
      launcherVersion_(flags.String("launcher-version", "", "The version of the launcher being updated")) {}

Options Flags::Values() const {
  return Options{
      .startPid = *startPid_,
      .sourceExe = *sourceExe_,
      .destExe = *destExe_,
      .launcherPatchline = *launcherPatchline_,
      .sig = *sig_,
      .launcherVersion = *launcherVersion_,
  };
}

// ---- the helper ----

errors::Result<bool> Do(const Options& opts) {
  if (opts.sourceExe.empty() || opts.destExe.empty()) return false;
  const std::string& source = opts.sourceExe;
  const std::string& dest = opts.destExe;
  logging::Info("performing update", {{"source", source}, {"target", dest}});

  if (auto verified = codesign::Verify(source); !verified) {
    report::Capture(verified.error());
    logging::Error("code signature verification failed", {{"error", verified.error()}});
    return errors::Fail(verified.error());
  }
  if (opts.startPid > 0) WaitForProcessExit(opts.startPid > INT_MAX ? -1 : static_cast<pid_t>(opts.startPid));

  if (auto updated = UpdateBin(source, dest); !updated) {
    report::Capture(updated.error());
    logging::Error("failed to update", {{"error", updated.error()}});
    return errors::Fail(updated.error());
  }
  if (auto exec = io::MakeExecutable(dest); !exec) {
    report::Capture(exec.error());
    logging::Error("failed to make binary executable", {{"error", exec.error()}});
    return errors::Fail(exec.error());
  }
  // Without the note the next start only leaves the unpacked versions behind.
  if (!opts.launcherPatchline.empty()) {
    if (auto noted = CleanupNote{opts.launcherPatchline}.WriteFile(); !noted) {
      report::Capture(noted.error());
      logging::Error("failed to write self-update note file", {{"error", noted.error()}});
    }
  }

  logging::Info("launching updated process", {{"path", dest}});
  // Started without arguments, with the user's environment and this process's standard
  // streams; when this process ends the restarted launcher goes on alone.
  std::string program = dest.find('/') == std::string::npos ? "./" + dest : dest;  // never a PATH search
  if (auto started = forking::RunAsUser(program); !started) {
    report::Capture(started.error());
    logging::Error("failed to launch target exec", {{"error", started.error()}});
    return errors::Fail(started.error());
  }
  return true;
}

void WaitForProcessExit(pid_t pid, std::chrono::milliseconds timeout) {
  logging::Info("waiting for parent process to exit", {{"pid", pid}});
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!ProcessExists(pid)) {
      logging::Debug("parent process has exited", {{"pid", pid}});
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  logging::Warn("timed out waiting for parent process to exit", {{"pid", pid}});
}

bool ProcessExists(pid_t pid) {
  // 0 and negative values name process groups (or every process) to kill().
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0) return false;
  // "<pid> (<name>) <state> ...": the name may hold spaces and parentheses, the state follows
  // the last ')'.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;  // no /proc: trust kill()
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

errors::Result<void> UpdateBin(const std::string& source, const std::string& dest) {
  logging::Info("updating binary", {{"from", source}, {"to", dest}});
  // The old executable is not deleted first: ReplaceBin renames the complete copy over it.
  return ReplaceBin(source, dest);
}

std::string StagingPath(const std::string& dest) { return dest + ".new"; }

errors::Result<void> ReplaceBin(const std::string& source, const std::string& dest) {
  logging::Debug("replacing binary", {{"from", source}, {"to", dest}});
  auto readError = [&](const char* op, int errnum) {
    return errors::Fail(errors::Errorf("error reading source binary: %w", io::MakeOsError(op, source, errnum)));
  };
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return readError("open", errno);

  const std::string staging = StagingPath(dest);
  ::unlink(staging.c_str());  // what an interrupted helper left
  Fd out(::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
  auto writeError = [&](const char* op, int errnum) {
    ::unlink(staging.c_str());
    return errors::Fail(errors::Errorf("error writing destination binary: %w", io::MakeOsError(op, staging, errnum)));
  };
  if (out.get() < 0) return writeError("open", errno);
  // Creation is subject to the umask; the launcher must stay executable for everyone who
  // could run the old one.
  if (::fchmod(out.get(), 0755) != 0) return writeError("chmod", errno);

  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::unlink(staging.c_str());
      return readError("read", e);
    }
    if (n == 0) break;
    if (!WriteAll(out.get(), buf.data(), static_cast<size_t>(n))) return writeError("write", errno);
  }
  if (::fsync(out.get()) != 0) return writeError("sync", errno);

  struct stat src {};
  struct stat dst {};
  if (::fstat(in.get(), &src) != 0) {
    int e = errno;
    ::unlink(staging.c_str());
    return errors::Fail(errors::Errorf("error stating source binary: %w", io::MakeOsError("stat", source, e)));
  }
  if (::fstat(out.get(), &dst) != 0) {
    int e = errno;
    ::unlink(staging.c_str());
    return errors::Fail(errors::Errorf("error stating destination binary: %w", io::MakeOsError("stat", staging, e)));
  }
  if (out.Close() != 0) return writeError("close", errno);
  if (src.st_size != dst.st_size) {
    ::unlink(staging.c_str());
    return errors::Fail(errors::Errorf("binary copy verification failed: size mismatch (source=%d, dest=%d)",
                                       static_cast<int64_t>(src.st_size), static_cast<int64_t>(dst.st_size)));
  }
  logging::Debug("binary copy verified", {{"size", static_cast<int64_t>(dst.st_size)}});

  if (::rename(staging.c_str(), dest.c_str()) != 0) return writeError("rename", errno);
  // The rename is durable once the directory is on disk. Should that fail, a power cut can
  // bring back the old launcher at worst, which still runs: not worth failing the hand-over.
  if (int dir = ::open(DirOf(dest).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

// ---- the note and the clean-up at the next start ----

const std::string& NotePath() {
  static const std::string path = crypto::DatFile(orlith::StorageDir() + "/self_update");
  return path;
}

errors::Result<void> CleanupNote::WriteFile() const {
  nlohmann::json j = {{"cleanup", {{"launcher_patchline", launcherPatchline}}}};
  TRY(io::MkdirAll(DirOf(NotePath())));
  return crypto::WriteFile(NotePath(), keyring::NoteKey(), j.dump(), 0600);
}

errors::Result<std::optional<CleanupNote>> ConsumeCleanupNote() {
  const std::string& path = NotePath();
  auto data = crypto::ReadFile(path, keyring::NoteKey());
  // Gone whatever it held: a note that cannot be read would fail every start.
  (void)::unlink(path.c_str());
  if (!data) {
    if (io::IsNotExist(data.error())) return std::optional<CleanupNote>();
    return errors::Fail(data.error());
  }
  ASSIGN_OR_RETURN(CleanupNote note, DecodeNote(*data));
  return std::optional<CleanupNote>(std::move(note));
}

void CleanupOldBinary(const std::string& exe) {
  RemoveLeftover(exe + ".old");
  RemoveLeftover(StagingPath(exe));
}

errors::Result<void> CleanupOldLauncher() {
  if (auto exe = ExecutablePath(); !exe) {
    report::Capture(exe.error());
    logging::Debug("could not get executable path", {{"error", exe.error()}});
  } else {
    CleanupOldBinary(*exe);
  }

  ASSIGN_OR_RETURN(auto note, ConsumeCleanupNote());
  if (!note || note->launcherPatchline.empty()) return {};

  const std::string dir = orlith::PackageDir(kLauncherPackage, note->launcherPatchline);
  logging::Info("cleaning up old launcher", {{"dir", dir}});
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) {
    auto err = io::MakeOsError("remove", dir, ec.value());
    report::Capture(err);
    logging::Warn("could not remove old launcher directory", {{"dir", dir}, {"error", err}});
  }
  return {};
}

}  // namespace selfupdate
