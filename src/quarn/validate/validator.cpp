/*
 * Compares a directory with a signature and reports each difference as a wound. Validate checks
 * directories and links on the calling thread, while a worker thread hashes the files; both send
 * wounds over one channel to a consumer thread that guards, writes, heals or prints. Each thread
 * leaves its result in a channel of its own and signals `arrived`, which ends the hand-out of
 * files early. Shutdown has a fixed order: file indices, worker, wounds, then consumer.
 * AssertNoGhosts is separate and compares only the listings.
 */
#include "quarn/validate/validator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <mutex>
#include <optional>
#include <thread>

#include "ctx/channel.h"
#include "quarn/heal/healer.h"
#include "quarn/validate/validating_pool.h"
#include "strfmt/strfmt.h"
#include "velm/io/io.h"
#include "velm/nullpool/nullpool.h"
#include "velm/pools/pools.h"
#include "velm/tlc/walk.h"

namespace pwr {

namespace {

// An empty optional is a clean result.
using MaybeError = std::optional<errors::Error>;
using ResultChannel = ctx::Channel<MaybeError>;

constexpr size_t kCopyBufferSize = 64 * 1024;

// Progress by bytes checked, or by the healer's own measure while healing.
class ProgressTracker {
 public:
  ProgressTracker(const ProgressConsumer* consumer, int64_t total) : consumer_(consumer), total_(total) {}

  // From here on byte counts are still added up, but each report repeats the healer's figure.
  // Validate calls this before it starts its threads.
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
  // Expects mu_ to be held, so reports from the worker and the healer reach the consumer one at a
  // time. A total of 0 gives no byte report, which also avoids a division by zero.
  void ReportLocked() {
    if (healing_) {
      consumer_->Progress(heal_progress_);
    } else if (total_ > 0) {
      consumer_->Progress(static_cast<double>(bytes_done_) / static_cast<double>(total_));
    }
  }

  std::mutex mu_;
  const ProgressConsumer* consumer_;
  const int64_t total_;
  int64_t bytes_done_ = 0;
  double heal_progress_ = 0;
  bool healing_ = false;
};

// lstat; nothing when it succeeded, else errno.
std::optional<int> Lstat(const std::string& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) == 0) return std::nullopt;
  return errno;
}

// The link's text, or errno.
std::expected<std::string, int> ReadLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(errno);
    // readlink cuts a long text off without an error, so a full buffer may mean there is more. A
    // target of 300 bytes fills the first 256, and the second try with 512 gets it whole.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Stands in for a missing consumer, so the code below can call it without null checks. It is
// static because its address is kept for the whole run.
const ProgressConsumer& EmptyConsumer() {
  static const ProgressConsumer empty;
  return empty;
}

}  // namespace

bool IsNotExist(const errors::Error& err) { return velm::IsNotExist(err); }

// Damage is not an error by itself: it goes to the wounds consumer, and whether it makes the
// result fail is up to that consumer. Errors come back for bad options and for failures that stop
// the check. Wounds and WoundsConsumer are replaced on each call, so one ValidatorContext can
// serve only one call at a time.
errors::Result<void> ValidatorContext::Validate(const ctx::Context& c, const std::string& directory,
                                                const SignatureInfo& info) {
  const ProgressConsumer* consumer = Consumer ? Consumer : &EmptyConsumer();
  const tlc::Container& container = info.container;
  // Container paths come from downloaded data: none may point outside the tree.
  if (auto ok = container.ValidatePaths(); !ok) return ok;

  Wounds = std::make_shared<WoundChannel>(kWoundsRoom);
  auto progress = std::make_shared<ProgressTracker>(consumer, container.size);

  // Picks the one consumer. FailFast excludes both paths, and if both paths are set without it,
  // WoundsPath wins and nothing is healed.
  if (FailFast) {
    if (!WoundsPath.empty()) return errors::Fail(errors::New("ValidatorContext: FailFast is not compatible with WoundsPath"));
    if (!HealPath.empty()) return errors::Fail(errors::New("ValidatorContext: FailFast is not compatible with HealPath"));
    WoundsConsumer = std::make_shared<WoundsGuardian>();
  } else if (!WoundsPath.empty()) {
    WoundsConsumer = std::make_shared<WoundsWriter>(WoundsPath);
  } else if (!HealPath.empty()) {
    if (auto ok = velm::MkdirAll(directory, 0755); !ok) return ok;
    auto healer = NewHealer(HealPath, directory);
    if (!healer) return errors::Fail(healer.error());
    ProgressConsumer hc;
    // The callback shares ownership of the tracker, because the healer stays in WoundsConsumer
    // after this function returns.
    hc.on_progress = [progress](double p) { progress->SetHealProgress(p); };
    hc.on_progress_label = [consumer](std::string_view label) { consumer->ProgressLabel(label); };
    hc.on_message = [consumer](std::string_view level, std::string_view text) { consumer->Message(level, text); };
    (*healer)->SetConsumer(std::move(hc));
    progress->SetHealing();
    WoundsConsumer = std::shared_ptr<Healer>(std::move(*healer));
  } else {
    WoundsConsumer = std::make_shared<WoundsPrinter>(consumer);
  }

  auto wounds = Wounds;
  auto wounds_consumer = WoundsConsumer;
  // Room for one result lets each thread deliver and leave without waiting for a reader.
  ResultChannel consumer_result(1);
  ResultChannel worker_result(1);
  // Cancelled by whichever of the two threads delivers a result first, so the offering
  // of files below notices at once.
  auto [arrived, signal_arrived] = ctx::WithCancel(ctx::Context::Background());
  // The stop signal: once given, nobody starts new work or sends file wounds.
  auto [stop, give_stop] = ctx::WithCancel(ctx::Context::Background());

  std::jthread consumer_thread([&, signal = signal_arrived] {
    auto r = wounds_consumer->Do(c, container, *wounds);
    consumer_result.Send(r ? MaybeError{} : MaybeError{r.error()});
    // Comes after the Send, so that the loop it wakes finds the result already in the channel.
    signal();
    // Whatever still arrives is dropped, so no sender waits on a consumer that left.
    while (wounds->Receive()) {
    }
  });
  // Declared after the thread so that it runs first on every way out: closing the
  // channel is what lets the consumer thread end.
  struct CloseOnExit {
    WoundChannel* ch;
    // On the normal path the channel has been closed already, so this is a second Close.
    ~CloseOnExit() { ch->Close(); }
  } close_wounds{wounds.get()};

  // Directories.
  for (size_t i = 0; i < container.dirs.size(); ++i) {
    const std::string path = velm::JoinPath(directory, container.dirs[i].path);
    Wound w{.index = static_cast<int64_t>(i), .start = 0, .end = 0, .kind = WoundKind::DIR};
    struct stat st {};
    if (auto err = Lstat(path, st)) {
      // A missing entry, or a parent that is not a directory, is damage to report. Other errors,
      // such as a denied access, say nothing about the tree's state and end the validation.
      if (*err != ENOENT && *err != ENOTDIR) return errors::Fail(velm::MakeOsError("lstat", path, *err));
      wounds->Send(w);
      continue;
    }
    // Lstat does not follow links, so a link to a directory counts as a wound too.
    if (!S_ISDIR(st.st_mode)) wounds->Send(w);
  }

  // Symbolic links.
  for (size_t i = 0; i < container.symlinks.size(); ++i) {
    const auto& link = container.symlinks[i];
    const std::string path = velm::JoinPath(directory, link.path);
    Wound w{.index = static_cast<int64_t>(i), .start = 0, .end = 0, .kind = WoundKind::SYMLINK};
    struct stat st {};
    // When lstat fails, nothing is decided here; ReadLink below fails as well, and its errno
    // separates a missing link from a real error.
    if (!Lstat(path, st)) {
      if (S_ISDIR(st.st_mode)) {
        consumer->Debug(strfmt::Sprintf("(%s) expected symlink, found dir", link.path));
        wounds->Send(w);
        continue;
      }
      if (!S_ISLNK(st.st_mode)) {
        consumer->Debug(strfmt::Sprintf("(%s) expected symlink, found.. not a symlink (regular file probably)", link.path));
        wounds->Send(w);
        continue;
      }
    }
    auto dest = ReadLink(path);
    if (!dest) {
      if (dest.error() != ENOENT && dest.error() != ENOTDIR) {
        return errors::Fail(velm::MakeOsError("readlink", path, dest.error()));
      }
      consumer->Debug(strfmt::Sprintf("(%s) expected symlink, was missing", link.path));
      wounds->Send(w);
      continue;
    }
    if (*dest != link.dest) {
      consumer->Debug(strfmt::Sprintf("(%s) expected symlink to (%s), found symlink to (%s)", link.path, link.dest, *dest));
      wounds->Send(w);
    }
  }

  // Files: one worker takes indices from an unbuffered channel.
  ctx::Channel<int64_t> indices(0);
  // All shared locals are captured by reference, so this thread has to be joined before they go;
  // `indices` is declared above it for that reason.
  std::jthread worker([&, signal = signal_arrived] {
    MaybeError result;
    auto run = [&]() -> MaybeError {
      auto pool = pools::New(container, directory);
      if (!pool) return pool.error();
      ValidatingPool vpool;
      vpool.Pool = std::make_shared<nullpool::NullPool>(container);
      vpool.Signature = &info;
      vpool.Wounds = wounds.get();
      vpool.WoundsFilter = [](std::shared_ptr<WoundChannel> out) { return AggregateWounds(std::move(out), kMaxWoundSize); };

      auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
      // Sends straight to the channel, past the AggregateWounds filter that vpool uses. Passing
      // `stop` lets a blocked Send give up once the run is being ended.
      auto send_wound = [&](const Wound& w) {
        if (!stop.Done()) wounds->Send(w, stop);
      };
      // Returns an error only for what should end the whole run. A file that is missing, cannot be
      // opened or has the wrong type becomes a wound over its full size, and the worker goes on to
      // the next one.
      auto validate_file = [&](int64_t i) -> MaybeError {
        const auto& f = container.files[static_cast<size_t>(i)];
        const int64_t size = f.size;
        const Wound whole{.index = i, .start = 0, .end = size, .kind = WoundKind::FILE};
        const std::string full = velm::JoinPath(directory, f.path);
        struct stat st {};
        // Checked before opening, since opening a link would read the file it points to and might
        // find matching contents.
        if (!Lstat(full, st) && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) {
          consumer->Debug(strfmt::Sprintf(S_ISDIR(st.st_mode) ? "(%s) expected file but found dir"
                                                              : "(%s) expected file but found symlink",
                                          f.path));
          // A file that is not read still counts in full, so that progress can reach the total.
          progress->AddBytes(size);
          send_wound(whole);
          return {};
        }
        auto reader = (*pool)->GetReader(i);
        if (!reader) {
          consumer->Debug(strfmt::Sprintf("(%s) expected file, got error %+v", f.path, reader.error()));
          progress->AddBytes(size);
          send_wound(whole);
          return {};
        }
        auto writer = vpool.GetWriter(i);
        if (!writer) return writer.error();
        int64_t copied = 0;
        bool stopped = false;
        for (;;) {
          // One block at a time, so a stop is noticed within one block's hashing.
          if (stop.Done()) {
            stopped = true;
            break;
          }
          auto n = (*reader)->Read(std::span<char>(buffer.get(), kCopyBufferSize));
          if (!n) {
            if (errors::Is(n.error(), wire::ErrEOF())) break;
            (void)(*writer)->Close();
            return errors::Wrap(strfmt::Sprintf("reading %s", f.path), n.error());
          }
          auto w = (*writer)->Write(std::string_view(buffer.get(), *n));
          if (!w) {
            (void)(*writer)->Close();
            return w.error();
          }
          copied += static_cast<int64_t>(*w);
          progress->AddBytes(static_cast<int64_t>(*w));
        }
        // With 100 bytes listed and 60 read, progress gets the missing 40 and the wound covers 60
        // to 100. With 130 read, progress is corrected by -30 and the wound covers 100 to 130. A
        // stopped file is left out, because its count says nothing about its length.
        if (copied != size && !stopped) {
          progress->AddBytes(size - copied);
          // A file longer than listed would give start > end; keep the range the right
          // way round so sizes stay positive.
          send_wound(Wound{.index = i, .start = std::min(copied, size), .end = std::max(copied, size),
                           .kind = WoundKind::FILE});
        }
        if (auto ok = (*writer)->Close(); !ok) return ok.error();
        return {};
      };

      MaybeError err;
      // Ends when `indices` is closed, when `stop` is given, or at the first error.
      while (auto i = indices.Receive(stop)) {
        if ((err = validate_file(*i))) break;
      }
      // An error from closing the pool is kept only if there is none from the files, so the first
      // cause is not hidden.
      if (auto ok = (*pool)->Close(); !ok && !err) err = ok.error();
      return err;
    };
    result = run();
    worker_result.Send(result);
    signal();
  });

  MaybeError remembered;
  for (size_t i = 0; i < container.files.size(); ++i) {
    // With no buffer in the channel, Send waits until the worker takes the index. It fails once
    // `arrived` is cancelled, meaning that one of the threads has delivered its result.
    if (indices.Send(static_cast<int64_t>(i), arrived)) continue;
    // A result came in early: an error, or a consumer that ended with the context.
    if (auto r = worker_result.TryReceive()) {
      remembered = *r;
      // Puts an empty result in place of the one taken; the Receive after the loop would otherwise
      // wait for a result that never comes.
      worker_result.Send(MaybeError{});
    } else if (auto r2 = consumer_result.TryReceive()) {
      remembered = *r2;
      consumer_result.Send(MaybeError{});
    }
    // Needed above all when the consumer ended first: the worker is then still running, and this
    // makes it leave its current file and its waits.
    give_stop();
    break;
  }

  // Closing the indices lets the worker run out of work. The wounds channel may be closed only
  // after the worker's result is in, as the worker still sends on it; that Close in turn lets the
  // consumer finish the wounds already sent and return.
  indices.Close();
  MaybeError worker_err = worker_result.Receive().value_or(MaybeError{});
  wounds->Close();
  MaybeError consumer_err = consumer_result.Receive().value_or(MaybeError{});
  worker.join();
  consumer_thread.join();
  give_stop();
  signal_arrived();

  // The result that stopped the run comes first, since later errors may be mere consequences of
  // it. After that the worker's error goes before the consumer's.
  if (remembered) return errors::Fail(*remembered);
  if (worker_err) return errors::Fail(*worker_err);
  if (consumer_err) return errors::Fail(*consumer_err);
  return {};
}

// Uses only the container of `info`, not its hashes, so it finds differences in the listing and
// not changed contents. A failed walk is returned before anything is compared.
errors::Result<void> AssertNoGhosts(const std::string& directory, const SignatureInfo& info) {
  auto found = tlc::WalkAny(directory, tlc::WalkOpts{});
  if (!found) return errors::Fail(found.error());
  return info.container.EnsureEqual(*found);
}

}  // namespace pwr
