// Opening the archive a healer reads from: a local file, or a file served over
// HTTP(S) and read by byte ranges.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "engine/velm/io/io.h"

namespace heal {

// A seekable reader over a remote file, fetched with range requests. Reads are served
// from a read-ahead buffer that grows while reading goes on sequentially (as when a zip
// entry is decompressed) and falls back to a small one after a jump (as when the central
// directory is read).
class HttpRangeReader final : public io::ReadSeekCloser {
 public:
  // Learns the size with a first request for the file's last bytes, which is also what a
  // zip reader asks for first. A server that ignores ranges is refused.
  static errors::Result<std::unique_ptr<HttpRangeReader>> Open(const std::string& url,
                                                               ctx::Context cancel = ctx::Context::Background());
  ~HttpRangeReader() override;
  HttpRangeReader(const HttpRangeReader&) = delete;
  HttpRangeReader& operator=(const HttpRangeReader&) = delete;

  errors::Result<size_t> Read(std::span<char> buf) override;
  errors::Result<int64_t> Seek(int64_t offset, io::Whence whence) override;
  errors::Result<void> Close() override;

  int64_t Size() const { return size_; }
  // Requests made so far (for tests and diagnostics).
  int64_t Requests() const { return requests_; }

  static constexpr int64_t kMinReadAhead = 64 * 1024;
  static constexpr int64_t kMaxReadAhead = 8 * 1024 * 1024;

 private:
  struct Curl;
  HttpRangeReader(std::string url, ctx::Context cancel);
  // Fetches [start, start+length) into the buffer; `suffix` asks for the last `length`
  // bytes instead and learns the size.
  errors::Result<void> Fetch(int64_t start, int64_t length, bool suffix);

  std::string url_;
  std::string shown_url_;  // without query or credentials, for error texts
  ctx::Context cancel_;
  std::unique_ptr<Curl> curl_;
  int64_t size_ = 0;
  int64_t pos_ = 0;
  std::string buf_;
  int64_t buf_start_ = 0;
  int64_t read_ahead_ = kMinReadAhead;
  int64_t requests_ = 0;
  bool closed_ = false;
};

// An opened archive file and its size.
struct OpenedFile {
  std::shared_ptr<io::ReadSeekCloser> file;
  int64_t size = 0;
};

// "http://" and "https://" locations are read by ranges; anything else is a local path.
errors::Result<OpenedFile> OpenLocation(const std::string& location, ctx::Context cancel = ctx::Context::Background());

}  // namespace heal
