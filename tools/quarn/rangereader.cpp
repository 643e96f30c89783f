/*
 * Presents a file on a web server as a seekable stream by fetching byte ranges into a single
 * buffer. Opening requests the tail of the file, which fills the buffer and tells the total size;
 * after that, seeking only moves a position and reading sends a request when that position lies
 * outside the buffer. Each later response must report the same total size, so that bytes of two
 * versions of the file are not mixed. The position, buffer and read-ahead length are plain members
 * without a lock, so one reader must not be used by several threads at once.
 */
#include "rangereader.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/strfmt/strfmt.h"

namespace quarntool {

namespace {

// substr stops at the end of s, so a string shorter than the prefix compares unequal instead of
// reading past its end.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// "bytes START-END/TOTAL"
std::optional<std::tuple<int64_t, int64_t, int64_t>> ParseContentRange(std::string_view v) {
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  if (!StartsWith(v, "bytes ")) return std::nullopt;
  v.remove_prefix(6);
  long long s = 0, e = 0, t = 0;
  // sscanf needs a terminating null, which a string_view does not promise, hence the copy.
  std::string tmp(v);
  if (std::sscanf(tmp.c_str(), "%lld-%lld/%lld", &s, &e, &t) != 3) return std::nullopt;
  // END is inclusive, so it must stay below TOTAL: 900-999/1000 is accepted, 900-1000/1000 is not.
  if (s < 0 || e < s || t <= e) return std::nullopt;
  return std::tuple<int64_t, int64_t, int64_t>{s, e, t};
}

// The URL as errors show it: signed download links carry their credentials in the query
// or the user part, and error texts end up in logs.
std::string Redact(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  std::string out(scheme == std::string_view::npos ? "" : url.substr(0, scheme + 3));
  // The query is cut off first, so a slash or an @ inside it cannot mislead the two searches
  // below.
  auto end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  auto slash = rest.find('/');
  // Only the part before the first slash is searched, so an @ in the path stays. The last @
  // counts, in case the user part contains one itself.
  auto at = rest.substr(0, slash).rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  out += rest;
  return out;
}

}  // namespace

// shown_url_ is built from the member url_, since the parameter has been moved from by then; this
// relies on url_ being declared first. The client is held by reference and must outlive the
// reader.
HttpRangeReader::HttpRangeReader(std::string url, ctx::Context cancel, const http::Client& client)
    : url_(std::move(url)), shown_url_(Redact(url_)), cancel_(std::move(cancel)), client_(client) {}

errors::Result<std::unique_ptr<HttpRangeReader>> HttpRangeReader::Open(const std::string& url, ctx::Context cancel,
                                                                       const http::Client& client) {
  std::unique_ptr<HttpRangeReader> r(new HttpRangeReader(url, std::move(cancel), client));
  TRY(r->Fetch(0, kMinReadAhead, true));
  return r;
}

// Members other than the request count change only after every check has passed, so a failed fetch
// leaves the old buffer and size usable.
errors::Result<void> HttpRangeReader::Fetch(int64_t start, int64_t length, bool suffix) {
  // HTTP ranges include their last byte, hence the -1: start 65536 with length 65536 asks for
  // bytes=65536-131071.
  const std::string range =
      suffix ? strfmt::Sprintf("bytes=-%d", length) : strfmt::Sprintf("bytes=%d-%d", start, start + length - 1);
  const auto unsupported = [&](int status) {
    return errors::New(
        strfmt::Sprintf("GET %s: server does not support range requests (status %d)", shown_url_, status));
  };
  std::string body;
  body.reserve(static_cast<size_t>(length));
  std::optional<std::string> contentRange;
  // Our own refusals are returned as they are, not inside the client's text, which quotes
  // the whole URL.
  std::optional<errors::Error> refused;
  http::Request req;
  req.url = url_;
  req.headers.Set("Range", range);
  req.context = cancel_;
  req.onHeaders = [&](const http::Response& r) -> std::optional<errors::Error> {
    // Status 200 means the server ignored the range and is about to send the whole file; returning
    // an error here stops that before the body is collected.
    if (r.statusCode == 200) return refused = unsupported(200);
    if (r.statusCode != 206) {
      return refused = errors::New(
                 strfmt::Sprintf("GET %s (range %s): unexpected status %d", shown_url_, range, r.statusCode));
    }
    contentRange = r.headers.Get("Content-Range");
    return std::nullopt;
  };
  // More than was asked for ends the transfer: a server must not make the heal hold more.
  req.onBody = [&](std::string_view piece) -> std::optional<errors::Error> {
    if (static_cast<int64_t>(body.size() + piece.size()) > length) {
      return refused = errors::New(strfmt::Sprintf("GET %s: more than the %d bytes asked for", shown_url_, length));
    }
    body.append(piece);
    return std::nullopt;
  };
  ++requests_;
  auto resp = client_.Do(std::move(req));
  // The order matters: a cancelled transfer also looks like a failed one, and a refusal from the
  // callbacks also comes back as a client error, so the more exact cause is tested first.
  if (cancel_.Done()) return errors::Fail(cancel_.Err().value_or(ctx::ErrCanceled()));
  if (refused) return errors::Fail(*refused);
  if (!resp) {
    std::string text = resp.error().Message();
    // The search resumes behind the inserted text. When there was nothing to hide, both URLs are
    // equal, and searching from the same place again would never end.
    for (auto at = text.find(url_); at != std::string::npos; at = text.find(url_, at + shown_url_.size())) {
      text.replace(at, url_.size(), shown_url_);
    }
    return errors::Fail(errors::New(strfmt::Sprintf("GET %s (range %s): %s", shown_url_, range, text)));
  }
  auto cr = contentRange ? ParseContentRange(*contentRange) : std::nullopt;
  if (!cr) return errors::Fail(errors::New(strfmt::Sprintf("GET %s: missing or invalid Content-Range", shown_url_)));
  auto [s, e, total] = *cr;
  // Catches a transfer cut short: the range 900-999 must bring exactly 100 bytes.
  if (static_cast<int64_t>(body.size()) != e - s + 1) {
    return errors::Fail(
        errors::New(strfmt::Sprintf("GET %s: expected %d bytes, got %d", shown_url_, e - s + 1, body.size())));
  }
  if (suffix) {
    size_ = total;
  } else if (total != size_ || s != start) {
    // The end of the range is not compared, so a server may send less than asked; Read then
    // fetches the rest on a later call.
    return errors::Fail(errors::New(strfmt::Sprintf("GET %s: the file changed while reading it", shown_url_)));
  }
  buf_ = std::move(body);
  buf_start_ = s;
  return {};
}

// Makes at most one request and may return fewer bytes than asked, so callers have to loop. An
// empty buf succeeds even at the end of the file, because it is tested before the end is.
errors::Result<size_t> HttpRangeReader::Read(std::span<char> buf) {
  if (closed_) return errors::Fail(io::ErrClosed());
  if (buf.empty()) return size_t{0};
  if (pos_ >= size_) return errors::Fail(io::ErrEOF());
  const int64_t buf_end = buf_start_ + static_cast<int64_t>(buf_.size());
  if (pos_ < buf_start_ || pos_ >= buf_end) {
    // Going on where the buffer ended is a sequential read: fetch more at once.
    read_ahead_ = pos_ == buf_end ? std::min(read_ahead_ * 2, kMaxReadAhead) : kMinReadAhead;
    // From 64 KiB, seven sequential fetches in a row reach the 8 MiB limit. A caller's larger buf
    // still raises the request above that limit.
    int64_t want = std::max<int64_t>(read_ahead_, static_cast<int64_t>(buf.size()));
    // Keeps the range inside the file: at position 90000 of 100000 only 10000 bytes are requested.
    want = std::min(want, size_ - pos_);
    TRY(Fetch(pos_, want, false));
  }
  const int64_t off = pos_ - buf_start_;
  size_t n = std::min(buf.size(), static_cast<size_t>(static_cast<int64_t>(buf_.size()) - off));
  std::memcpy(buf.data(), buf_.data() + off, n);
  pos_ += static_cast<int64_t>(n);
  return n;
}

errors::Result<int64_t> HttpRangeReader::Seek(int64_t offset, io::Whence whence) {
  if (closed_) return errors::Fail(io::ErrClosed());
  // No request is made here, and the buffer is kept, so going back to a place inside it costs
  // nothing.
  auto p = TRY(io::SeekPosition(pos_, size_, offset, whence));
  pos_ = p;
  return pos_;
}

errors::Result<void> HttpRangeReader::Close() {
  closed_ = true;
  buf_.clear();
  buf_.shrink_to_fit();
  return {};
}

errors::Result<heal::OpenedFile> OpenRemote(const std::string& url, ctx::Context cancel) {
  auto r = TRY(HttpRangeReader::Open(url, std::move(cancel)));
  // Taken before r is moved into the result, since r is null afterwards.
  const int64_t size = r->Size();
  return heal::OpenedFile{std::shared_ptr<io::ReadSeekCloser>(std::move(r)), size};
}

}  // namespace quarntool
