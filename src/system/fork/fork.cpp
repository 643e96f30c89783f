/*
 * Puts the program path first as argument zero and hands the list to process::Start, whose failure
 * goes back to the caller.
 */
#include "system/fork/fork.h"

#include <unistd.h>

#include "system/process/process.h"

namespace forking {

bool IsElevated() { return ::geteuid() == 0; }

errors::Result<void> RunElevated(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  TRY(process::Start(argv));
  return {};
}

errors::Result<void> RunAsUser(const std::string& exe) { return RunElevated(exe, {}); }

}  // namespace forking
