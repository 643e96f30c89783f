// quarn diff and quarn sign: the publisher's side.
#include <cstdio>

#include "base/io/filesource.h"
#include "base/strfmt/strfmt.h"
#include "common.h"
#include "engine/quarn/brotli/brotli.h"
#include "engine/quarn/patchwriter/fileinfo.h"
#include "engine/quarn/patchwriter/patchwriter.h"
#include "engine/quarn/validate/signature.h"
#include "engine/quarn/validate/signature_writer.h"
#include "engine/velm/tlc/walk.h"

namespace quarntool {
namespace {

constexpr const char* kDiffUsage =
    "usage: quarn diff OLD_DIR NEW_DIR PATCH [--sig SIG] [--compression brotli|none] [--quality Q]";

constexpr const char* kDiffHelp =
    R"(usage: quarn diff OLD_DIR NEW_DIR PATCH [--sig SIG] [--compression brotli|none] [--quality Q]

Writes PATCH, which turns the tree OLD_DIR into the tree NEW_DIR. For a first
installation give an empty directory or /dev/null as OLD_DIR.

Every file of NEW_DIR gets one series:
  - a file identical to some old file of the same size, at whatever path, is one
    full-file block copy, which applying turns into a rename or copy: renamed,
    swapped and copied files cost nothing;
  - any other file is matched against the old tree's 64 KiB blocks at every byte
    offset (rolling weak hash, MD5 to confirm): found blocks are copied, the rest
    is carried as literal data;
  - a changed file with an old file at the same path, or a similar one, is also
    diffed with bsdiff (suffix-array matching), and the smaller of the two is kept.
    Bsdiff runs only where the literal data left by the block matching resembles
    the old file enough to save at least a 64th of that file's size (sorting a huge
    file for a few edits at block edges is not worth it). It holds both files and a suffix array
    in memory (about six times the old file plus twice the new one), so files
    larger than 256 MiB are only block-matched and memory stays bounded.
Everything after the patch header is compressed with brotli unless --compression
none is given. The patch is written under a temporary name, read back through the
engine, and only then moved to PATCH.

Options:
  --sig SIG             also write the signature of NEW_DIR (made from the same reads)
  --compression ALGO    brotli (default) or none; also used for --sig
  --quality Q           brotli quality, 0 (fastest) to 11 (smallest); default 9
  --verbose             print the engine's debug messages
  -h, --help            show this help

Exit status: 0 when the patch (and signature) were written, 1 on failure, 2 on a
usage error, 130 when interrupted.
)";

constexpr const char* kSignUsage = "usage: quarn sign DIR SIG [--compression brotli|none] [--quality Q]";

constexpr const char* kSignHelp = R"(usage: quarn sign DIR SIG [--compression brotli|none] [--quality Q]

Writes SIG, the signature of the tree DIR: its listing (files, directories and
symbolic links) and the weak and MD5 hashes of every 64 KiB block of every file.
"quarn verify SIG DIR" checks a tree against it.

Options:
  --compression ALGO    brotli (default) or none
  --quality Q           brotli quality, 0 (fastest) to 11 (smallest); default 9
  --verbose             print the engine's debug messages
  -h, --help            show this help

Exit status: 0 when the signature was written, 1 on failure, 2 on a usage error,
130 when interrupted.
)";

// Reads a written signature back the way the launcher does.
errors::Result<void> CheckSignatureFile(const std::string& path, const tlc::Container& want) {
  // Each TRY returns the first error to the caller, so a file that cannot be opened, parsed or
  // turned into hash info fails the check.
  auto src = TRY(io::FileSource::Open(path));
  auto info = TRY(validate::ReadSignature(ctx::Context::Background(), *src));
  TRY(validate::ComputeHashInfo(info));
  // A signature can parse well and still describe another tree, so its listing must also equal the
  // one it was made from.
  if (!(info.container == want)) return errors::Fail(errors::New("container read back differs from the one written"));
  return {};
}

// Walks the tree for its total size, which the verbs use as the length of the progress bar.
errors::Result<int64_t> TreeSize(const std::string& path) {
  auto c = TRY(tlc::WalkAny(path, tlc::WalkOpts{}));
  return c.size;
}

}  // namespace

// Writes the patch to a temporary file, reads it back, and commits it; the optional signature then
// goes through the same steps. Each early return destroys the OutputFile in use, which deletes its
// temporary file and leaves an existing file at the final path as it was.
int CmdDiff(const std::vector<std::string>& argv, Interrupts& intr) {
  OptionSet options{{"sig", "compression", "quality"}, {"verbose"}};
  auto a = Parse(argv, options);
  if (!a) return UsageError("diff", a.error().Message(), kDiffUsage);
  if (a->help) {
    std::fputs(kDiffHelp, stdout);
    return kExitOK;
  }
  if (a->positional.size() != 3) return UsageError("diff", "expected OLD_DIR NEW_DIR PATCH", kDiffUsage);
  auto compression = CompressionFrom(*a);
  if (!compression) return UsageError("diff", compression.error().Message(), kDiffUsage);
  const std::string& old_dir = a->positional[0];
  const std::string& new_dir = a->positional[1];
  const std::string& patch_path = a->positional[2];
  // Done once the arguments are known to be valid, and before any patch or signature is written or
  // read back.
  brotli::Register();

  // Both trees are measured before the output is created, so a wrong directory fails without a
  // temporary file having been made.
  auto old_size = TreeSize(old_dir);
  if (!old_size) return Fail("diff", old_size.error().Message());
  auto new_size = TreeSize(new_dir);
  if (!new_size) return Fail("diff", new_size.error().Message());

  // Opened before the diff, so a destination that cannot be written is reported before the long
  // work starts.
  auto out = OutputFile::Create(patch_path);
  if (!out) return Fail("diff", out.error().Message());
  validate::SignatureInfo sig;
  // The total covers both trees, old and new: 3 GiB against 4 GiB makes a bar of 7 GiB.
  ProgressBar bar("diff", *old_size + *new_size, a->Has("verbose"));
  patchwriter::Options opts;
  opts.compression = *compression;
  opts.consumer = &bar.Consumer();
  // Without --sig the pointer is left unset. With it, DiffTrees fills sig, which has to stay alive
  // until WriteSignature uses it below.
  if (a->Get("sig")) opts.signature = &sig;
  auto stats = patchwriter::DiffTrees(intr.Context(), old_dir, new_dir, (*out)->Writer(), opts);
  bar.Finish();
  if (!stats) {
    // Asked only after a failure: an interrupt that arrives when DiffTrees has already succeeded
    // does not discard the finished patch here.
    if (intr.Interrupted()) return Fail("diff", "interrupted", kExitInterrupted);
    return Fail("diff", stats.error().Message());
  }
  {
    // Only what the engine reads back goes out.
    if (auto ok = (*out)->Flush(); !ok) return Fail("diff", ok.error().Message());
    // Opens the file by name, so the Flush above has to come first; up to 1 MiB could otherwise
    // still sit in the writer's buffer and the patch would look cut short. The enclosing braces
    // close src again before Commit renames the file.
    auto src = io::FileSource::Open((*out)->TempPath());
    if (!src) return Fail("diff", src.error().Message());
    auto info = patchwriter::InspectPatch(**src);
    if (!info) return Fail("diff", "written patch does not read back: " + info.error().Message());
  }
  // The patch is in place from here on. If the signature fails below, the command returns 1 but
  // PATCH stays.
  if (auto ok = (*out)->Commit(); !ok) return Fail("diff", ok.error().Message());

  if (auto sig_path = a->Get("sig")) {
    auto sout = OutputFile::Create(*sig_path);
    if (!sout) return Fail("diff", sout.error().Message());
    // Uses the listing and hashes gathered during the diff, so the new tree is not read again, and
    // the same compression settings as the patch.
    if (auto ok = validate::WriteSignature((*sout)->Writer(), sig, *compression); !ok)
      return Fail("diff", ok.error().Message());
    if (auto ok = (*sout)->Flush(); !ok) return Fail("diff", ok.error().Message());
    // Compares with sig.container, the listing just written, while the file still has its
    // temporary name.
    if (auto ok = CheckSignatureFile((*sout)->TempPath(), sig.container); !ok) {
      return Fail("diff", "written signature does not read back: " + ok.error().Message());
    }
    if (auto ok = (*sout)->Commit(); !ok) return Fail("diff", ok.error().Message());
  }

  const auto& s = *stats;
  // The percentage is patch size over new tree size: 5 MiB for a tree of 40 MiB prints 12.5%. An
  // empty new tree prints 0.0%.
  std::printf("patch %s: %s (%s of the new tree's %s)\n", patch_path.c_str(), Human(s.patch_bytes).c_str(),
              Percent(s.patch_bytes, s.bytes).c_str(), Human(s.bytes).c_str());
  // The casts make the arguments match %lld on platforms where int64_t is long.
  std::printf("  %lld files: %lld unchanged or moved (%s), %lld rsync, %lld bsdiff, %lld empty\n",
              static_cast<long long>(s.files), static_cast<long long>(s.unchanged_files),
              Human(s.unchanged_bytes).c_str(), static_cast<long long>(s.rsync_files),
              static_cast<long long>(s.bsdiff_files), static_cast<long long>(s.empty_files));
  std::printf("  rsync: %s copied from old blocks, %s literal; bsdiff: %s added to old bytes, %s literal\n",
              Human(s.copied_bytes).c_str(), Human(s.literal_bytes).c_str(), Human(s.bsdiff_add_bytes).c_str(),
              Human(s.bsdiff_copy_bytes).c_str());
  if (auto sig_path = a->Get("sig")) std::printf("signature %s written\n", sig_path->c_str());
  return kExitOK;
}

// Follows the same path as CmdDiff with a single tree: measure, write under a temporary name, read
// back, commit. An existing SIG is replaced only by the final rename, so a failed or interrupted
// run leaves it alone.
int CmdSign(const std::vector<std::string>& argv, Interrupts& intr) {
  OptionSet options{{"compression", "quality"}, {"verbose"}};
  auto a = Parse(argv, options);
  if (!a) return UsageError("sign", a.error().Message(), kSignUsage);
  if (a->help) {
    std::fputs(kSignHelp, stdout);
    return kExitOK;
  }
  if (a->positional.size() != 2) return UsageError("sign", "expected DIR SIG", kSignUsage);
  auto compression = CompressionFrom(*a);
  if (!compression) return UsageError("sign", compression.error().Message(), kSignUsage);
  const std::string& dir = a->positional[0];
  const std::string& sig_path = a->positional[1];
  brotli::Register();

  // Comes before OutputFile::Create, so an unreadable DIR leaves nothing behind.
  auto size = TreeSize(dir);
  if (!size) return Fail("sign", size.error().Message());
  auto out = OutputFile::Create(sig_path);
  if (!out) return Fail("sign", out.error().Message());
  // One tree is read, so its size alone is the total.
  ProgressBar bar("sign", *size, a->Has("verbose"));
  // Writes the signature to the temporary file and also returns what it wrote, which serves the
  // check below and the closing message.
  auto info = validate::SignDirectory(intr.Context(), dir, (*out)->Writer(), *compression, &bar.Consumer());
  bar.Finish();
  if (!info) {
    // Tells a stop by the user, status 130, from a real failure, status 1.
    if (intr.Interrupted()) return Fail("sign", "interrupted", kExitInterrupted);
    return Fail("sign", info.error().Message());
  }
  // CheckSignatureFile reads through the path, so bytes still in the buffer must be written out
  // first.
  if (auto ok = (*out)->Flush(); !ok) return Fail("sign", ok.error().Message());
  if (auto ok = CheckSignatureFile((*out)->TempPath(), info->container); !ok) {
    return Fail("sign", "written signature does not read back: " + ok.error().Message());
  }
  // Reached only when the file read back with the same listing. A failure here still removes the
  // temporary file, since committed_ is not set.
  if (auto ok = (*out)->Commit(); !ok) return Fail("sign", ok.error().Message());
  std::printf("signature %s: %s, %zu block hashes\n", sig_path.c_str(), info->container.Format().c_str(),
              info->hashes.size());
  return kExitOK;
}

}  // namespace quarntool
