// quarn: the publisher's tool for the launcher's patch format. It makes patches and
// signatures of build trees, applies patches, checks and heals trees, and describes
// the engine's files.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "rangereader.h"

namespace {

constexpr const char* kHelp = R"(usage: quarn VERB [ARGUMENTS]

Makes and applies patches between build trees, and signs and checks trees.

Verbs:
  diff OLD_DIR NEW_DIR PATCH [--sig SIG]    write the patch turning OLD_DIR into NEW_DIR
  sign DIR SIG                              write the signature of DIR
  apply PATCH OLD_DIR --out NEW_DIR         apply a patch into a new directory
  apply PATCH DIR --in-place --stage STAGE  apply a patch in place
  verify SIG DIR [--wounds F | --heal S]    check DIR against its signature
  probe FILE                                describe a patch, signature, wounds or overlay file

"quarn VERB --help" describes each verb. Progress is shown on standard error when
it is a terminal.
)";

}  // namespace

int main(int argc, char** argv) {
  // Comes before anything else because it blocks SIGINT and SIGTERM in this thread, and threads
  // started later inherit that mask. A thread started earlier would still take the signals with
  // their default action and end the process.
  quarntool::Interrupts intr;
  // Has to be set before a verb runs: verify --heal with an http(s) location reaches the range
  // reader through this opener.
  heal::SetRemoteOpener(quarntool::OpenRemote);
  if (argc < 2) {
    std::fputs(kHelp, stderr);
    return quarntool::kExitUsage;
  }
  const std::string verb = argv[1];
  std::vector<std::string> rest(argv + 2, argv + argc);
  if (verb == "-h" || verb == "--help" || verb == "help") {
    if (verb == "help" && !rest.empty()) {
      // "help diff" runs as "diff --help", so each verb's help text is printed from one place.
      // Words after the verb are dropped, and an unknown verb falls through to the general help
      // with a success status.
      std::vector<std::string> h{"--help"};
      const std::string& v = rest[0];
      if (v == "diff") return quarntool::CmdDiff(h, intr);
      if (v == "sign") return quarntool::CmdSign(h, intr);
      if (v == "apply") return quarntool::CmdApply(h, intr);
      if (v == "verify") return quarntool::CmdVerify(h, intr);
      if (v == "probe") return quarntool::CmdProbe(h, intr);
    }
    std::fputs(kHelp, stdout);
    return quarntool::kExitOK;
  }
  if (verb == "diff") return quarntool::CmdDiff(rest, intr);
  if (verb == "sign") return quarntool::CmdSign(rest, intr);
  if (verb == "apply") return quarntool::CmdApply(rest, intr);
  if (verb == "verify") return quarntool::CmdVerify(rest, intr);
  if (verb == "probe") return quarntool::CmdProbe(rest, intr);
  // The complaint and the help go to standard error with the usage status, so a script reading
  // standard output gets nothing from a mistyped verb.
  std::fprintf(stderr, "quarn: unknown verb %s\n\n%s", verb.c_str(), kHelp);
  return quarntool::kExitUsage;
}
