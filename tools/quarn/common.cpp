/*
 * Prints errors in one shape, turns option text into compression settings, and writes output files
 * that appear only when complete. An OutputFile goes from Create through writes to Commit; if it
 * is destroyed earlier, its temporary file is deleted.
 */
#include "common.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "base/strfmt/strfmt.h"
#include "engine/quarn/patchwriter/patchwriter.h"
#include "engine/velm/tlc/tlc.h"

namespace quarntool {

int Fail(std::string_view verb, std::string_view text, int code) {
  // A string_view need not end in a zero byte, so the length is passed along with each pointer.
  std::fprintf(stderr, "quarn %.*s: %.*s\n", static_cast<int>(verb.size()), verb.data(), static_cast<int>(text.size()),
               text.data());
  return code;
}

int UsageError(std::string_view verb, std::string_view text, std::string_view usage) {
  std::fprintf(stderr, "quarn %.*s: %.*s\n%.*s\nRun \"quarn %.*s --help\" for details.\n",
               static_cast<int>(verb.size()), verb.data(), static_cast<int>(text.size()), text.data(),
               static_cast<int>(usage.size()), usage.data(), static_cast<int>(verb.size()), verb.data());
  return kExitUsage;
}

errors::Result<pwr::CompressionSettings> CompressionFrom(const Args& a) {
  pwr::CompressionSettings s{pwr::CompressionAlgorithm::BROTLI, patchwriter::kDefaultQuality};
  if (auto c = a.Get("compression")) {
    auto algo = TRY(patchwriter::ParseAlgorithm(*c));
    s.algorithm = algo;
  }
  if (auto q = a.Get("quality")) {
    char* end = nullptr;
    const long v = std::strtol(q->c_str(), &end, 10);
    // end rejects trailing text such as "9x". The empty string needs its own test, because end
    // then already points at the terminator. Overflowing numbers are clamped by strtol and fail
    // the range test.
    if (q->empty() || *end != '\0' || v < 0 || v > 11) {
      return errors::Fail(errors::New(strfmt::Sprintf("quality must be a number from 0 to 11, not %q", *q)));
    }
    s.quality = static_cast<int32_t>(v);
  }
  // Comes last so that a bad --quality is still an error when compression is none.
  if (s.algorithm == pwr::CompressionAlgorithm::NONE) s.quality = 0;
  return s;
}

errors::Result<std::unique_ptr<OutputFile>> OutputFile::Create(const std::string& path) {
  std::random_device rd;
  // With O_EXCL a clash of random names makes Create fail instead of overwriting another file.
  const std::string tmp = strfmt::Sprintf("%s.tmp-%x", path, static_cast<uint32_t>(rd()));
  auto f = TRY(io::File::Open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0644));
  return std::unique_ptr<OutputFile>(new OutputFile(path, tmp, std::move(f)));
}

OutputFile::~OutputFile() {
  // A Commit that failed part way also leaves committed_ false, so its temporary file is removed
  // here.
  if (!committed_) {
    if (file_) (void)file_->Close();
    ::unlink(tmp_.c_str());
  }
}

errors::Result<void> OutputFile::Commit() {
  // The order matters: buffered bytes must reach the file before Sync, and the data must be on
  // disk before the rename gives it the final name.
  if (auto ok = buffered_->Flush(); !ok) return ok;
  if (auto ok = file_->Sync(); !ok) return ok;
  if (auto ok = file_->Close(); !ok) return ok;
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) return errors::Fail(io::MakeOsError("rename", tmp_, errno));
  committed_ = true;
  return {};
}

std::string Human(int64_t bytes) { return tlc::HumanSize(bytes); }

std::string Percent(int64_t part, int64_t whole) {
  // Avoids dividing by zero for an empty tree. Otherwise 1 of 8 gives "12.5%".
  if (whole <= 0) return "0.0%";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return buf;
}

}  // namespace quarntool
