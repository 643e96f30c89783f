// Reading the archive a heal repairs from when it lies on a web server: a seekable reader
// that fetches byte ranges through the launcher's HTTP client (its certificate authorities,
// redirect rules and time-outs), installed as the healer's opener of http(s) locations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/io/io.h"
#include "engine/quarn/heal/location.h"
#include "net/http/client.h"

namespace quarntool {

// Reads are served from a read-ahead buffer that grows while reading goes on sequentially
// (as when a zip entry is decompressed) and falls back to a small one after a jump (as when
// the central directory is read).
class HttpRangeReader final : public io::ReadSeekCloser {
 public:
  // Learns the size with a first request for the file's last bytes, which is also what a
  // zip reader asks for first. A server that ignores ranges is refused.
  static errors::Result<std::unique_ptr<HttpRangeReader>> Open(const std::string& url,
                                                               ctx::Context cancel = ctx::Context::Background(),
                                                               const http::Client& client = http::DefaultClient());

  errors::Result<size_t> Read(std::span<char> buf) override;
  errors::Result<int64_t> Seek(int64_t offset, io::Whence whence) override;
  errors::Result<void> Close() override;

  int64_t Size() const { return size_; }
  // Requests made so far (for tests and diagnostics).
  int64_t Requests() const { return requests_; }

  static constexpr int64_t kMinReadAhead = 64 * 1024;
  static constexpr int64_t kMaxReadAhead = 8 * 1024 * 1024;

 private:
  HttpRangeReader(std::string url, ctx::Context cancel, const http::Client& client);
  // Fetches [start, start+length) into the buffer; `suffix` asks for the last `length`
  // bytes instead and learns the size.
  errors::Result<void> Fetch(int64_t start, int64_t length, bool suffix);

  std::string url_;
  std::string shown_url_;  // without query or credentials, for error texts
  ctx::Context cancel_;
  const http::Client& client_;
  int64_t size_ = 0;
  int64_t pos_ = 0;
  std::string buf_;
  int64_t buf_start_ = 0;
  int64_t read_ahead_ = kMinReadAhead;
  int64_t requests_ = 0;
  bool closed_ = false;
};

// The healer's opener of http(s) locations (heal::SetRemoteOpener).
errors::Result<heal::OpenedFile> OpenRemote(const std::string& url, ctx::Context cancel);

}  // namespace quarntool
