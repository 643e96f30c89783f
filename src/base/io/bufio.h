// Writers stacked in front of another writer: one that gathers small writes into large
// ones, and one that counts what passes.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/errors/errors.h"
#include "base/io/io.h"

namespace io {

// Collects writes into chunks of `size` bytes so the many small frames of a patch reach
// the file in few system calls; larger writes go through directly. Flush passes on what
// is held (before syncing or closing the file beneath).
class BufferedWriter final : public Writer {
 public:
  explicit BufferedWriter(Writer* out, size_t size = 64 * 1024);
  errors::Result<size_t> Write(std::string_view data) override;
  errors::Result<void> Flush();
  // Bytes accepted so far, held ones included.
  int64_t Written() const { return written_; }

 private:
  Writer* out_;
  std::unique_ptr<char[]> buf_;
  size_t size_;
  size_t len_ = 0;
  int64_t written_ = 0;
};

// Counts what passes through to `out`, from `start`; with no `out`, counts and drops.
class CountingWriter final : public Writer {
 public:
  explicit CountingWriter(Writer* out = nullptr, int64_t start = 0) : out_(out), count_(start) {}
  errors::Result<size_t> Write(std::string_view data) override {
    if (!out_) {
      count_ += static_cast<int64_t>(data.size());
      return data.size();
    }
    auto n = out_->Write(data);
    if (n) count_ += static_cast<int64_t>(*n);
    return n;
  }
  int64_t Count() const { return count_; }

 private:
  Writer* out_;
  int64_t count_;
};

}  // namespace io
