/*
 * Consumes damage records from a channel and turns them into an error, a file or debug lines. The
 * three Do loops receive until the channel gives nothing more, skip healthy wounds, and update the
 * atomic totals before acting on a damaged one. Aggregation sits in front of them: AggregateWounds
 * runs an Aggregator on its own thread, reading one channel and sending merged wounds to the next,
 * which it closes at the end.
 */
#include "engine/quarn/wounds/wounds.h"

#include <fcntl.h>

#include "base/io/io.h"
#include "base/strfmt/strfmt.h"
#include "engine/quarn/pwr/layout.h"
#include "engine/quarn/wire/wire.h"

namespace wounds {

namespace {

template <class T>
const T* At(const std::vector<T>& v, int64_t i) {
  // The sign test comes first because the cast would turn a negative index into a huge unsigned
  // one. With 3 entries, index 3 gives null.
  if (i < 0 || static_cast<uint64_t>(i) >= v.size()) return nullptr;
  return &v[static_cast<size_t>(i)];
}

std::string MissingEntry(int64_t index) { return strfmt::Sprintf("<no entry %d>", index); }

}  // namespace

std::string PrettyString(const pwr::Wound& w, const tlc::Container& container) {
  switch (w.kind) {
    case pwr::WoundKind::FILE: {
      const auto* f = At(container.files, w.index);
      return strfmt::Sprintf("~%s wound %s into %s", tlc::HumanSize(WoundSize(w)), tlc::HumanSize(w.start),
                             f ? f->path : MissingEntry(w.index));
    }
    case pwr::WoundKind::SYMLINK: {
      const auto* s = At(container.symlinks, w.index);
      if (!s) return strfmt::Sprintf("symlink wound (%s should point to %s)", MissingEntry(w.index), "?");
      return strfmt::Sprintf("symlink wound (%s should point to %s)", s->path, s->dest);
    }
    case pwr::WoundKind::DIR: {
      const auto* d = At(container.dirs, w.index);
      return strfmt::Sprintf("directory wound (%s should exist)", d ? d->path : MissingEntry(w.index));
    }
    // A healthy CLOSED_FILE wound also lands here, since the consumers drop those before
    // formatting.
    default:
      return strfmt::Sprintf("unknown wound (%d)", static_cast<int32_t>(w.kind));
  }
}

errors::Error MakeErrHasWound(const pwr::Wound& w, const tlc::Container& container) {
  // The container is copied so that the error can outlive the caller's reference.
  return errors::Typed(ErrHasWound{w, std::make_shared<const tlc::Container>(container)}, PrettyString(w, container));
}

errors::Result<void> WoundsGuardian::Do(const ctx::Context& c, const tlc::Container& container, WoundChannel& wounds) {
  for (;;) {
    auto w = wounds.Receive(c);
    if (!w) return {};
    if (WoundHealthy(*w)) continue;
    // Recorded before failing, so HasWounds and TotalCorrupted include the wound that stopped the
    // run.
    has_wounds_ = true;
    total_corrupted_ += WoundSize(*w);
    return errors::Fail(MakeErrHasWound(*w, container));
  }
}

errors::Result<void> WoundsWriter::Do(const ctx::Context& c, const tlc::Container& container, WoundChannel& wounds) {
  std::unique_ptr<io::File> file;
  std::unique_ptr<wire::WriteContext> wctx;
  // The close result is dropped so that the caller sees the write error that came first.
  auto fail = [&](const errors::Error& e) -> errors::Result<void> {
    if (file) (void)file->Close();
    return errors::Fail(e);
  };
  for (;;) {
    auto w = wounds.Receive(c);
    if (!w) break;
    if (WoundHealthy(*w)) continue;
    has_wounds_ = true;
    total_corrupted_ += WoundSize(*w);
    // Prelude and container are written once, ahead of the first wound; a run without damage
    // leaves the path untouched.
    if (!file) {
      auto f = TRY(io::File::Open(wounds_path, O_RDWR | O_CREAT | O_TRUNC, 0666), "creating wounds file");
      file = std::move(f);
      wctx = std::make_unique<wire::WriteContext>(file.get());
      if (auto ok = pwr::WriteWoundsPrelude(*wctx); !ok) return fail(errors::Wrap("writing wounds header", ok.error()));
      if (auto ok = wctx->WriteMessage(container); !ok) {
        return fail(errors::Wrap("writing wounds container", ok.error()));
      }
    }
    if (auto ok = wctx->WriteMessage(*w); !ok) return fail(errors::Wrap("writing wound", ok.error()));
  }
  if (file) {
    // A failed close is an error too, as buffered data may be reported lost only then.
    TRY(file->Close(), "closing wounds file");
  }
  return {};
}

errors::Result<void> WoundsPrinter::Do(const ctx::Context& c, const tlc::Container& container, WoundChannel& wounds) {
  if (!consumer) return errors::Fail(errors::New("Missing Consumer in WoundsPrinter"));
  for (;;) {
    auto w = wounds.Receive(c);
    if (!w) return {};
    if (WoundHealthy(*w)) continue;
    total_corrupted_ += WoundSize(*w);
    has_wounds_ = true;
    consumer->Debug(PrettyString(*w, container));
  }
}

WoundsPipe::~WoundsPipe() {
  // The thread ends once its input is closed and drained; never leave it waiting.
  if (input) input->Close();
}

void Aggregator::Add(const pwr::Wound& w) {
  if (w.kind != pwr::WoundKind::FILE) {
    // Releasing the held run first keeps the output in input order.
    Flush();
    emit_(w);
    return;
  }
  if (pending_ && pending_->end <= w.start && pending_->start <= w.start) {
    pending_->end = w.end;
    // With max_size 128 KiB, 0-64 KiB is held, then 64-128 KiB extends it to the limit and it
    // leaves at once.
    if (WoundSize(*pending_) >= max_size_) Flush();
    return;
  }
  Flush();
  pending_ = w;
}

void Aggregator::Flush() {
  if (!pending_) return;
  pwr::Wound w = *pending_;
  // Cleared before emitting, so the run is no longer held when emit_ is called.
  pending_.reset();
  emit_(w);
}

WoundsPipe AggregateWounds(std::shared_ptr<WoundChannel> out, int64_t max_size) {
  WoundsPipe pipe;
  pipe.input = std::make_shared<WoundChannel>(kAggregatorInputRoom);
  // The thread holds its own references to both channels, so they stay alive when the pipe is
  // moved.
  pipe.thread = std::jthread([in = pipe.input, out = std::move(out), max_size] {
    Aggregator agg(max_size, [&out](const pwr::Wound& w) { out->Send(w); });
    while (auto w = in->Receive()) agg.Add(*w);
    // The last run is still held when the input ends, and must go out before the output closes.
    agg.Flush();
    out->Close();
  });
  return pipe;
}

}  // namespace wounds
