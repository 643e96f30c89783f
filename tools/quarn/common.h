// Pieces the verbs share: exit codes, error printing, option values, and files that
// appear under their final name only once complete.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "args.h"
#include "base/errors/errors.h"
#include "base/io/bufio.h"
#include "base/io/io.h"
#include "engine/quarn/patchwriter/bufio.h"
#include "engine/quarn/pwr/messages.h"
#include "terminal.h"

namespace quarntool {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

// Prints "quarn <verb>: <text>" on standard error and returns `code`.
int Fail(std::string_view verb, std::string_view text, int code = kExitFailed);
// The usage line of the verb, then a pointer to --help; returns kExitUsage.
int UsageError(std::string_view verb, std::string_view text, std::string_view usage);

// --compression and --quality; brotli at the default quality when absent.
errors::Result<pwr::CompressionSettings> CompressionFrom(const Args& a);

// A file written under a temporary name beside `path` and renamed into place by
// Commit; dropped when destroyed before that.
class OutputFile {
 public:
  static errors::Result<std::unique_ptr<OutputFile>> Create(const std::string& path);
  ~OutputFile();
  // Buffered: many small frames become large writes.
  io::Writer& Writer() { return *buffered_; }
  const std::string& TempPath() const { return tmp_; }
  // Makes everything written so far readable at TempPath.
  errors::Result<void> Flush() { return buffered_->Flush(); }
  // Flushes to disk, closes and renames; afterwards the file is at its path.
  errors::Result<void> Commit();

 private:
  OutputFile(std::string path, std::string tmp, std::unique_ptr<io::File> f)
      : path_(std::move(path)),
        tmp_(std::move(tmp)),
        file_(std::move(f)),
        buffered_(std::make_unique<io::BufferedWriter>(file_.get(), 1 << 20)) {}
  std::string path_;
  std::string tmp_;
  std::unique_ptr<io::File> file_;
  std::unique_ptr<io::BufferedWriter> buffered_;
  bool committed_ = false;
};

std::string Human(int64_t bytes);
// "12.3%" of part in whole (0 when whole is 0).
std::string Percent(int64_t part, int64_t whole);

int CmdDiff(const std::vector<std::string>& argv, Interrupts& intr);
int CmdSign(const std::vector<std::string>& argv, Interrupts& intr);
int CmdApply(const std::vector<std::string>& argv, Interrupts& intr);
int CmdVerify(const std::vector<std::string>& argv, Interrupts& intr);
int CmdProbe(const std::vector<std::string>& argv, Interrupts& intr);

}  // namespace quarntool
