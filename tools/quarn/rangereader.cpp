#include "engine/quarn/heal/rangefile.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/strfmt/strfmt.h"

namespace heal {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// "bytes START-END/TOTAL"
std::optional<std::tuple<int64_t, int64_t, int64_t>> ParseContentRange(std::string_view v) {
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  if (!StartsWith(v, "bytes ")) return std::nullopt;
  v.remove_prefix(6);
  long long s = 0, e = 0, t = 0;
  std::string tmp(v);
  if (std::sscanf(tmp.c_str(), "%lld-%lld/%lld", &s, &e, &t) != 3) return std::nullopt;
  if (s < 0 || e < s || t <= e) return std::nullopt;
  return std::tuple<int64_t, int64_t, int64_t>{s, e, t};
}

// The URL as errors show it: signed download links carry their credentials in the query
// or the user part, and error texts end up in logs.
std::string Redact(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  std::string out(scheme == std::string_view::npos ? "" : url.substr(0, scheme + 3));
  auto end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  auto slash = rest.find('/');
  auto at = rest.substr(0, slash).rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  out += rest;
  return out;
}

}  // namespace

struct HttpRangeReader::Curl {
  CURL* h = nullptr;
  ~Curl() {
    if (h) curl_easy_cleanup(h);
  }
};

HttpRangeReader::HttpRangeReader(std::string url, ctx::Context cancel)
    : url_(std::move(url)), shown_url_(Redact(url_)), cancel_(std::move(cancel)), curl_(std::make_unique<Curl>()) {}

HttpRangeReader::~HttpRangeReader() = default;

errors::Result<std::unique_ptr<HttpRangeReader>> HttpRangeReader::Open(const std::string& url, ctx::Context cancel) {
  GlobalInit();
  std::unique_ptr<HttpRangeReader> r(new HttpRangeReader(url, std::move(cancel)));
  r->curl_->h = curl_easy_init();
  if (!r->curl_->h) return errors::Fail(errors::New("curl: cannot create a handle"));
  if (auto ok = r->Fetch(0, kMinReadAhead, true); !ok) return errors::Fail(ok.error());
  return r;
}

namespace {

struct Transfer {
  std::string* body;
  std::optional<std::string> content_range;
  int64_t limit;  // stop once this many bytes arrived
  const ctx::Context* cancel;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (static_cast<int64_t>(t->body->size() + len) > t->limit) return 0;  // more than asked for
  t->body->append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string_view::npos && IEquals(line.substr(0, colon), "content-range")) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
    t->content_range = std::string(v);
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancel->Done() ? 1 : 0;
}

}  // namespace

errors::Result<void> HttpRangeReader::Fetch(int64_t start, int64_t length, bool suffix) {
  CURL* h = curl_->h;
  curl_easy_reset(h);
  std::string range = suffix ? strfmt::Sprintf("-%d", length) : strfmt::Sprintf("%d-%d", start, start + length - 1);
  std::string body;
  body.reserve(static_cast<size_t>(length));
  Transfer t{&body, std::nullopt, length, &cancel_};
  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, StartsWith(url_, "https://") ? "https" : "http,https");  // no downgrade
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled server fails the read instead of hanging the heal.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  ++requests_;
  CURLcode rc = curl_easy_perform(h);
  if (cancel_.Done()) return errors::Fail(cancel_.Err().value_or(ctx::ErrCanceled()));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_WRITE_ERROR && status != 206) {
    return errors::Fail(errors::New(strfmt::Sprintf("GET %s: server does not support range requests (status %d)", shown_url_, status)));
  }
  if (rc != CURLE_OK) {
    return errors::Fail(errors::New(strfmt::Sprintf("GET %s (range %s): %s", shown_url_, range, curl_easy_strerror(rc))));
  }
  if (status != 206) {
    if (status == 200) {
      return errors::Fail(errors::New(strfmt::Sprintf("GET %s: server does not support range requests (status %d)", shown_url_, status)));
    }
    return errors::Fail(errors::New(strfmt::Sprintf("GET %s (range %s): unexpected status %d", shown_url_, range, status)));
  }
  auto cr = t.content_range ? ParseContentRange(*t.content_range) : std::nullopt;
  if (!cr) return errors::Fail(errors::New(strfmt::Sprintf("GET %s: missing or invalid Content-Range", shown_url_)));
  auto [s, e, total] = *cr;
  if (static_cast<int64_t>(body.size()) != e - s + 1) {
    return errors::Fail(errors::New(strfmt::Sprintf("GET %s: expected %d bytes, got %d", shown_url_, e - s + 1, body.size())));
  }
  if (suffix) {
    size_ = total;
  } else if (total != size_ || s != start) {
    return errors::Fail(errors::New(strfmt::Sprintf("GET %s: the file changed while reading it", shown_url_)));
  }
  buf_ = std::move(body);
  buf_start_ = s;
  return {};
}

errors::Result<size_t> HttpRangeReader::Read(std::span<char> buf) {
  if (closed_) return errors::Fail(io::ErrClosed());
  if (buf.empty()) return size_t{0};
  if (pos_ >= size_) return errors::Fail(io::ErrEOF());
  const int64_t buf_end = buf_start_ + static_cast<int64_t>(buf_.size());
  if (pos_ < buf_start_ || pos_ >= buf_end) {
    // Going on where the buffer ended is a sequential read: fetch more at once.
    read_ahead_ = pos_ == buf_end ? std::min(read_ahead_ * 2, kMaxReadAhead) : kMinReadAhead;
    int64_t want = std::max<int64_t>(read_ahead_, static_cast<int64_t>(buf.size()));
    want = std::min(want, size_ - pos_);
    if (auto ok = Fetch(pos_, want, false); !ok) return errors::Fail(ok.error());
  }
  const int64_t off = pos_ - buf_start_;
  size_t n = std::min(buf.size(), static_cast<size_t>(static_cast<int64_t>(buf_.size()) - off));
  std::memcpy(buf.data(), buf_.data() + off, n);
  pos_ += static_cast<int64_t>(n);
  return n;
}

errors::Result<int64_t> HttpRangeReader::Seek(int64_t offset, io::Whence whence) {
  if (closed_) return errors::Fail(io::ErrClosed());
  auto p = io::SeekPosition(pos_, size_, offset, whence);
  if (!p) return errors::Fail(p.error());
  pos_ = *p;
  return pos_;
}

errors::Result<void> HttpRangeReader::Close() {
  closed_ = true;
  buf_.clear();
  buf_.shrink_to_fit();
  curl_.reset();
  return {};
}

errors::Result<OpenedFile> OpenLocation(const std::string& location, ctx::Context cancel) {
  if (StartsWith(location, "http://") || StartsWith(location, "https://")) {
    auto r = HttpRangeReader::Open(location, std::move(cancel));
    if (!r) return errors::Fail(r.error());
    int64_t size = (*r)->Size();
    return OpenedFile{std::shared_ptr<io::ReadSeekCloser>(std::move(*r)), size};
  }
  auto f = io::File::Open(location, O_RDONLY);
  if (!f) return errors::Fail(f.error());
  auto st = (*f)->Stat();
  if (!st) return errors::Fail(st.error());
  if (!S_ISREG(st->st_mode)) return errors::Fail(errors::New(strfmt::Sprintf("%s: not a regular file", location)));
  return OpenedFile{std::shared_ptr<io::ReadSeekCloser>(std::move(*f)), static_cast<int64_t>(st->st_size)};
}

}  // namespace heal
