// Writers the patch writer stacks in front of its output: a plain buffer, so that the
// many small frames of a patch reach the file in large writes, and a hand-off to a
// second thread, so that compression runs beside the diffing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "errors/errors.h"
#include "quarn/wire/io.h"

namespace patchwriter {

// Collects writes into chunks of `size` bytes; Flush passes on what is held.
class BufferedWriter final : public wire::Writer {
 public:
  BufferedWriter(wire::Writer* out, size_t size);
  errors::Result<size_t> Write(std::string_view data) override;
  errors::Result<void> Flush();
  int64_t Written() const { return written_; }

 private:
  wire::Writer* out_;
  std::string buf_;
  size_t size_;
  int64_t written_ = 0;
};

// Counts what passes through to `out`.
class CountingWriter final : public wire::Writer {
 public:
  explicit CountingWriter(wire::Writer* out) : out_(out) {}
  errors::Result<size_t> Write(std::string_view data) override {
    auto n = out_->Write(data);
    if (n) count_ += static_cast<int64_t>(*n);
    return n;
  }
  int64_t Count() const { return count_; }

 private:
  wire::Writer* out_;
  int64_t count_ = 0;
};

// Hands chunks of `chunk_size` bytes to a thread of its own, which writes them to
// `out` in order; at most `depth` chunks wait. The first error of `out` is returned by
// the next Write and by Close. Close (or destruction) waits for the thread.
class AsyncWriter final : public wire::Writer, public wire::Closer {
 public:
  AsyncWriter(wire::Writer* out, size_t chunk_size = 1 << 20, size_t depth = 4);
  ~AsyncWriter() override;
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;

  errors::Result<size_t> Write(std::string_view data) override;
  // Writes what is left and stops the thread; `out` is not closed.
  errors::Result<void> Close() override;

 private:
  errors::Result<void> Push(bool last);
  void Run();

  wire::Writer* out_;
  size_t chunk_size_;
  size_t depth_;
  std::string cur_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool closing_ = false;
  bool closed_ = false;
  std::optional<errors::Error> err_;
  std::jthread thread_;
};

}  // namespace patchwriter
