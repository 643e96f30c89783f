// Minimal reader/writer interfaces shared by the patch engine.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace wire {

// The normal end of data ("EOF"). Callers test for it with errors::Is.
const errors::Error& ErrEOF();
// Data ended in the middle of something that needed more ("unexpected EOF").
const errors::Error& ErrUnexpectedEOF();

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes. Returns at least one byte for a non-empty buffer, or an
  // error; the end of data is ErrEOF with nothing read. A short count is not an error.
  virtual errors::Result<size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` or fails; the count is data.size() on success.
  virtual errors::Result<size_t> Write(std::string_view data) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual errors::Result<void> Close() = 0;
};

// Fills `buf` completely. Nothing read at all gives ErrEOF; a partial fill gives
// ErrUnexpectedEOF (as the cause); other errors pass through.
errors::Result<void> ReadFull(Reader& r, std::span<char> buf);

// An in-memory sink, handy for encoding whole files.
class StringWriter final : public Writer {
 public:
  errors::Result<size_t> Write(std::string_view data) override {
    out_.append(data);
    return data.size();
  }
  const std::string& str() const { return out_; }
  std::string& str() { return out_; }

 private:
  std::string out_;
};

}  // namespace wire
