#include "net/download/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <random>

#include "base/errors/format.h"
#include "base/logging/log.h"
#include "net/net/mode.h"
#include "system/files/files.h"
#include "system/orlith/orlith.h"

namespace download {

const errors::Error& ErrFileNotFound() {
  static const errors::Error e = errors::New("file not found");
  return e;
}

namespace internal {

int64_t SpeedMeter::Add(size_t n, Clock::time_point now) {
  pending_ += static_cast<int64_t>(n);
  if (now - since_ >= kSample) {
    if (samples_.size() == kWindow) {
      sum_ -= samples_.front();
      samples_.pop_front();
    }
    samples_.push_back(pending_);
    sum_ += pending_;
    pending_ = 0;
    since_ = now;
  }
  if (samples_.empty()) return 0;
  // Each sample is a quarter of a second.
  return sum_ / static_cast<int64_t>(samples_.size()) * 4;
}

std::string base(const std::string& url) {
  std::string u = url.substr(0, url.find('?'));
  // Past the scheme and host: only the path names the file.
  auto scheme = u.find("://");
  size_t pathStart = scheme == std::string::npos ? 0 : u.find('/', scheme + 3);
  if (pathStart == std::string::npos) return {};
  std::string path = u.substr(pathStart);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path.substr(path.rfind('/') + 1);
}

namespace {

// How much written data starts its write-back at once.
constexpr int64_t kWritebackStep = int64_t{8} << 20;

std::optional<int64_t> ParseLength(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size() || n < 0) return std::nullopt;
  return n;
}

errors::Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(files::MakePathError("write", "download", errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

errors::Result<void> downloadFile(const ctx::Context& c, const http::Client& client, const std::string& url, int fd,
                                  const Progress& reporter) {
  if (auto off = net::OfflineError()) return errors::Fail(*off);

  SpeedMeter speed(SpeedMeter::Clock::now());
  int64_t received = 0;
  int64_t contentLength = -1;
  // Why the transfer was stopped from inside, returned as it is rather than as a transfer error.
  std::optional<errors::Error> stop;

  http::Request req;
  req.url = url;
  req.context = c;
  req.bufferSize = kBufferSize;
  req.onHeaders = [&](const http::Response& r) -> std::optional<errors::Error> {
    if (r.statusCode == 404) stop = ErrFileNotFound();
    else if (r.statusCode != 200) stop = errors::Errorf("bad status: %s", r.status);
    else contentLength = ParseLength(r.headers.Get("Content-Length")).value_or(-1);
    return stop;
  };
  int64_t flushedTo = 0;
  req.onBody = [&](std::string_view piece) -> std::optional<errors::Error> {
    if (!piece.empty()) {
      // A body may not outgrow its declared length (a chunked reply that also declares one).
      if (contentLength >= 0 && received + static_cast<int64_t>(piece.size()) > contentLength) {
        return stop = errors::Errorf("body longer than its declared %d bytes", contentLength);
      }
      if (auto w = WriteAll(fd, piece); !w) return stop = w.error();
      // Start writing back what has arrived so far, without waiting for it: the flush at the
      // end then has little left to do, instead of the whole file.
      if (received + static_cast<int64_t>(piece.size()) - flushedTo >= kWritebackStep) {
        int64_t upTo = received + static_cast<int64_t>(piece.size());
        (void)::sync_file_range(fd, flushedTo, upTo - flushedTo, SYNC_FILE_RANGE_WRITE);
        flushedTo = upTo;
      }
      int64_t bps = speed.Add(piece.size(), SpeedMeter::Clock::now());
      received += static_cast<int64_t>(piece.size());
      if (reporter) reporter(received, contentLength, bps);
    }
    if (c.Done()) {
      logging::Debug("download cancelled by context", {{"error", c.Err()}});
      return stop = ctx::ErrCanceled();
    }
    return std::nullopt;
  };

  auto resp = client.Do(std::move(req));
  if (stop) return errors::Fail(*stop);
  if (!resp) return errors::Fail(resp.error());
  // Not reachable through the sinks (404 and other statuses stop in onHeaders), but a reply
  // without a final status line must not pass as a download.
  if (resp->statusCode != 200) return errors::Fail(errors::Errorf("bad status: %s", resp->status));
  if (contentLength >= 0 && received != contentLength) {
    return errors::Fail(errors::Errorf("unexpected EOF: received %d of %d bytes", received, contentLength));
  }
  return {};
}

}  // namespace internal

namespace {

// Names longer than this are cut: the rest of the name is ours, and the system refuses long ones.
constexpr size_t kMaxBase = 120;

std::string RandomPart() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

}  // namespace

errors::Result<std::string> Temp(const ctx::Context& c, const http::Client& client, const std::string& url,
                                 const std::string& sha256, const Progress& reporter) {
  const std::string& dir = orlith::DownloadsDir();
  TRY(files::MkdirAll(dir));
  std::string b = internal::base(url).substr(0, kMaxBase);
  if (b.empty() || b == "." || b == "..") b = "download";

  std::string final, part;
  int fd = -1;
  for (int attempt = 0;; attempt++) {
    std::string name = "dl-" + RandomPart() + "-" + b;
    final = dir + "/" + name;
    part = dir + "/." + name + ".part";
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) break;
    int e = errno;
    if (attempt >= 8 || e != EEXIST) return errors::Fail(files::MakePathError("open", part, e));
  }
  logging::Info("downloading file", {{"url", url}, {"destination", final}, {"sha256", sha256}});

  auto got = internal::downloadFile(c, client, url, fd, reporter);
  errors::Result<void> synced, closed;
  if (::fsync(fd) != 0) synced = errors::Fail(files::MakePathError("sync", part, errno));
  if (::close(fd) != 0) closed = errors::Fail(files::MakePathError("close", part, errno));
  auto fail = [&](errors::Error err) -> errors::Result<std::string> {
    ::unlink(part.c_str());
    return errors::Fail(std::move(err));
  };
  if (!got) {
    if (errors::Is(got.error(), ctx::ErrCanceled())) return fail(ctx::ErrCanceled());
    return fail(errors::Errorf("error downloading file from %q: %w", url, got.error()));
  }
  if (!synced) return fail(synced.error());
  if (!closed) return fail(closed.error());
  if (!sha256.empty()) {
    if (auto ok = files::VerifySHA256(part, sha256); !ok) return fail(ok.error());
  }
  if (::rename(part.c_str(), final.c_str()) != 0) return fail(files::MakePathError("rename", part, errno));
  return final;
}

}  // namespace download
