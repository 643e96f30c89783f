// Archive extraction on arbitrary bytes, as a zip and as a tar.gz: no crash, and nothing is
// ever written outside the target directory.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "base/logging/log.h"
#include "install/extract/extract.h"

namespace {

namespace fs = std::filesystem;

const fs::path& Work() {
  static const fs::path dir = [] {
    logging::SetMinLevel(logging::Level::Error);
    std::string tmpl = (fs::temp_directory_path() / "archive-fuzz-XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& work = Work();
  for (const char* name : {"in.zip", "in.tar.gz"}) {
    fs::path archive = work / name;
    std::ofstream(archive, std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    (void)extract::Archive(archive, work / "out" / "target", {}, extract::StripRootDir);
    // Only the target may hold anything (a refused archive may leave no "out" at all).
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work / "out", ec))
      if (e.path().filename() != "target") std::abort();
    fs::remove_all(work / "out", ec);
  }
  return 0;
}
