// quarn apply: a patch into a fresh directory, or in place through a staging directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/io/io.h"
#include "base/strfmt/strfmt.h"
#include "common.h"
#include "engine/quarn/quarn.h"

namespace quarntool {
namespace {

constexpr const char* kApplyUsage =
    "usage: quarn apply PATCH OLD_DIR --out NEW_DIR\n"
    "       quarn apply PATCH DIR --in-place --stage STAGE_DIR";

constexpr const char* kApplyHelp = R"(usage: quarn apply PATCH OLD_DIR --out NEW_DIR
       quarn apply PATCH DIR --in-place --stage STAGE_DIR

Applies PATCH, made by "quarn diff", to the tree it was made from.

With --out, the new tree is built in NEW_DIR (which must not exist or be empty),
reading unchanged and changed files from OLD_DIR, which is left as it is. Use
/dev/null or an empty directory as OLD_DIR for a patch made from an empty tree. A
failed or interrupted apply leaves NEW_DIR incomplete. Before it reports success the
new tree is written back to disk (one syncfs of NEW_DIR's file system), so that it
survives a power cut once the command has returned.

With --in-place, DIR itself is updated. Everything is first staged in STAGE_DIR
(new files in full, changed files as overlays of their changed ranges); DIR is only
touched once the whole patch has been read, when the staged files are moved in,
the overlays applied, renamed files renamed and removed ones deleted. Interrupting
before that (Ctrl-C or SIGTERM) stops and leaves DIR unchanged; once DIR is being
changed, the update is finished first (a second interrupt quits at once, leaving
DIR partly updated). STAGE_DIR is removed at the end, however the command ends,
when this command created it; an existing one is left in place, and files staged
in it by an earlier run are overwritten.

The files of the old tree must be those the patch was made from (same paths and
sizes); extra files are left alone.

Options:
  --out NEW_DIR         build the new tree in NEW_DIR
  --in-place            update DIR in place (needs --stage)
  --stage STAGE_DIR     where an in-place update stages its files
  --verbose             print the engine's debug messages
  -h, --help            show this help

Exit status: 0 when the patch was applied, 1 on failure (the error on standard
error), 2 on a usage error, 130 when interrupted before DIR was changed (or, with
--out, before the new tree was complete).
)";

// Fails unless every file the patch reads from is present with its listed size.
errors::Result<void> CheckOldTree(const std::string& dir, const tlc::Container& target) {
  // A patch made from an empty tree reads no old files, so whatever directory was given will do,
  // /dev/null included.
  if (target.files.empty()) return {};
  // Gives a clear message here; the loop below would fail with an lstat error on a path such as
  // "/dev/null/a".
  if (dir == "/dev/null") {
    return errors::Fail(
        errors::New(strfmt::Sprintf("the patch applies to a tree of %s, not to an empty one", target.Format())));
  }
  for (const auto& f : target.files) {
    const std::string p = dir + "/" + f.path;
    struct stat st;
    // lstat does not follow links, so a symbolic link in place of a listed file fails the S_ISREG
    // test even if its target has the right size.
    if (::lstat(p.c_str(), &st) != 0) {
      return errors::Fail(errors::Wrap(strfmt::Sprintf("%s does not hold the tree this patch applies to", dir),
                                       io::MakeOsError("lstat", p, errno)));
    }
    // Compares only kind and size; file contents are not read here. The first mismatch ends the
    // check and is the one reported.
    if (!S_ISREG(st.st_mode) || st.st_size != f.size) {
      return errors::Fail(errors::New(strfmt::Sprintf(
          "%s does not hold the tree this patch applies to: %s should be a file of %d bytes", dir, f.path, f.size)));
    }
  }
  return {};
}

// A stage folder this command made is removed on every way out: nothing resumes from
// what it holds.
class StageCleanup {
 public:
  // ours must be worked out before the apply starts, since afterwards a folder made by this run
  // looks like one that was there before.
  StageCleanup(std::string path, bool ours) : path_(std::move(path)), ours_(ours) {}
  ~StageCleanup() {
    if (!ours_) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor. Such a
    // failure is ignored, and the command's exit status stays as it was.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the folder when the first of the two objects is destroyed, while the other
  // may still need it.
  StageCleanup(const StageCleanup&) = delete;
  StageCleanup& operator=(const StageCleanup&) = delete;

 private:
  std::string path_;
  bool ours_;
};

// Decides whether dir can take a fresh tree. On false, why holds the end of a sentence that the
// caller puts after the directory name; on true it is left untouched.
bool IsEmptyOrMissing(const std::string& dir, std::string* why) {
  std::error_code ec;
  // Looks at the entry itself, so a symbolic link, even to an empty directory, is refused as not
  // being a directory.
  auto st = std::filesystem::symlink_status(dir, ec);
  // A missing path may be reported through ec as well as through the status, so both count as
  // missing.
  if (ec || !std::filesystem::exists(st)) return true;
  if (!std::filesystem::is_directory(st)) {
    *why = "exists and is not a directory";
    return false;
  }
  // If the directory cannot be listed, it is refused with the same message as a full one.
  if (!std::filesystem::is_empty(dir, ec) || ec) {
    *why = "is not empty";
    return false;
  }
  return true;
}

// Writes back the file system holding `dir`: one call covers every file of the new tree.
errors::Result<void> SyncTree(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(io::MakeOsError("open", dir, errno));
  const int rc = ::syncfs(fd);
  // close may change errno, so the syncfs error is saved first.
  const int e = errno;
  ::close(fd);
  if (rc != 0) return errors::Fail(io::MakeOsError("syncfs", dir, e));
  return {};
}

}  // namespace

// Checks the options, then hands the work to quarn::Apply, which calls back into CheckOldTree with
// the trees listed in the patch. Usage mistakes return before anything is created. After a
// successful --out run the new tree is synced before success is printed, so a sync failure makes
// the whole command fail.
int CmdApply(const std::vector<std::string>& argv, Interrupts& intr) {
  OptionSet options{{"out", "stage"}, {"in-place", "verbose"}};
  auto a = Parse(argv, options);
  if (!a) return UsageError("apply", a.error().Message(), kApplyUsage);
  if (a->help) {
    std::fputs(kApplyHelp, stdout);
    return kExitOK;
  }
  if (a->positional.size() != 2) return UsageError("apply", "expected PATCH and a directory", kApplyUsage);
  const bool in_place = a->Has("in-place");
  const auto out_dir = a->Get("out");
  const auto stage_dir = a->Get("stage");
  // The two sides are equal when both options are given (true, true) or neither is (false, false),
  // so one test rejects both mistakes.
  if (in_place == out_dir.has_value()) return UsageError("apply", "give either --out or --in-place", kApplyUsage);
  if (in_place && !stage_dir) return UsageError("apply", "--in-place needs --stage", kApplyUsage);
  if (!in_place && stage_dir) return UsageError("apply", "--stage goes with --in-place", kApplyUsage);
  const std::string& patch_path = a->positional[0];
  const std::string& dir = a->positional[1];
  if (out_dir) {
    std::string why;
    if (!IsEmptyOrMissing(*out_dir, &why))
      return Fail("apply", strfmt::Sprintf("output directory %s %s", *out_dir, why));
  }
  ProgressBar bar("apply", 0, a->Has("verbose"));
  std::error_code ec;
  // Built before Apply so that existence is tested while the folder can still be missing, and so
  // that every return below runs the cleanup. With --out the path is empty and ours is false, so
  // the destructor does nothing.
  StageCleanup stage(in_place ? *stage_dir : std::string(),
                     in_place && !std::filesystem::exists(std::filesystem::symlink_status(*stage_dir, ec)));
  auto ran = quarn::Apply({
      .patchFile = patch_path,
      .oldDir = dir,
      .outDir = in_place ? std::string() : *out_dir,
      .stageDir = in_place ? *stage_dir : std::string(),
      .cancel = intr.Context(),
      .progress = &bar.Consumer(),
      .check =
          [&](const tlc::Container& oldTree, const tlc::Container& newTree) {
            // The bar was created with a total of 0, because the size of the new tree is known
            // only once the patch supplies it.
            bar.SetTotal(newTree.size);
            return CheckOldTree(dir, oldTree);
          },
  });
  bar.Finish();
  if (!ran) {
    // A stop asked for through the cancel context gets exit status 130 and a message about the
    // state of the directory; other errors take Fail's default status of 1.
    if (errors::Is(ran.error(), patcher::ErrStop())) {
      return Fail("apply",
                  in_place ? strfmt::Sprintf("interrupted before anything in %s was changed", dir)
                           : strfmt::Sprintf("interrupted, %s is incomplete", *out_dir),
                  kExitInterrupted);
    }
    return Fail("apply", ran.error().Message());
  }
  // Only --out is synced here; an in-place update goes straight to the success message.
  if (out_dir) {
    if (auto synced = SyncTree(*out_dir); !synced) return Fail("apply", synced.error().Message());
  }
  std::printf("applied %s: %s into %s\n", patch_path.c_str(), ran->newTree.Format().c_str(),
              (in_place ? dir : *out_dir).c_str());
  return kExitOK;
}

}  // namespace quarntool
