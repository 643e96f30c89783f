/*
 * Exposes two byte ranges linked into the executable as string views and writes a text to disk on
 * request. Extract asks InPlace whether the target already has the right size and calls
 * io::WriteFile only when it does not. Nothing here ties a text to its path: the caller passes
 * both.
 */
#include "system/legalfiles/legalfiles.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "base/errors/format.h"
#include "base/io/files.h"
#include "base/logging/log.h"
#include "base/report/report.h"
#include "system/orlith/orlith.h"

// Defined by the generated embedding source (.incbin).
extern "C" {
// Declared as arrays, so the name itself is the address of the first byte; a pointer declaration
// would read the text's first bytes as an address.
extern const char orlith_legal_eula[];
extern const char orlith_legal_eula_end[];
extern const char orlith_legal_notices[];
extern const char orlith_legal_notices_end[];
}

namespace legalfiles {
namespace {

// Whether a file of the data's size is already in place; lookup failures count as not.
bool InPlace(const std::string& path, size_t size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file is the normal first-run case and stays silent. Other stat errors are
    // reported, yet Extract still goes on to try the write.
    if (errno != ENOENT) {
      auto err = io::MakeOsError("stat", path, errno);
      report::Capture(err);
      logging::Warn("error checking if legal file exists", {{"path", path}, {"error", err}});
    }
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) != size) {
    logging::Debug("legal file exists but size does not match expected",
                   {{"path", path},
                    {"expected_size", static_cast<int64_t>(size)},
                    {"actual_size", static_cast<int64_t>(st.st_size)}});
    return false;
  }
  return true;
}

}  // namespace

// The length is the distance between the two symbols, so no terminating zero is needed.
std::string_view EULA() { return {orlith_legal_eula, static_cast<size_t>(orlith_legal_eula_end - orlith_legal_eula)}; }

std::string_view ThirdPartyLicenses() {
  return {orlith_legal_notices, static_cast<size_t>(orlith_legal_notices_end - orlith_legal_notices)};
}

const std::string& EULAPath() {
  static const auto path = orlith::InStorageDir("eula.txt");
  return path();
}

const std::string& ThirdPartyLicensesPath() {
  static const auto path = orlith::InStorageDir("third-party-licenses.txt");
  return path();
}

std::chrono::system_clock::time_point EULALastUpdated() {
  using namespace std::chrono;
  // sys_days counts in UTC, so this is midnight UTC at the start of that day.
  return sys_days{year{2026} / January / 14};
}

errors::Result<void> Extract(const std::string& path, std::string_view data) {
  if (InPlace(path, data.size())) {
    logging::Debug("legal file already exists with expected size",
                   {{"path", path}, {"size", static_cast<int64_t>(data.size())}});
    return {};
  }
  logging::Info("creating legal file", {{"path", path}});
  if (auto written = io::WriteFile(path, data, 0644); !written) {
    return errors::Fail(errors::Errorf("could not create legal file %q: %w", path, written.error()));
  }
  return {};
}

}  // namespace legalfiles
