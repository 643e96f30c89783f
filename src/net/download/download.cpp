#include "net/download/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <random>

#include "base/errors/format.h"
#include "base/io/files.h"
#include "base/logging/log.h"
#include "net/download/internal.h"
#include "net/net/mode.h"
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

bool Limiter::Take(const ctx::Context& c, size_t n) {
  const int64_t rate = rate_.load();
  const auto now = Clock::now();
  Clock::time_point due;
  {
    std::lock_guard lock(mu_);
    if (rate <= 0) {
      due_ = now;
      return true;
    }
    due_ = std::max(due_, now - kSlack) +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(static_cast<double>(n) / rate));
    due = due_;
  }
  // At most one piece (64 KiB) ahead of the rate: at 128 KB/s that is half a second, so a new
  // limit takes over within that.
  return due <= now || !c.WaitFor(due - now);
}

Limiter& SharedLimiter() {
  static Limiter limiter;
  return limiter;
}

std::string BaseName(const std::string& url) {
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
    if (n < 0) return errors::Fail(io::MakeOsError("write", "download", errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// "bytes <first>-<last>/<size>" of a 206 answer.
struct ContentRange {
  int64_t first = 0, last = 0, size = -1;
};
std::optional<ContentRange> ParseContentRange(const std::optional<std::string>& v) {
  if (!v || !v->starts_with("bytes ")) return std::nullopt;
  ContentRange cr;
  const char* p = v->data() + 6;
  const char* end = v->data() + v->size();
  auto num = [&](int64_t& out) {
    auto [q, ec] = std::from_chars(p, end, out);
    if (ec != std::errc() || out < 0) return false;
    p = q;
    return true;
  };
  if (!num(cr.first) || p == end || *p++ != '-' || !num(cr.last) || p == end || *p++ != '/' || !num(cr.size) ||
      p != end)
    return std::nullopt;
  if (cr.last < cr.first || cr.last >= cr.size) return std::nullopt;
  return cr;
}

// What an If-Range may name: a strong ETag, else the Last-Modified date; empty when neither
// (the rest of such a file cannot be asked for safely).
std::string Validator(const http::Headers& h) {
  if (auto etag = h.Get("ETag"); etag && etag->starts_with('"')) return *etag;
  return h.Get("Last-Modified").value_or("");
}

// The body's content coding, when it has one other than identity.
std::optional<std::string> Coding(const http::Headers& h) {
  auto v = h.Get("Content-Encoding");
  if (!v) return std::nullopt;
  std::string c = *v;
  while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.pop_back();
  c.erase(0, c.find_first_not_of(" \t"));
  if (c.empty() || strcasecmp(c.c_str(), "identity") == 0) return std::nullopt;
  return c;
}

// Failures of the transfer itself that another attempt may get past.
bool Transient(const errors::Error& err) {
  if (errors::Is(err, ctx::ErrCanceled()) || errors::Is(err, ctx::ErrDeadlineExceeded())) return false;
  const auto* te = errors::As<http::TransportError>(err);
  if (!te) return false;
  switch (te->curlCode) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:  // also the low-speed limit
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// Why one transfer ended without the whole file.
struct Broken {
  errors::Error err;
  bool retry = false;      // another attempt may succeed
  bool startOver = false;  // but only from the first byte
};

// The file being written and what is known of it across attempts.
class Transfer {
 public:
  Transfer(int fd, const Progress& reporter, const FileState& from, Journal* journal)
      : fd_(fd),
        reporter_(reporter),
        journal_(journal),
        received_(from.received),
        total_(from.total),
        flushedTo_(from.received),
        checkpointAt_(from.received),
        validator_(from.validator) {}

  int64_t Received() const { return received_; }
  int64_t Total() const { return total_; }
  // Bytes the last attempt wrote.
  int64_t Moved() const { return moved_; }

  // Empties the file: the next transfer starts at the first byte.
  errors::Result<void> Restart() {
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0)
      return errors::Fail(io::MakeOsError("truncate", "download", errno));
    received_ = 0;
    flushedTo_ = 0;
    total_ = -1;
    checkpointAt_ = 0;
    validator_.clear();
    return Checkpoint();
  }

  // One GET: the whole file, or the rest of it when some is on disk.
  std::optional<Broken> Attempt(const ctx::Context& c, const http::Client& client, const std::string& url) {
    if (received_ > 0 && validator_.empty()) {
      if (auto r = Restart(); !r) return Broken{r.error()};
    }
    const bool ranged = received_ > 0;
    moved_ = 0;
    std::optional<Broken> stop;
    http::Request req;
    req.url = url;
    req.context = c;
    req.bufferSize = kBufferSize;
    // The file's own bytes: the checksum, the length and every range are of those.
    req.headers.Set("Accept-Encoding", "identity");
    if (ranged) {
      req.headers.Set("Range", "bytes=" + std::to_string(received_) + "-");
      req.headers.Set("If-Range", validator_);
    }
    req.onHeaders = [&](const http::Response& r) -> std::optional<errors::Error> {
      stop = Accept(r, ranged);
      return stop ? std::optional<errors::Error>(stop->err) : std::nullopt;
    };
    req.onBody = [&](std::string_view piece) -> std::optional<errors::Error> {
      stop = Write(piece);
      // The wait for the speed limit holds the transport: past its buffer the sender waits too.
      if (!stop && !SharedLimiter().Take(c, piece.size())) {
        logging::Debug("download cancelled by context", {{"error", c.Err()}});
        stop = Broken{ctx::ErrCanceled()};
      }
      if (!stop && c.Done()) {
        logging::Debug("download cancelled by context", {{"error", c.Err()}});
        stop = Broken{ctx::ErrCanceled()};
      }
      return stop ? std::optional<errors::Error>(stop->err) : std::nullopt;
    };
    auto resp = client.Do(std::move(req));
    if (stop) return stop;
    if (!resp) return Broken{resp.error(), Transient(resp.error())};
    // Not reachable through the sinks (other statuses stop in Accept), but a reply without a
    // final status line must not pass as a download.
    if (resp->statusCode != 200 && resp->statusCode != 206)
      return Broken{errors::Errorf("bad status: %s", resp->status)};
    if (total_ >= 0 && received_ != total_) {
      return Broken{errors::Errorf("unexpected EOF: received %d of %d bytes", received_, total_), true};
    }
    return std::nullopt;
  }

 private:
  std::optional<Broken> Accept(const http::Response& r, bool ranged) {
    const int s = r.statusCode;
    if (s == 404) return Broken{ErrFileNotFound()};
    if (s == 200 || s == 206) {
      // A server that codes the body anyway would have us store other bytes than the file's.
      if (auto coding = Coding(r.headers)) return Broken{errors::Errorf("unexpected content coding %q", *coding)};
    }
    if (s == 200) {
      // The whole file: the first answer, or the server ignored the range or the file changed.
      if (received_ > 0) {
        logging::Info("download starts over", {{"status", s}, {"discarded", received_}});
        if (auto ok = Restart(); !ok) return Broken{ok.error()};
      }
      total_ = ParseLength(r.headers.Get("Content-Length")).value_or(-1);
      validator_ = Validator(r.headers);
      if (auto ok = Checkpoint(); !ok) return Broken{ok.error()};
      return std::nullopt;
    }
    if (s == 206 && ranged) {
      auto cr = ParseContentRange(r.headers.Get("Content-Range"));
      if (!cr || cr->first != received_ || cr->last != cr->size - 1 || (total_ >= 0 && cr->size != total_)) {
        return Broken{
            errors::Errorf("unexpected range %q from byte %d", r.headers.Get("Content-Range").value_or(""), received_),
            true, true};
      }
      total_ = cr->size;
      return std::nullopt;
    }
    errors::Error bad = errors::Errorf("bad status: %s", r.status);
    if (s == 416 && ranged) return Broken{bad, true, true};
    return Broken{bad, s >= 500 && s <= 599};
  }

  std::optional<Broken> Write(std::string_view piece) {
    if (piece.empty()) return std::nullopt;
    const auto n = static_cast<int64_t>(piece.size());
    // A body may not outgrow its declared length (a chunked reply that also declares one).
    if (total_ >= 0 && received_ + n > total_)
      return Broken{errors::Errorf("body longer than its declared %d bytes", total_)};
    if (auto w = WriteAll(fd_, piece); !w) return Broken{w.error()};
    // Start writing back what has arrived so far, without waiting for it: the flush at the end
    // then has little left to do, instead of the whole file.
    if (received_ + n - flushedTo_ >= kWritebackStep) {
      (void)::sync_file_range(fd_, flushedTo_, received_ + n - flushedTo_, SYNC_FILE_RANGE_WRITE);
      flushedTo_ = received_ + n;
    }
    // Only bytes that arrived count for the speed: what a resumed transfer kept is no spike.
    int64_t bps = speed_.Add(piece.size(), SpeedMeter::Clock::now());
    received_ += n;
    moved_ += n;
    if (journal_ && received_ - checkpointAt_ >= kCheckpointStep) {
      if (auto ok = Checkpoint(); !ok) return Broken{ok.error()};
    }
    if (reporter_) reporter_(received_, total_, bps);
    return std::nullopt;
  }

  errors::Result<void> Checkpoint() {
    if (!journal_) return {};
    checkpointAt_ = received_;
    return journal_->Checkpoint(FileState{received_, total_, validator_});
  }

  int fd_;
  const Progress& reporter_;
  Journal* journal_;
  SpeedMeter speed_{SpeedMeter::Clock::now()};
  int64_t received_ = 0;
  int64_t total_ = -1;
  int64_t flushedTo_ = 0;
  int64_t checkpointAt_ = 0;
  int64_t moved_ = 0;
  std::string validator_;
};

std::chrono::milliseconds Backoff(std::chrono::milliseconds first, int failed) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> jitter(0.75, 1.25);
  double ms =
      static_cast<double>(first.count()) * static_cast<double>(int64_t{1} << std::min(failed - 1, 10)) * jitter(rng);
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

}  // namespace

errors::Result<void> DownloadFile(const ctx::Context& c, const http::Client& client, const std::string& url, int fd,
                                  const Progress& reporter, const Retry& retry, const FileState& from,
                                  Journal* journal) {
  if (auto off = net::OfflineError()) return errors::Fail(*off);
  Transfer t(fd, reporter, from, journal);
  bool startedOver = false;
  // Attempts in a row that brought no new byte: a transfer that moved the file on starts the
  // count (and the waits) afresh, so a long download survives many cuts on a flaky link.
  int attempt = 0;
  for (int all = 1;; all++) {
    auto broken = t.Attempt(c, client, url);
    if (!broken) return {};
    attempt = t.Moved() > 0 ? 1 : attempt + 1;
    if (!broken->retry || attempt >= retry.attempts || all >= retry.maxAttempts || (broken->startOver && startedOver)) {
      return errors::Fail(broken->err);
    }
    std::chrono::milliseconds wait{0};
    if (broken->startOver) {
      // Once, at once: the server no longer has what the first part came from.
      startedOver = true;
      TRY(t.Restart());
    } else {
      wait = Backoff(retry.firstWait, attempt);
    }
    logging::Warn("download interrupted, retrying", {{"url", url},
                                                     {"attempt", attempt + 1},
                                                     {"received", t.Received()},
                                                     {"wait_ms", static_cast<int64_t>(wait.count())},
                                                     {"error", broken->err}});
    if (retry.onRetry)
      retry.onRetry(RetryInfo{attempt + 1, retry.attempts, wait, t.Received(), t.Total(), broken->err});
    if (c.WaitFor(wait)) {
      logging::Debug("download cancelled by context", {{"error", c.Err()}});
      return errors::Fail(ctx::ErrCanceled());
    }
  }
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
                                 const std::string& sha256, const Progress& reporter, const Retry& retry) {
  const std::string& dir = orlith::DownloadsDir();
  TRY(io::MkdirAll(dir));
  std::string b = internal::BaseName(url).substr(0, kMaxBase);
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
    if (attempt >= 8 || e != EEXIST) return errors::Fail(io::MakeOsError("open", part, e));
  }
  logging::Info("downloading file", {{"url", url}, {"destination", final}, {"sha256", sha256}});

  auto got = internal::DownloadFile(c, client, url, fd, reporter, retry);
  errors::Result<void> synced, closed;
  if (::fsync(fd) != 0) synced = errors::Fail(io::MakeOsError("sync", part, errno));
  if (::close(fd) != 0) closed = errors::Fail(io::MakeOsError("close", part, errno));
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
    if (auto ok = io::VerifySHA256(part, sha256); !ok) return fail(ok.error());
  }
  if (::rename(part.c_str(), final.c_str()) != 0) return fail(io::MakeOsError("rename", part, errno));
  return final;
}

void SetSpeedLimit(int64_t bytesPerSecond) {
  logging::Info("download speed limit", {{"bytes_per_second", bytesPerSecond > 0 ? bytesPerSecond : 0}});
  internal::SharedLimiter().Set(bytesPerSecond);
}

int64_t SpeedLimit() { return internal::SharedLimiter().Rate(); }

}  // namespace download
