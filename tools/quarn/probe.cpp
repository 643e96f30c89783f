// quarn probe: what a patch, signature, wounds or overlay file holds.
#include <cstdio>

#include "base/io/filesource.h"
#include "base/strfmt/strfmt.h"
#include "common.h"
#include "engine/quarn/brotli/brotli.h"
#include "engine/quarn/patchwriter/fileinfo.h"
#include "engine/quarn/wounds/wounds.h"

namespace quarntool {
namespace {

constexpr const char* kProbeUsage = "usage: quarn probe FILE";

constexpr const char* kProbeHelp = R"(usage: quarn probe FILE

Identifies FILE by its magic number as a patch, signature, wounds or overlay file,
reads it through and prints what it holds:
  - patch: the header (compression), the old and new trees' statistics, and the
    series: how many files are moved or copied whole, block-matched (RSYNC) or
    bsdiffed (BSDIFF), with the bytes copied from the old tree against the bytes
    carried literally in the patch;
  - signature: the header, the tree, and the number of block hashes;
  - wounds: the tree and every damaged range;
  - overlay: the numbers of kept and rewritten ranges.

Options:
  -h, --help            show this help

Exit status: 0 when FILE was read through, 1 when it is not one of these files or
is damaged, 2 on a usage error.
)";

// The %lld conversion needs exactly long long, while int64_t is plain long on some platforms.
long long LL(int64_t v) { return static_cast<long long>(v); }

// The inspection finishes before the first line is printed, so a patch that cannot be read gives
// an error and no partial description. In its result "target" is the old tree and "source" the new
// one, which is easy to swap when editing the lines below.
int ProbePatch(const std::string& path, io::SeekableByteSource& src) {
  auto info = patchwriter::InspectPatch(src);
  if (!info) return Fail("probe", info.error().Message());
  const auto& s = info->series;
  std::printf("patch %s (%s)\n", path.c_str(), Human(src.Size()).c_str());
  // The header may carry no compression setting, so the pointer-like value is tested before it is
  // used.
  std::printf("  header: compression %s\n",
              info->header.compression ? info->header.compression->ToString().c_str() : "(none)");
  std::printf("  stream: %s after the header, uncompressed\n", Human(info->stream_bytes).c_str());
  std::printf("  old tree: %s\n", info->target.Format().c_str());
  std::printf("  new tree: %s\n", info->source.Format().c_str());
  std::printf("  series: %lld files: %lld moved or copied whole, %lld RSYNC, %lld BSDIFF\n", LL(s.files),
              LL(s.transpositions), LL(s.rsync_series), LL(s.bsdiff_series));
  std::printf("  whole-file copies: %s\n", Human(s.transposed_bytes).c_str());
  std::printf("  RSYNC: %lld block ranges copying %s, %lld data ops carrying %s\n", LL(s.block_ops),
              Human(s.copied_bytes).c_str(), LL(s.data_ops), Human(s.literal_bytes).c_str());
  std::printf("  BSDIFF: %lld controls: %s added to old bytes, %s carried\n", LL(s.controls),
              Human(s.add_bytes).c_str(), Human(s.copy_bytes).c_str());
  // Both shares are taken of the new tree's size, not of the old tree or the patch file. With a
  // new tree of 200 MB, 150 MB copied from the old tree is a share of 75%, however large the old
  // tree is.
  std::printf("  bytes from the old tree: %s (%s), literal: %s (%s)\n", Human(s.old_bytes).c_str(),
              Percent(s.old_bytes, info->source.size).c_str(), Human(s.patch_bytes).c_str(),
              Percent(s.patch_bytes, info->source.size).c_str());
  return kExitOK;
}

// Success takes more than a readable file: the number of hashes found must equal the number the
// listed tree calls for.
int ProbeSignature(const std::string& path, io::SeekableByteSource& src) {
  auto info = patchwriter::InspectSignature(src);
  if (!info) return Fail("probe", info.error().Message());
  std::printf("signature %s (%s)\n", path.c_str(), Human(src.Size()).c_str());
  std::printf("  header: compression %s\n",
              info->header.compression ? info->header.compression->ToString().c_str() : "(none)");
  std::printf("  tree: %s\n", info->container.Format().c_str());
  std::printf("  block hashes: %lld (the tree needs %lld)\n", LL(info->hashes), LL(info->expected_hashes));
  // Checked after both counts are printed, so the user sees how far apart they are before the
  // failure. Too many hashes fail just as too few do.
  if (info->hashes != info->expected_hashes) return Fail("probe", "signature holds the wrong number of hashes");
  return kExitOK;
}

// Unlike verify, finding damage listed here is no failure: the exit status tells only whether the
// wounds file itself could be read.
int ProbeWounds(const std::string& path, io::SeekableByteSource& src) {
  auto info = patchwriter::InspectWounds(src);
  if (!info) return Fail("probe", info.error().Message());
  std::printf("wounds %s (%s)\n", path.c_str(), Human(src.Size()).c_str());
  std::printf("  tree: %s\n", info->container.Format().c_str());
  std::printf("  wounds: %lld file (%s damaged), %lld symlink, %lld dir, %lld healthy blocks\n", LL(info->file_wounds),
              Human(info->damaged_bytes).c_str(), LL(info->symlink_wounds), LL(info->dir_wounds),
              LL(info->closed_file_wounds));
  for (const auto& w : info->wounds) {
    // The list can also hold entries for healthy ranges. They appear only in the count above, so
    // what is listed here is damage alone.
    if (wounds::WoundHealthy(w)) continue;
    std::printf("    %s\n", wounds::PrettyString(w, info->container).c_str());
  }
  return kExitOK;
}

int ProbeOverlay(const std::string& path, io::SeekableByteSource& src) {
  auto info = patchwriter::InspectOverlay(src);
  if (!info) return Fail("probe", info.error().Message());
  std::printf("overlay %s (%s)\n", path.c_str(), Human(src.Size()).c_str());
  std::printf("  %lld skip ops keeping %s, %lld fresh ops writing %s\n", LL(info->skip_ops),
              Human(info->skip_bytes).c_str(), LL(info->fresh_ops), Human(info->fresh_bytes).c_str());
  std::printf("  terminated: %s\n", info->terminated ? "yes" : "no (incomplete)");
  // An overlay without its end marker is still described, as far as it goes, but the status
  // reports failure so that a script does not take it for a complete one.
  return info->terminated ? kExitOK : kExitFailed;
}

}  // namespace

// Opens the file once, lets its magic number choose the printer and hands that printer the same
// source. The source belongs to this function, so the printers must not keep a reference to it.
int CmdProbe(const std::vector<std::string>& argv, Interrupts&) {
  auto a = Parse(argv, OptionSet{});
  if (!a) return UsageError("probe", a.error().Message(), kProbeUsage);
  if (a->help) {
    std::fputs(kProbeHelp, stdout);
    return kExitOK;
  }
  // Tested after the help option, so that "probe --help" works without a FILE.
  if (a->positional.size() != 1) return UsageError("probe", "expected FILE", kProbeUsage);
  const std::string& path = a->positional[0];
  // Registration precedes all reading, because the body of a patch or signature may be
  // brotli-compressed and has to be decoded to be counted.
  brotli::Register();
  auto src = io::FileSource::Open(path);
  if (!src) return Fail("probe", src.error().Message());
  auto kind = patchwriter::Identify(**src);
  // The path is added here because Identify is given only the open source and not its name.
  if (!kind) return Fail("probe", strfmt::Sprintf("%s: %s", path, kind.error().Message()));
  // There is no default case, so a compiler that checks switches over enums can point out a kind
  // added later. Each present case returns.
  switch (*kind) {
    case patchwriter::FileKind::Patch:
      return ProbePatch(path, **src);
    case patchwriter::FileKind::Signature:
      return ProbeSignature(path, **src);
    case patchwriter::FileKind::Wounds:
      return ProbeWounds(path, **src);
    case patchwriter::FileKind::Overlay:
      return ProbeOverlay(path, **src);
  }
  // Reached only with a value outside the four kinds above; it counts as a failure.
  return kExitFailed;
}

}  // namespace quarntool
