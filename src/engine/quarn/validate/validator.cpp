#include "engine/quarn/validate/validator.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "base/ctx/channel.h"
#include "base/io/io.h"
#include "base/safepath/safepath.h"
#include "base/strfmt/strfmt.h"
#include "engine/quarn/heal/healer.h"
#include "engine/quarn/validate/validating_pool.h"
#include "engine/quarn/wsync/wsync.h"
#include "engine/velm/pools/pools.h"
#include "engine/velm/tlc/walk.h"

namespace validate {

namespace {

// An empty optional is a clean result.
using MaybeError = std::optional<errors::Error>;

// One read hands this many blocks to the hasher: fewer system calls than block-sized
// reads, and still a small fixed buffer.
constexpr size_t kReadSize = 16 * static_cast<size_t>(wsync::kBlockSize);

// Progress by bytes checked, or by the healer's own measure while healing; always
// within [0, 1], even when files are longer than listed.
class ProgressTracker {
 public:
  ProgressTracker(const io::ProgressConsumer* consumer, int64_t total) : consumer_(consumer), total_(total) {}

  void SetHealing() {
    std::lock_guard lk(mu_);
    healing_ = true;
  }
  void AddBytes(int64_t delta) {
    std::lock_guard lk(mu_);
    bytes_done_ += delta;
    ReportLocked();
  }
  void SetHealProgress(double p) {
    std::lock_guard lk(mu_);
    heal_progress_ = p;
    ReportLocked();
  }

 private:
  void ReportLocked() {
    if (healing_) {
      consumer_->Progress(std::clamp(heal_progress_, 0.0, 1.0));
    } else if (total_ > 0) {
      consumer_->Progress(std::clamp(static_cast<double>(bytes_done_) / static_cast<double>(total_), 0.0, 1.0));
    }
  }

  std::mutex mu_;
  const io::ProgressConsumer* consumer_;
  const int64_t total_;
  int64_t bytes_done_ = 0;
  double heal_progress_ = 0;
  bool healing_ = false;
};

const io::ProgressConsumer& EmptyConsumer() {
  static const io::ProgressConsumer empty;
  return empty;
}

// Whether a lookup beneath the root found nothing there: a missing entry, a parent that
// is not a directory, or a parent that is a link (the signature lists no such path).
bool Absent(const errors::Error& e) {
  if (errors::As<safepath::UnsafePath>(e)) return true;
  const auto* os = errors::As<io::OsError>(e);
  return io::IsNotExist(e) || (os && (os->code == ENOENT || os->code == ENOTDIR));
}

// The tree's entries looked up beneath its root, never through a link in a parent
// directory. Without a directory at the root every entry is absent.
class TreeView {
 public:
  static errors::Result<TreeView> Open(const std::string& dir) {
    TreeView v;
    auto root = safepath::Root::Open(dir);
    if (root) {
      v.root_.emplace(std::move(*root));
    } else if (!Absent(root.error())) {
      return errors::Fail(root.error());
    }
    return v;
  }

  // The entry's status without following it; nothing when absent.
  errors::Result<std::optional<struct stat>> Lstat(std::string_view rel) const {
    if (!root_) return std::optional<struct stat>{};
    auto st = root_->Lstat(rel);
    if (st) return std::optional<struct stat>{*st};
    if (Absent(st.error())) return std::optional<struct stat>{};
    return errors::Fail(st.error());
  }

  // A link's text; nothing when absent.
  errors::Result<std::optional<std::string>> Readlink(std::string_view rel) const {
    if (!root_) return std::optional<std::string>{};
    auto text = root_->Readlink(rel);
    if (text) return std::optional<std::string>{std::move(*text)};
    if (Absent(text.error())) return std::optional<std::string>{};
    return errors::Fail(text.error());
  }

 private:
  std::optional<safepath::Root> root_;
};

// The first error of the file worker and the wounds consumer, whichever came first.
class FirstError {
 public:
  void Offer(const errors::Error& e) {
    std::lock_guard lk(mu_);
    if (!err_) err_ = e;
  }
  MaybeError Get() const {
    std::lock_guard lk(mu_);
    return err_;
  }

 private:
  mutable std::mutex mu_;
  MaybeError err_;
};

// One file's wounds on their way to the consumer. Damaged blocks merge by the
// aggregator's rule; a run of intact blocks travels as one intact wound, since
// consumers only look at where an intact run ends. So an intact file costs one
// hand-off and a damaged one a hand-off per merged run, not one per block, while the
// order of the file's wounds is kept.
class FileWounds {
 public:
  FileWounds(wounds::WoundChannel& out, const ctx::Context& stop)
      : out_(out), stop_(stop), agg_(kMaxWoundSize, [this](const pwr::Wound& w) { Pass(w); }) {}

  // A block's wound, in block order.
  void Add(const pwr::Wound& w) { agg_.Add(w); }
  // A wound that bypasses merging; intact blocks before it are handed over first.
  void Direct(const pwr::Wound& w) {
    FlushIntact();
    Send(w);
  }
  void Finish() {
    agg_.Flush();
    FlushIntact();
  }

 private:
  void Pass(const pwr::Wound& w) {
    if (wounds::WoundHealthy(w)) {
      if (intact_ && intact_->end == w.start) {
        intact_->end = w.end;
      } else {
        FlushIntact();
        intact_ = w;
      }
      return;
    }
    FlushIntact();
    Send(w);
  }
  void FlushIntact() {
    if (!intact_) return;
    pwr::Wound w = *intact_;
    intact_.reset();
    Send(w);
  }
  // Once the stop is given nobody waits for wounds any more.
  void Send(const pwr::Wound& w) {
    if (!stop_.Done()) out_.Send(w, stop_);
  }

  wounds::WoundChannel& out_;
  const ctx::Context& stop_;
  wounds::Aggregator agg_;
  std::optional<pwr::Wound> intact_;
};

// The state of one Validate call shared by its threads.
struct Run {
  const std::string& directory;
  const SignatureInfo& info;
  const tlc::Container& container;
  const io::ProgressConsumer* consumer;
  ProgressTracker& progress;
  wounds::WoundChannel& wounds;
  const TreeView& tree;
  // Given when the consumer or the worker ended early, or when the caller's context
  // ended: nobody starts new work or sends wounds after it.
  const ctx::Context& stop;
  FileFeed* feed;

  void Send(const pwr::Wound& w) const {
    if (!stop.Done()) wounds.Send(w, stop);
  }

  errors::Result<void> CheckDirs() const;
  errors::Result<void> CheckSymlinks() const;
  MaybeError CheckFiles() const;
  MaybeError CheckFile(int64_t i, pools::Pool& pool, BlockValidator& blocks, std::span<char> buffer) const;
};

errors::Result<void> Run::CheckDirs() const {
  for (size_t i = 0; i < container.dirs.size() && !stop.Done(); ++i) {
    auto st = TRY(tree.Lstat(container.dirs[i].path));
    if (!st || !S_ISDIR(st->st_mode)) {
      Send(pwr::Wound{.index = static_cast<int64_t>(i), .start = 0, .end = 0, .kind = pwr::WoundKind::DIR});
    }
  }
  return {};
}

errors::Result<void> Run::CheckSymlinks() const {
  for (size_t i = 0; i < container.symlinks.size() && !stop.Done(); ++i) {
    const auto& link = container.symlinks[i];
    const pwr::Wound w{.index = static_cast<int64_t>(i), .start = 0, .end = 0, .kind = pwr::WoundKind::SYMLINK};
    auto st = TRY(tree.Lstat(link.path));
    if (st && S_ISDIR(st->st_mode)) {
      consumer->Debug(strfmt::Sprintf("(%s) expected symlink, found dir", link.path));
      Send(w);
      continue;
    }
    if (st && !S_ISLNK(st->st_mode)) {
      consumer->Debug(
          strfmt::Sprintf("(%s) expected symlink, found.. not a symlink (regular file probably)", link.path));
      Send(w);
      continue;
    }
    auto dest = tree.Readlink(link.path);
    if (!dest) return errors::Fail(dest.error());
    if (!*dest) {
      consumer->Debug(strfmt::Sprintf("(%s) expected symlink, was missing", link.path));
      Send(w);
      continue;
    }
    if (**dest != link.dest) {
      consumer->Debug(
          strfmt::Sprintf("(%s) expected symlink to (%s), found symlink to (%s)", link.path, link.dest, **dest));
      Send(w);
    }
  }
  return {};
}

MaybeError Run::CheckFiles() const {
  auto pool = pools::New(container, directory);
  if (!pool) return pool.error();
  MaybeError err;
  auto hash_info = ComputeHashInfo(info);
  if (!hash_info) {
    err = hash_info.error();
  } else {
    auto blocks = NewBlockValidator(std::make_shared<const HashInfo>(std::move(*hash_info)));
    auto buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
    const int64_t n = static_cast<int64_t>(container.files.size());
    int64_t next = 0;
    // A feed's indices come from the writer: each is checked once, and one outside the
    // container is the writer's bug, not damage.
    std::vector<bool> seen(feed ? container.files.size() : 0, false);
    while (!stop.Done()) {
      std::optional<int64_t> i;
      if (!feed) {
        if (next < n) i = next++;
      } else if ((i = feed->Next(stop)) && (*i < 0 || *i >= n || seen[static_cast<size_t>(*i)])) {
        err = errors::New(strfmt::Sprintf("file %d fed to the validator twice or out of range", *i));
        break;
      } else if (i) {
        seen[static_cast<size_t>(*i)] = true;
      }
      if (!i) break;
      if ((err = CheckFile(*i, **pool, *blocks, std::span<char>(buffer.get(), kReadSize)))) break;
    }
    if (!err && feed && !stop.Done() && std::find(seen.begin(), seen.end(), false) != seen.end()) {
      err = errors::New("the validator's feed closed before every file was given");
    }
  }
  if (auto ok = (*pool)->Close(); !ok && !err) err = ok.error();
  return err;
}

MaybeError Run::CheckFile(int64_t i, pools::Pool& pool, BlockValidator& blocks, std::span<char> buffer) const {
  const auto& f = container.files[static_cast<size_t>(i)];
  const int64_t size = f.size;
  const pwr::Wound whole{.index = i, .start = 0, .end = size, .kind = pwr::WoundKind::FILE};

  auto st = tree.Lstat(f.path);
  if (st && *st && (S_ISDIR((*st)->st_mode) || S_ISLNK((*st)->st_mode))) {
    consumer->Debug(strfmt::Sprintf(
        S_ISDIR((*st)->st_mode) ? "(%s) expected file but found dir" : "(%s) expected file but found symlink", f.path));
    progress.AddBytes(size);
    Send(whole);
    return {};
  }
  auto reader = pool.GetReader(i);
  if (!reader) {
    consumer->Debug(strfmt::Sprintf("(%s) expected file, got error %+v", f.path, reader.error()));
    progress.AddBytes(size);
    Send(whole);
    return {};
  }

  FileWounds out(wounds, stop);
  int64_t copied = 0;
  int64_t block = 0;
  // Blocks are read a batch at a time and hashed one by one; the stop is looked at
  // before every block, so neither a cancel nor a fail-fast waits for a file's end.
  for (bool eof = false; !eof;) {
    size_t filled = 0;
    while (filled < buffer.size()) {
      auto n = (*reader)->Read(buffer.subspan(filled));
      if (!n) {
        if (errors::Is(n.error(), io::ErrEOF())) {
          eof = true;
          break;
        }
        return errors::Wrap(strfmt::Sprintf("reading %s", f.path), n.error());
      }
      filled += *n;
    }
    for (size_t at = 0; at < filled; at += static_cast<size_t>(wsync::kBlockSize)) {
      if (stop.Done()) return {};
      const size_t len = std::min(filled - at, static_cast<size_t>(wsync::kBlockSize));
      auto w = blocks.ValidateAsWound(i, block++, std::string_view(buffer.data() + at, len));
      if (!w) return w.error();
      out.Add(*w);
    }
    copied += static_cast<int64_t>(filled);
    progress.AddBytes(static_cast<int64_t>(filled));
  }
  if (copied != size) {
    progress.AddBytes(size - copied);
    // A file longer than listed would give start > end; keep the range the right way
    // round so sizes stay positive.
    out.Direct(pwr::Wound{
        .index = i, .start = std::min(copied, size), .end = std::max(copied, size), .kind = pwr::WoundKind::FILE});
  }
  out.Finish();
  return {};
}

}  // namespace

bool IsNotExist(const errors::Error& err) { return io::IsNotExist(err); }

void FileFeed::Push(int64_t index) {
  {
    std::lock_guard lk(mu_);
    ready_.push_back(index);
  }
  cv_.notify_one();
}

void FileFeed::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<int64_t> FileFeed::Next(const ctx::Context& stop) {
  const uint64_t wake = stop.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::optional<int64_t> out;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !ready_.empty() || closed_ || stop.Done(); });
    if (!ready_.empty() && !stop.Done()) {
      out = ready_.front();
      ready_.pop_front();
    }
  }
  stop.RemoveOnDone(wake);
  return out;
}

errors::Result<void> ValidatorContext::Validate(const ctx::Context& c, const std::string& directory,
                                                const SignatureInfo& info) {
  const io::ProgressConsumer* progress_consumer = consumer ? consumer : &EmptyConsumer();
  const tlc::Container& container = info.container;
  // Container paths come from downloaded data: none may point outside the tree.
  TRY(container.ValidatePaths());

  wounds = std::make_shared<wounds::WoundChannel>(kWoundsRoom);
  auto progress = std::make_shared<ProgressTracker>(progress_consumer, container.size);

  if (wounds_consumer) {
    if (fail_fast || !wounds_path.empty() || !heal_path.empty()) {
      return errors::Fail(errors::New(
          "ValidatorContext: a given WoundsConsumer is not compatible with FailFast, WoundsPath or HealPath"));
    }
  } else if (fail_fast) {
    if (!wounds_path.empty()) {
      return errors::Fail(errors::New("ValidatorContext: FailFast is not compatible with WoundsPath"));
    }
    if (!heal_path.empty()) {
      return errors::Fail(errors::New("ValidatorContext: FailFast is not compatible with HealPath"));
    }
    wounds_consumer = std::make_shared<wounds::WoundsGuardian>();
  } else if (!wounds_path.empty()) {
    wounds_consumer = std::make_shared<wounds::WoundsWriter>(wounds_path);
  } else if (!heal_path.empty()) {
    TRY(io::MkdirAll(directory, 0755));
    auto healer = TRY(heal::NewHealer(heal_path, directory));
    io::ProgressConsumer hc;
    hc.on_progress = [progress](double p) { progress->SetHealProgress(p); };
    hc.on_progress_label = [progress_consumer](std::string_view label) { progress_consumer->ProgressLabel(label); };
    hc.on_message = [progress_consumer](std::string_view level, std::string_view text) {
      progress_consumer->Message(level, text);
    };
    healer->SetConsumer(std::move(hc));
    progress->SetHealing();
    wounds_consumer = std::shared_ptr<heal::Healer>(std::move(healer));
  } else {
    wounds_consumer = std::make_shared<wounds::WoundsPrinter>(progress_consumer);
  }

  auto tree = TreeView::Open(directory);
  if (!tree) return errors::Fail(tree.error());

  auto channel = wounds;
  auto sink = wounds_consumer;
  FirstError first;
  auto [stop, give_stop] = ctx::WithCancel(c);

  std::jthread consumer_thread([&, give_stop = give_stop] {
    auto r = sink->Do(c, container, *channel);
    if (!r) first.Offer(r.error());
    // Returning before the channel closed means an error or the caller's cancel: either way
    // the rest of the work is wasted.
    give_stop();
    // Whatever still arrives is dropped, so no sender waits on a consumer that left.
    while (channel->Receive()) {
    }
  });
  // Declared after the thread so that it runs first on every way out: closing the
  // channel is what lets the consumer thread end.
  struct CloseOnExit {
    wounds::WoundChannel* ch;
    ~CloseOnExit() { ch->Close(); }
  } close_wounds{channel.get()};

  const Run run{.directory = directory,
                .info = info,
                .container = container,
                .consumer = progress_consumer,
                .progress = *progress,
                .wounds = *channel,
                .tree = *tree,
                .stop = stop,
                .feed = feed};
  TRY(run.CheckDirs());
  TRY(run.CheckSymlinks());
  {
    std::jthread worker([&, give_stop = give_stop] {
      if (auto err = run.CheckFiles()) {
        first.Offer(*err);
        give_stop();
      }
    });
  }
  channel->Close();
  consumer_thread.join();
  give_stop();

  if (auto err = first.Get()) return errors::Fail(*err);
  if (auto err = c.Err()) return errors::Fail(*err);
  return {};
}

errors::Result<void> AssertNoGhosts(const std::string& directory, const SignatureInfo& info) {
  auto found = TRY(tlc::WalkAny(directory, tlc::WalkOpts{}));
  return info.container.EnsureEqual(found);
}

}  // namespace validate
