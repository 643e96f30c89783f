// The overlay bowl: updates a tree in place. While patching, only the stage folder is
// written (new files in full, changed files as overlay patches); Commit then rewrites
// the output folder in six steps. Until Commit the old tree is never touched, so an
// interrupted patch leaves it intact.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "base/io/bufio.h"
#include "base/io/filesource.h"
#include "base/io/io.h"
#include "base/safepath/safepath.h"
#include "base/strfmt/strfmt.h"
#include "engine/quarn/bowl/bowl.h"
#include "engine/quarn/bowl/internal.h"
#include "engine/quarn/overlay/overlay.h"

namespace bowl {

namespace {

using internal::GetSwitches;

// Debug output of the overlay bowl: standard output when BOWL_OVERLAY_VERBOSE is "1",
// and the consumer when there is one.
class Debugger {
 public:
  explicit Debugger(const io::ProgressConsumer* consumer) : consumer_(consumer) {}
  template <class... A>
  void operator()(std::string_view fmt, const A&... a) const {
    bool verbose = GetSwitches().overlay_verbose;
    if (!verbose && !(consumer_ && consumer_->on_message)) return;
    std::string text = strfmt::Sprintf(fmt, a...);
    if (verbose) std::printf("[overlayBowl] %s\n", text.c_str());
    if (consumer_) consumer_->Debug(text);
  }

 private:
  const io::ProgressConsumer* consumer_;
};

enum class GhostKind { Dir, File, Symlink };

struct Ghost {
  GhostKind kind;
  std::string path;
  std::string String() const {
    const char* k = kind == GhostKind::Dir ? "dir" : kind == GhostKind::File ? "file" : "symlink";
    return strfmt::Sprintf("{%s %s}", k, path);
  }
};

struct PathTranspo {
  std::string target_path;
  std::string output_path;
};

mode_t PermOf(uint32_t mode) { return static_cast<mode_t>(mode & 0777); }

class OverlayEntryWriter final : public EntryWriter {
 public:
  OverlayEntryWriter(const safepath::Root* stage, std::string rel, std::unique_ptr<io::File> old, Debugger debug,
                     internal::DeferredSyncs* later)
      : stage_(stage), rel_(std::move(rel)), old_(std::move(old)), debug_(debug), later_(later) {}

  errors::Result<int64_t> Resume(const WriterCheckpoint* checkpoint) override {
    overlay_.reset();
    out_.reset();
    file_.reset();
    finalized_ = false;
    auto f = TRY(internal::OpenCreatingParents(*stage_, rel_, O_WRONLY | O_CREAT, 0644));
    file_ = std::move(f);

    int64_t read_offset = 0;
    int64_t overlay_offset = 0;
    if (checkpoint) {
      const auto* data = std::get_if<OverlayEntryWriterCheckpoint>(&checkpoint->data);
      if (!data) return errors::Fail(errors::New("invalid checkpoint for overlayEntryWriter"));
      read_offset = data->read_offset;
      overlay_offset = data->overlay_offset;
      TRY(old_->Seek(read_offset, io::Whence::Start));
      TRY(file_->Seek(overlay_offset, io::Whence::Start));
      source_offset_ = checkpoint->offset;
      debug_("making overlaywriter with ReadOffset %d, OverlayOffset %d", read_offset, overlay_offset);
    } else {
      TRY(old_->Seek(0, io::Whence::Start));
      source_offset_ = 0;
      debug_("making overlaywriter with 0 ReadOffset and OverlayOffset");
    }
    out_ = std::make_unique<io::BufferedWriter>(file_.get());
    auto w = TRY(overlay::NewOverlayWriter(old_.get(), read_offset, out_.get(), overlay_offset));
    overlay_ = std::move(w);
    return source_offset_;
  }

  errors::Result<size_t> Write(std::string_view data) override {
    if (!overlay_) return errors::Fail(internal::ErrWriteBeforeResume());
    auto n = TRY(overlay_->Write(data));
    source_offset_ += static_cast<int64_t>(n);
    return n;
  }

  int64_t Tell() const override { return source_offset_; }

  // A block range of the old file taken from where the new file has got to is the old
  // bytes left as they are: kept without being read or compared, so a large file with
  // small edits costs little more than its edits.
  errors::Result<std::optional<int64_t>> CopyRange(io::File& src, int64_t offset, int64_t len) override {
    if (!overlay_) return errors::Fail(internal::ErrWriteBeforeResume());
    if (offset != source_offset_) return std::optional<int64_t>();
    auto mine = old_->Stat();
    auto theirs = src.Stat();
    if (!mine || !theirs || mine->st_dev != theirs->st_dev || mine->st_ino != theirs->st_ino) {
      return std::optional<int64_t>();
    }
    // An old file that ends early gives what it has, as a copy would.
    const int64_t n = std::clamp<int64_t>(mine->st_size - offset, 0, len);
    TRY(overlay_->Keep(n));
    source_offset_ += n;
    return std::optional<int64_t>(n);
  }

  errors::Result<WriterCheckpoint> Save() override {
    if (!overlay_) return errors::Fail(internal::ErrWriteBeforeResume());
    TRY(overlay_->Flush());
    TRY(out_->Flush());
    TRY(file_->Sync());
    OverlayEntryWriterCheckpoint data{overlay_->OverlayOffset(), overlay_->ReadOffset()};
    debug_("saving checkpoint: Offset = %d, ReadOffset = %d, OverlayOffset = %d", source_offset_, data.read_offset,
           data.overlay_offset);
    return WriterCheckpoint{source_offset_, data};
  }

  errors::Result<void> Finalize() override {
    if (!overlay_) return errors::Fail(internal::ErrWriteBeforeResume());
    TRY(overlay_->Finalize(), "finalizing overlay writer");
    TRY(out_->Flush(), "finalizing overlay writer");
    const int64_t end = overlay_->OverlayOffset();
    overlay_.reset();
    // What an earlier run staged past this end is no part of this patch.
    TRY(internal::FinishFile(*file_, end, std::nullopt), "finalizing overlay writer");
    finalized_ = true;
    // Synced with the other finished files at the next checkpoint or at Commit.
    TRY(later_->Add(std::move(file_)), "syncing overlay patch file");
    return {};
  }

  errors::Result<void> Close() override {
    overlay_.reset();
    // Only what a Save or Finalize flushed is ever read back; the rest may go.
    out_.reset();
    if (old_) {
      (void)old_->Close();
      old_.reset();
    }
    if (finalized_) return {};
    if (!file_) return errors::Fail(internal::ErrInvalid());
    auto f = std::move(file_);
    return f->Close();
  }

 private:
  const safepath::Root* stage_;
  std::string rel_;
  std::unique_ptr<io::File> old_;
  Debugger debug_;
  std::unique_ptr<io::File> file_;
  std::unique_ptr<io::BufferedWriter> out_;  // over file_, beneath overlay_
  std::unique_ptr<overlay::OverlayWriter> overlay_;
  internal::DeferredSyncs* later_;
  int64_t source_offset_ = 0;
  bool finalized_ = false;
};

class OverlayBowl final : public Bowl {
 public:
  OverlayBowl(tlc::Container target, tlc::Container source, std::string output_folder, std::string stage_folder,
              const io::ProgressConsumer* consumer, safepath::Root output, safepath::Root stage)
      : target_(std::move(target)),
        source_(std::move(source)),
        output_folder_(std::move(output_folder)),
        stage_folder_(std::move(stage_folder)),
        debug_(consumer),
        output_(std::move(output)),
        stage_(std::move(stage)) {
    for (size_t i = 0; i < target_.files.size(); ++i) {
      target_files_by_path_.emplace(target_.files[i].path, static_cast<int64_t>(i));
    }
    for (const auto& f : source_.files) new_files_.insert(f.path);
    for (const auto& d : source_.dirs) new_dirs_.insert(d.path);
    for (const auto& l : source_.symlinks) new_links_.insert(l.path);
  }

  errors::Result<std::unique_ptr<EntryWriter>> GetWriter(int64_t i) override {
    if (i < 0 || i >= static_cast<int64_t>(source_.files.size())) {
      return errors::Fail(errors::New(strfmt::Sprintf("overlayBowl: unknown source file %d", i)));
    }
    const tlc::File& f = source_.files[static_cast<size_t>(i)];
    if (target_files_by_path_.contains(f.path)) {
      debug_("returning overlay writer for '%s'", f.path);
      // Opened before the index is recorded, so a missing old file records nothing.
      auto old = TRY(output_.OpenRead(f.path));
      Record(overlay_files_, i);
      return std::unique_ptr<EntryWriter>(
          std::make_unique<OverlayEntryWriter>(&stage_, f.path, std::move(old), debug_, &later_));
    }
    Record(move_files_, i);
    debug_("returning move writer for '%s'", f.path);
    return std::unique_ptr<EntryWriter>(
        std::make_unique<internal::FreshEntryWriter>(&stage_, f.path, f.mode, std::nullopt, &later_));
  }

  errors::Result<void> Transpose(const Transposition& t) override {
    TRY(CheckTransposition(t));
    auto [it, fresh] = transposition_of_source_.try_emplace(t.source_index, transpositions_.size());
    if (!fresh) {
      transpositions_[it->second].target_index = t.target_index;
      return {};
    }
    transpositions_.push_back(t);
    return {};
  }

  errors::Result<BowlCheckpoint> Save() override {
    // A checkpoint says every file before it is staged: they must be on disk.
    TRY(later_.SyncAll());
    return BowlCheckpoint{OverlayBowlCheckpoint{transpositions_, overlay_files_, move_files_}};
  }

  errors::Result<void> Resume(const BowlCheckpoint* checkpoint) override {
    if (!checkpoint) return {};
    const auto* c = std::get_if<OverlayBowlCheckpoint>(&checkpoint->data);
    if (!c) return {};
    transpositions_ = c->transpositions;
    transposition_of_source_.clear();
    for (size_t k = 0; k < transpositions_.size(); ++k) {
      transposition_of_source_[transpositions_[k].source_index] = k;
    }
    overlay_files_ = c->overlay_files;
    move_files_ = c->move_files;
    return {};
  }

  errors::Result<void> Close() override { return {}; }

  errors::Result<void> Commit() override {
    TRY(Close());
    // The old tree is about to change: everything staged is on disk first.
    TRY(later_.SyncAll(), "overlaybowl: syncing the stage");
    // Planned before anything is touched: step 2 must know which old files the
    // transpositions still read.
    auto plan = TRY(PlanTranspositions(), "overlaybowl: transpositions");
    TRY(ApplyDirsAndLinks(plan), "overlaybowl: dirs and symlinks");
    TRY(ApplyTranspositions(plan), "overlaybowl: transpositions");
    TRY(ApplyMoves(), "overlaybowl: moves");
    TRY(ApplyOverlays(), "overlaybowl: overlays");
    TRY(RemoveGhosts(), "overlaybowl: ghosts");
    return {};
  }

 private:
  // A resumed patch asks again for the writer of the file it stopped in; that file must
  // still be applied once.
  // Writers are asked for in index order, so only the last entry can repeat.
  static void Record(std::vector<int64_t>& list, int64_t i) {
    if (list.empty() || list.back() != i) list.push_back(i);
  }

  errors::Result<void> CheckTransposition(const Transposition& t) const {
    if (t.target_index < 0 || t.target_index >= static_cast<int64_t>(target_.files.size()) || t.source_index < 0 ||
        t.source_index >= static_cast<int64_t>(source_.files.size())) {
      return errors::Fail(
          errors::New(strfmt::Sprintf("overlayBowl: invalid transposition %d -> %d", t.target_index, t.source_index)));
    }
    return {};
  }

  // ---- planning the transpositions ----

  // The transpositions that read one old file.
  struct Group {
    std::vector<PathTranspo> transpos;
    // When set, the old file was moved to this name in the stage before step 2, because
    // something of the new tree takes its place or a place above it.
    std::string aside;
  };
  struct FinalRename {
    std::string from, to;
  };
  struct Plan {
    // Groups in the order their old path first appears, so runs are reproducible.
    std::vector<std::string> order;
    std::unordered_map<std::string, Group> groups;
    std::vector<FinalRename> finals;
  };

  errors::Result<Plan> PlanTranspositions() const {
    Plan plan;
    for (const auto& t : transpositions_) {
      TRY(CheckTransposition(t));
      const std::string& from = target_.files[static_cast<size_t>(t.target_index)].path;
      const std::string& to = source_.files[static_cast<size_t>(t.source_index)].path;
      auto [it, fresh] = plan.groups.try_emplace(from);
      if (fresh) plan.order.push_back(from);
      it->second.transpos.push_back({from, to});
    }

    // An old file that is still to be read must not be overwritten before it is: such
    // destinations go through a temporary name, renamed into place at the end.
    int redirections = 0;
    for (const auto& key : plan.order) {
      for (auto& pt : plan.groups[key].transpos) {
        if (pt.target_path != pt.output_path && plan.groups.contains(pt.output_path)) {
          std::string tmp = strfmt::Sprintf("%s%s%d", pt.output_path, kRenameSuffix, ++redirections);
          plan.finals.push_back({tmp, pt.output_path});
          pt.output_path = tmp;
        }
      }
    }
    return plan;
  }

  // Whether step 2 (or a new file's arrival) destroys the old file at `path` before step 3
  // reads it: a directory or a link of the new tree takes its path, or a link or a file
  // of the new tree takes the path of a directory above it.
  bool Endangered(const std::string& path) const {
    if (new_dirs_.contains(path) || new_links_.contains(path)) return true;
    for (size_t i = path.find('/'); i != std::string::npos; i = path.find('/', i + 1)) {
      std::string_view above(path.data(), i);
      if (new_links_.contains(above) || new_files_.contains(above)) return true;
    }
    return false;
  }

  // Moves every old file that transpositions still read out of the way of step 2.
  errors::Result<void> SetAsideEndangeredSources(Plan& plan) {
    for (const auto& key : plan.order) {
      Group& g = plan.groups[key];
      // A group that keeps its file in place has a new file at that path, so nothing
      // of the new tree can stand there or above it.
      bool stays = std::any_of(g.transpos.begin(), g.transpos.end(),
                               [](const PathTranspo& pt) { return pt.output_path == pt.target_path; });
      if (stays || !Endangered(key)) continue;
      auto name = TRY(AsideName(key));
      debug_("setting '%s' aside: the new tree puts something else in its way", key);
      if (auto ok = Move(output_, key, stage_, name); !ok) return ok;
      g.aside = std::move(name);
    }
    return {};
  }

  // A free name at the top of the stage folder for an old file set aside.
  errors::Result<std::string> AsideName(const std::string& path) {
    std::string base = io::BaseName(path);
    for (int tries = 0; tries < 1000; ++tries) {
      std::string name = strfmt::Sprintf("%s%s%d", base, kRenameSuffix, ++asides_);
      auto st = stage_.Lstat(name);
      if (st) continue;
      if (!io::IsNotExist(st.error())) return errors::Fail(st.error());
      return name;
    }
    return errors::Fail(errors::New(strfmt::Sprintf("no free temporary name for %s in the stage folder", path)));
  }

  // New files whose path holds an old directory or link: clear it, so the file can take
  // its place. Everything the old tree listed beneath such a directory is a ghost (the
  // new tree has nothing beneath a file, and the old files still read were set aside);
  // what the old tree did not list (a user's file) stays, and the directory with it,
  // which then fails the commit rather than deleting what is not ours.
  errors::Result<void> ClearPathsOfNewFiles() {
    std::unordered_set<std::string_view> old_dirs, old_links;
    for (const auto& d : target_.dirs) old_dirs.insert(d.path);
    for (const auto& l : target_.symlinks) old_links.insert(l.path);
    std::unordered_set<std::string_view> dirs_to_files;
    for (const auto& f : source_.files) {
      if (old_links.contains(f.path)) {
        auto st = output_.Lstat(f.path);
        if (st && S_ISLNK(st->st_mode)) {
          debug_("link '%s' becomes a file", f.path);
          if (auto ok = output_.Remove(f.path); !ok && !io::IsNotExist(ok.error())) return ok;
        }
      } else if (old_dirs.contains(f.path)) {
        dirs_to_files.insert(f.path);
      }
    }
    if (dirs_to_files.empty()) return {};

    auto beneath = [&](std::string_view p) {
      for (size_t i = p.find('/'); i != std::string_view::npos; i = p.find('/', i + 1)) {
        if (dirs_to_files.contains(p.substr(0, i))) return true;
      }
      return false;
    };
    std::vector<std::string_view> doomed;
    target_.ForEachEntry([&](const tlc::Entry& e) {
      if (beneath(e.GetPath())) doomed.push_back(e.GetPath());
      return tlc::ForEachContinue;
    });
    std::stable_sort(doomed.begin(), doomed.end(),
                     [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    for (std::string_view p : doomed) {
      // A directory that keeps a stranger fails below, at the path the file needs.
      if (auto ok = output_.Remove(p); !ok && !io::IsNotExist(ok.error())) {
        debug_("could not clear '%s': %s", p, ok.error());
      }
    }
    for (std::string_view p : dirs_to_files) {
      auto st = output_.Lstat(p);
      if (!st || !S_ISDIR(st->st_mode)) continue;
      debug_("directory '%s' becomes a file", p);
      if (auto ok = output_.Remove(p); !ok && !io::IsNotExist(ok.error())) return ok;
    }
    return {};
  }

  // ---- step 2 ----
  errors::Result<void> ApplyDirsAndLinks(Plan& plan) {
    TRY(SetAsideEndangeredSources(plan));
    for (const auto& d : source_.dirs) {
      auto st = output_.Lstat(d.path);
      if (st) {
        if (S_ISDIR(st->st_mode)) continue;
        TRY(output_.RemoveAll(d.path));
      } else if (!io::IsNotExist(st.error())) {
        return errors::Fail(st.error());
      }
      TRY(output_.MkdirAll(d.path, 0755));
    }
    for (const auto& l : source_.symlinks) {
      auto st = output_.Lstat(l.path);
      if (st && !S_ISLNK(st->st_mode)) {
        TRY(output_.RemoveAll(l.path));
      }
      auto text = output_.Readlink(l.path);
      if (!text) {
        if (!io::IsNotExist(text.error())) return errors::Fail(text.error());
        debug_("Was missing, linking (%s) => (%s)\n", l.path, l.dest);
        TRY(output_.MkdirParents(l.path, 0755));
        TRY(output_.Symlink(l.path, l.dest));
      } else if (*text != l.dest) {
        TRY(output_.Remove(l.path));
        debug_("Was wrong path, removed and linking (%s) => (%s)\n", l.path, l.dest);
        TRY(output_.Symlink(l.path, l.dest));
      }
    }
    return ClearPathsOfNewFiles();
  }

  // ---- step 3 ----
  errors::Result<void> ApplyTranspositions(const Plan& plan) {
    // Old files that overlays will read stay in place.
    std::unordered_set<std::string_view> overlay_paths;
    for (int64_t i : overlay_files_) {
      if (i >= 0 && i < static_cast<int64_t>(source_.files.size())) {
        overlay_paths.insert(source_.files[static_cast<size_t>(i)].path);
      }
    }

    for (const auto& key : plan.order) {
      const Group& g = plan.groups.at(key);
      const auto& group = g.transpos;
      // An old file set aside is read from the stage.
      const safepath::Root& from = g.aside.empty() ? output_ : stage_;
      const std::string& src = g.aside.empty() ? key : g.aside;
      bool keep = overlay_paths.contains(key);
      if (group.size() == 1) {
        const auto& pt = group.front();
        if (pt.output_path == pt.target_path) continue;
        TRY(keep ? Copy(from, src, output_, pt.output_path, true) : Move(from, src, output_, pt.output_path));
        continue;
      }
      bool stays = std::any_of(group.begin(), group.end(),
                               [](const PathTranspo& pt) { return pt.output_path == pt.target_path; });
      if (stays) {
        for (const auto& pt : group) {
          if (pt.output_path == pt.target_path) continue;
          TRY(Copy(from, src, output_, pt.output_path, true));
        }
        continue;
      }
      for (size_t k = 1; k < group.size(); ++k) {
        TRY(Copy(from, src, output_, group[k].output_path, true));
      }
      TRY(keep ? Copy(from, src, output_, group[0].output_path, true) : Move(from, src, output_, group[0].output_path));
    }

    for (const auto& f : plan.finals) {
      TRY(Move(output_, f.from, output_, f.to));
    }
    return {};
  }

  // ---- step 4 ----
  errors::Result<void> ApplyMoves() {
    for (int64_t i : move_files_) {
      if (i < 0 || i >= static_cast<int64_t>(source_.files.size())) {
        return errors::Fail(errors::New(strfmt::Sprintf("overlaybowl: applyMoves: no such file %d", i)));
      }
      const std::string& p = source_.files[static_cast<size_t>(i)].path;
      debug_("applying move '%s'", p);
      TRY(Move(stage_, p, output_, p));
    }
    return {};
  }

  // ---- step 5 ----
  errors::Result<void> ApplyOverlays() {
    overlay::OverlayPatchContext octx;
    for (int64_t i : overlay_files_) {
      if (i < 0 || i >= static_cast<int64_t>(source_.files.size())) {
        return errors::Fail(errors::New(strfmt::Sprintf("overlaybowl: applyOverlays: no such file %d", i)));
      }
      const std::string& p = source_.files[static_cast<size_t>(i)].path;
      debug_("applying overlay '%s'", p);
      auto staged = TRY(stage_.OpenRead(p));
      auto src = TRY(io::FileSource::Adopt(std::move(staged)));
      // The old file may also be another build's: patched here, it would change there too.
      if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(internal::kCopyBufferSize);
      TRY(internal::Unshare(output_, p, std::span<char>(buf_.get(), internal::kCopyBufferSize)));
      auto out =
          output_.Open(p, O_WRONLY, static_cast<mode_t>(PermOf(source_.files[static_cast<size_t>(i)].mode) | 0644));
      if (!out) return errors::Fail(out.error());
      TRY(octx.Patch(*src, **out), "applying overlay " + p);
      auto pos = TRY((*out)->Seek(0, io::Whence::Current));
      if (auto ok = (*out)->Truncate(pos); !ok) return ok;
      if (auto ok = (*out)->Close(); !ok) return ok;
      (void)src->Close();  // read-only: nothing to lose
    }
    return {};
  }

  // ---- step 6 ----
  errors::Result<void> RemoveGhosts() {
    std::unordered_set<std::string_view> fresh;
    for (const auto& f : source_.files) fresh.insert(f.path);
    for (const auto& s : source_.symlinks) fresh.insert(s.path);
    for (const auto& d : source_.dirs) fresh.insert(d.path);

    std::vector<Ghost> ghosts;
    for (const auto& f : target_.files) {
      if (!fresh.contains(f.path)) ghosts.push_back({GhostKind::File, f.path});
    }
    for (const auto& s : target_.symlinks) {
      if (!fresh.contains(s.path)) ghosts.push_back({GhostKind::Symlink, s.path});
    }
    for (const auto& d : target_.dirs) {
      if (!fresh.contains(d.path)) ghosts.push_back({GhostKind::Dir, d.path});
    }
    debug_("%d total ghosts", ghosts.size());
    // Deepest first, so a directory's contents go before the directory.
    std::stable_sort(ghosts.begin(), ghosts.end(),
                     [](const Ghost& a, const Ghost& b) { return a.path.size() > b.path.size(); });

    for (const auto& g : ghosts) {
      debug_("ghost: %v", g);
      if (auto st = output_.Lstat(g.path); !st) {
        debug_("ghost already gone, bye bye! (%v)", st.error());
        continue;
      }
      auto ok = output_.Remove(g.path);
      if (ok || io::IsNotExist(ok.error())) {
        debug_("ghost removed or already gone '%s'", g.path);
        continue;
      }
      if (g.kind == GhostKind::Dir) {
        debug_("ghost dir left behind '%s'", g.path);
        continue;
      }
      return ok;
    }
    return {};
  }

  // ---- moving and copying beneath the roots ----

  errors::Result<void> Move(const safepath::Root& from, const std::string& src, const safepath::Root& to,
                            const std::string& dst) {
    debug_("mv '%s' '%s'", from.Join(src), to.Join(dst));
    if (auto there = to.Lstat(dst); there && S_ISREG(there->st_mode)) TRY(to.Remove(dst));
    TRY(to.MkdirParents(dst, 0755));
    errors::Result<void> renamed =
        GetSwitches().broken_rename
            ? errors::Result<void>(errors::Fail(errors::New("rename disabled by BOWL_DEBUG_BROKEN_RENAME")))
            : safepath::Rename(from, src, to, dst);
    if (renamed) return {};
    debug_("falling back to copy because of %s", renamed.error());
    if (io::IsNotExist(renamed.error())) debug_("mhh our rename error was that old does not exist");
    TRY(Copy(from, src, to, dst, false));
    return from.Remove(src);
  }

  errors::Result<void> Copy(const safepath::Root& from, const std::string& src, const safepath::Root& to,
                            const std::string& dst, bool mkdirs) {
    debug_("cp '%s' '%s'", from.Join(src), to.Join(dst));
    if (mkdirs) {
      TRY(to.MkdirParents(dst, 0755));
    }
    auto in = TRY(from.OpenRead(src));
    auto st = TRY(in->Stat());
    // A new inode rather than the one there cut and rewritten, which may have other names.
    if (auto ok = to.Remove(dst); !ok && !io::IsNotExist(ok.error())) return ok;
    auto out = TRY(to.Open(dst, O_WRONLY | O_CREAT | O_TRUNC, PermOf(st.st_mode) | 0644));
    if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(internal::kCopyBufferSize);
    TRY(internal::CopyFile(*out, *in, std::span<char>(buf_.get(), internal::kCopyBufferSize)));
    if (auto ok = out->Close(); !ok) return ok;
    return in->Close();
  }

  tlc::Container target_;
  tlc::Container source_;
  std::string output_folder_;
  std::string stage_folder_;
  Debugger debug_;
  safepath::Root output_;
  safepath::Root stage_;
  std::unordered_map<std::string, int64_t> target_files_by_path_;
  // Paths of the new tree, by kind (views into source_).
  std::unordered_set<std::string_view> new_files_, new_dirs_, new_links_;
  int asides_ = 0;
  std::vector<Transposition> transpositions_;
  // Position in transpositions_ of each new file's transposition.
  std::unordered_map<int64_t, size_t> transposition_of_source_;
  std::vector<int64_t> overlay_files_;
  std::vector<int64_t> move_files_;
  internal::DeferredSyncs later_;
  std::unique_ptr<char[]> buf_;
};

}  // namespace

errors::Result<std::unique_ptr<Bowl>> NewOverlayBowl(const tlc::Container* target_container,
                                                     const tlc::Container* source_container,
                                                     const std::string& output_folder, const std::string& stage_folder,
                                                     const io::ProgressConsumer* consumer) {
  if (!target_container) return errors::Fail(errors::New("overlaybowl: TargetContainer must not be nil"));
  tlc::Container target = target_container->Clone();
  if (!source_container) return errors::Fail(errors::New("overlaybowl: SourceContainer must not be nil"));
  if (output_folder.empty()) return errors::Fail(errors::New("overlaybowl: OutputFolder must not be nil"));
  struct stat st {};
  if (::stat(output_folder.c_str(), &st) != 0) {
    return errors::Fail(errors::New("overlaybowl: OutputFolder must exist"));
  }
  if (!S_ISDIR(st.st_mode)) {
    return errors::Fail(errors::New("overlaybowl: OutputFolder must exist and be a directory"));
  }
  if (stage_folder.empty()) return errors::Fail(errors::New("overlaybowl: StageFolder must not be nil"));
  TRY(CheckContainer(target, "target"));
  TRY(CheckContainer(*source_container, "source"));

  TRY(io::MkdirAll(stage_folder, 0755));
  auto out = TRY(safepath::Root::Open(output_folder));
  auto stage = TRY(safepath::Root::Open(stage_folder));
  return std::unique_ptr<Bowl>(std::make_unique<OverlayBowl>(std::move(target), source_container->Clone(),
                                                             output_folder, stage_folder, consumer, std::move(out),
                                                             std::move(stage)));
}

}  // namespace bowl
