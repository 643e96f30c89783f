// A writer the patch writer stacks in front of its output (beside io::BufferedWriter):
// a hand-off to a second thread, so that compression runs beside the diffing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/errors/errors.h"
#include "base/io/io.h"

namespace patchwriter {

// Hands chunks of `chunk_size` bytes to a thread of its own, which writes them to
// `out` in order; at most `depth` chunks wait. The first error of `out` is returned by
// the next Write and by Close. Close (or destruction) waits for the thread.
class AsyncWriter final : public io::Writer, public io::Closer {
 public:
  AsyncWriter(io::Writer* out, size_t chunk_size = 1 << 20, size_t depth = 4);
  ~AsyncWriter() override;
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;

  errors::Result<size_t> Write(std::string_view data) override;
  // Writes what is left and stops the thread; `out` is not closed.
  errors::Result<void> Close() override;

 private:
  errors::Result<void> Push(bool last);
  void Run();

  io::Writer* out_;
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
