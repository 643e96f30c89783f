// Signs a tree or validates it against a signature, for validate_vs_md5sum.sh.
//   quarn_validate_tool sign <dir> <signature>
//   quarn_validate_tool validate <dir> <signature>
//   quarn_validate_tool heal <dir> <signature> <zip>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "base/io/filesource.h"
#include "engine/quarn/brotli/brotli.h"
#include "engine/quarn/quarn.h"
#include "engine/quarn/validate/signature_writer.h"
#include "engine/quarn/validate/validator.h"

namespace {

// Handles one verb per run, with exit code 0 for success, 1 through Fail for a failed step and 2
// for wrong usage. Signing and plain validation return early from main. Healing goes the longer
// way: it loads the signature, validates with a heal path set, and then checks the directory for
// ghosts.
int Fail(const std::string& what, const errors::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.Message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s sign|validate|heal <dir> <signature> [zip]\n", argv[0]);
    return 2;
  }
  // Comes before the verbs are told apart, since signatures are written with brotli here.
  brotli::Register();
  const std::string cmd = argv[1], dir = argv[2], sig = argv[3];
  auto bg = ctx::Context::Background();
  if (cmd == "sign") {
    io::StringWriter out;
    pwr::CompressionSettings cs;
    cs.algorithm = pwr::CompressionAlgorithm::BROTLI;
    cs.quality = 1;
    auto info = validate::SignDirectory(bg, dir, out, cs);
    if (!info) return Fail("sign", info.error());
    // The signature is built in memory first, so a failed signing leaves an existing file as it
    // was.
    std::ofstream(sig, std::ios::binary) << out.str();
    return 0;
  }
  if (cmd == "validate") {
    auto ok = quarn::Validate({.signatureFile = sig, .dir = dir});
    return ok ? 0 : Fail("validate", ok.error());
  }
  // Every verb other than sign and validate gets here, so the signature is read before an unknown
  // verb is turned down.
  auto src = io::FileSource::Open(sig);
  if (!src) return Fail("open signature", src.error());
  auto info = validate::ReadSignature(bg, **src);
  if (!info) return Fail("read signature", info.error());
  validate::ValidatorContext vc;
  if (cmd == "heal" && argc >= 5) {
    // The heal path is a kind and a location joined by a comma, such as "archive,build.zip".
    vc.heal_path = std::string("archive,") + argv[4];
  } else {
    std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
    return 2;
  }
  if (auto ok = vc.Validate(bg, dir, *info); !ok) return Fail("validate", ok.error());
  // Reached only once Validate has succeeded.
  if (auto ok = validate::AssertNoGhosts(dir, *info); !ok) return Fail("ghosts", ok.error());
  return 0;
}
