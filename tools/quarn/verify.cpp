// quarn verify: a tree against its signature, optionally recording or healing damage.
#include <sys/stat.h>

#include <cstdio>

#include "base/io/filesource.h"
#include "base/strfmt/strfmt.h"
#include "common.h"
#include "engine/quarn/brotli/brotli.h"
#include "engine/quarn/heal/healer.h"
#include "engine/quarn/validate/signature.h"
#include "engine/quarn/validate/validator.h"
#include "engine/quarn/wounds/wounds.h"
#include "engine/velm/tlc/walk.h"

namespace quarntool {
namespace {

// Damage and failure to check are kept apart, so a script can tell a bad tree from a check that
// could not be made. The Fail calls in this verb therefore name their code.
constexpr int kExitDamaged = 1;
constexpr int kExitError = 2;

constexpr const char* kVerifyUsage = "usage: quarn verify SIG DIR [--wounds FILE] [--heal archive,ZIP_OR_URL]";

constexpr const char* kVerifyHelp = R"(usage: quarn verify SIG DIR [--wounds FILE] [--heal archive,ZIP_OR_URL]

Checks the tree DIR against the signature SIG: every directory, every symbolic
link and every 64 KiB block of every file. By default it stops at the first damage
found and names it. Once everything listed is intact, the tree is checked for
ghosts: files, directories or links that the signature does not list.

Options:
  --wounds FILE         check everything and write every damaged range to FILE
                        (a wounds file, see "quarn probe"); none is written when
                        nothing is damaged
  --heal archive,ZIP    check everything and rewrite every damaged file from the
                        zip archive ZIP (a path or an http(s) URL) holding the intact
                        tree; missing directories and wrong links are recreated.
                        The tree is checked again afterwards
  --verbose             print the engine's debug messages
  -h, --help            show this help

Exit status: 0 when DIR is intact (no damage and no ghosts; after --heal, when the
healed tree is intact), 1 when it is damaged or holds ghosts, 2 on a usage or I/O
error (unreadable signature, missing DIR), 130 when interrupted.
)";

// The text is left empty on success and otherwise holds what the caller passes to Fail.
struct Outcome {
  int code = kExitOK;
  std::string text;
};

// One validation; damage found becomes kExitDamaged, anything else kExitError.
Outcome Validate(const Interrupts& intr, const std::string& dir, const validate::SignatureInfo& info,
                 validate::ValidatorContext& vc, bool verbose) {
  ProgressBar bar("verify", info.container.size, verbose);
  // The context keeps a pointer to a bar that lives only during this call, so it must not report
  // progress after the return.
  vc.consumer = &bar.Consumer();
  auto ok = vc.Validate(intr.Context(), dir, info);
  // Clears the bar before the caller prints, so a result does not land on the same line.
  bar.Finish();
  // Asked before the result is looked at: a cancelled validation comes back as an ordinary error
  // and would otherwise be reported as an I/O failure.
  if (intr.Interrupted()) return {kExitInterrupted, "interrupted"};
  if (!ok) {
    // Only this error type means the tree itself is at fault; everything else, such as an
    // unreadable file, stays an error of the check.
    if (errors::As<wounds::ErrHasWound>(ok.error())) return {kExitDamaged, "damaged: " + ok.error().Message()};
    return {kExitError, ok.error().Message()};
  }
  return {};
}

}  // namespace

// Runs in stages, each relying on the one before: read and check the signature, validate what it
// lists, record or repair damage, validate again after a repair, and last look for unlisted
// entries.
int CmdVerify(const std::vector<std::string>& argv, Interrupts& intr) {
  OptionSet options{{"wounds", "heal"}, {"verbose"}};
  auto a = Parse(argv, options);
  if (!a) return UsageError("verify", a.error().Message(), kVerifyUsage);
  if (a->help) {
    std::fputs(kVerifyHelp, stdout);
    return kExitOK;
  }
  if (a->positional.size() != 2) return UsageError("verify", "expected SIG DIR", kVerifyUsage);
  const auto wounds_path = a->Get("wounds");
  const auto heal_spec = a->Get("heal");
  // Both options decide what happens to the damage found in the same pass, so only one may be
  // given.
  if (wounds_path && heal_spec) return UsageError("verify", "give --wounds or --heal, not both", kVerifyUsage);
  const std::string& sig_path = a->positional[0];
  const std::string& dir = a->positional[1];
  const bool verbose = a->Has("verbose");
  // Must precede ReadSignature, as the signature may be brotli-compressed.
  brotli::Register();

  auto src = io::FileSource::Open(sig_path);
  if (!src) return Fail("verify", src.error().Message(), kExitError);
  auto info = validate::ReadSignature(intr.Context(), **src);
  if (!info)
    return Fail("verify", strfmt::Sprintf("reading signature %s: %s", sig_path, info.error().Message()), kExitError);
  // Only success matters here: a signature whose hashes cannot be laid out over its own tree is
  // refused with status 2, before it can make a good tree look damaged.
  if (auto h = validate::ComputeHashInfo(*info); !h) {
    return Fail("verify", strfmt::Sprintf("signature %s: %s", sig_path, h.error().Message()), kExitError);
  }
  struct stat st;
  // A missing directory is an error rather than a tree with everything damaged, and this also
  // keeps --heal from going on with a mistyped path. stat follows links, so a symbolic link to a
  // directory is accepted.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail("verify", strfmt::Sprintf("%s is not a directory", dir), kExitError);
  }

  validate::ValidatorContext vc;
  // Stopping at the first damage suits a plain check, but recording and healing need to see all of
  // it.
  vc.fail_fast = !wounds_path && !heal_spec;
  if (wounds_path) vc.wounds_path = *wounds_path;
  if (heal_spec) vc.heal_path = *heal_spec;
  auto first = Validate(intr, dir, *info, vc, verbose);
  // Without either option, damage ends the verb here. With one of them, a successful outcome does
  // not yet mean an intact tree, which is why the consumer is asked for wounds below.
  if (first.code != kExitOK) return Fail("verify", first.text, first.code);

  // The consumer is tested first because it may be unset. If no wounds were found, control goes on
  // to the search for ghosts.
  if (wounds_path && vc.wounds_consumer && vc.wounds_consumer->HasWounds()) {
    return Fail("verify",
                strfmt::Sprintf("damaged: %s of %s corrupted, wounds written to %s",
                                Human(vc.wounds_consumer->TotalCorrupted()), Human(info->container.size), *wounds_path),
                kExitDamaged);
  }
  if (heal_spec && vc.wounds_consumer && vc.wounds_consumer->HasWounds()) {
    // The context exposes only the general consumer, and the count of rewritten bytes belongs to
    // the healer. Should it be another type, 0 is printed instead of failing.
    const auto* healer = dynamic_cast<const heal::Healer*>(vc.wounds_consumer.get());
    std::printf("healed %s: %s corrupted, %s rewritten\n", dir.c_str(),
                Human(vc.wounds_consumer->TotalCorrupted()).c_str(), Human(healer ? healer->TotalHealed() : 0).c_str());
    // A fresh context has neither a wounds nor a heal path, so this pass only checks the repaired
    // tree. It can stop at the first damage, since any left means the healing did not succeed.
    validate::ValidatorContext again;
    again.fail_fast = true;
    auto second = Validate(intr, dir, *info, again, verbose);
    // Gives a message beginning "still damaged:", which tells this result from damage found in the
    // first pass.
    if (second.code == kExitDamaged) return Fail("verify", "still " + second.text, kExitDamaged);
    if (second.code != kExitOK) return Fail("verify", second.text, second.code);
  }

  // Everything listed is intact; now anything unlisted is a ghost.
  auto found = tlc::WalkDir(dir, tlc::WalkOpts{});
  if (!found) return Fail("verify", found.error().Message(), kExitError);
  if (auto eq = info->container.EnsureEqual(*found); !eq) {
    // Ghosts count as damage for the exit status, even right after a successful heal, and nothing
    // here deletes them.
    return Fail("verify", "ghosts: " + eq.error().Message(), kExitDamaged);
  }
  std::printf("%s is intact: %s\n", dir.c_str(), info->container.Format().c_str());
  return kExitOK;
}

}  // namespace quarntool
