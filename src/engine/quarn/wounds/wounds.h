// Wounds: damaged parts of a tree found by validation, the consumers that act on them
// (fail, write a wounds file, print) and the per-file aggregation of damaged blocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/ctx/channel.h"
#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/io/progress.h"
#include "engine/quarn/pwr/messages.h"
#include "engine/velm/tlc/tlc.h"

namespace wounds {

using WoundChannel = ctx::Channel<pwr::Wound>;

// end - start.
inline int64_t WoundSize(const pwr::Wound& w) { return w.end - w.start; }
// A CLOSED_FILE wound marks a block that was found intact.
inline bool WoundHealthy(const pwr::Wound& w) { return w.kind == pwr::WoundKind::CLOSED_FILE; }

// One line for a person: "~64.00 KiB wound 192.00 KiB into data/big.bin".
std::string PrettyString(const pwr::Wound& w, const tlc::Container& container);

// The error a guardian stops at: its text is the wound's PrettyString, and the wound
// and its container are found with errors::As<ErrHasWound>.
struct ErrHasWound {
  pwr::Wound wound;
  std::shared_ptr<const tlc::Container> container;
};
errors::Error MakeErrHasWound(const pwr::Wound& w, const tlc::Container& container);

class WoundsConsumer {
 public:
  virtual ~WoundsConsumer() = default;
  // Takes wounds until the channel closes or `c` ends (which is not an error).
  virtual errors::Result<void> Do(const ctx::Context& c, const tlc::Container& container, WoundChannel& wounds) = 0;
  virtual bool HasWounds() const = 0;
  // The sizes of every damaged wound seen, summed.
  virtual int64_t TotalCorrupted() const = 0;
};

// Fails at the first damaged wound.
class WoundsGuardian final : public WoundsConsumer {
 public:
  errors::Result<void> Do(const ctx::Context& c, const tlc::Container& container, WoundChannel& wounds) override;
  bool HasWounds() const override { return has_wounds_; }
  int64_t TotalCorrupted() const override { return total_corrupted_; }

 private:
  std::atomic<int64_t> total_corrupted_{0};
  std::atomic<bool> has_wounds_{false};
};

// Writes damaged wounds to a wounds file, created at the first one only.
class WoundsWriter final : public WoundsConsumer {
 public:
  explicit WoundsWriter(std::string wounds_path) : wounds_path(std::move(wounds_path)) {}
  errors::Result<void> Do(const ctx::Context& c, const tlc::Container& container, WoundChannel& wounds) override;
  bool HasWounds() const override { return has_wounds_; }
  int64_t TotalCorrupted() const override { return total_corrupted_; }

  std::string wounds_path;

 private:
  std::atomic<int64_t> total_corrupted_{0};
  std::atomic<bool> has_wounds_{false};
};

// Sends each damaged wound's PrettyString to the consumer as a debug message.
class WoundsPrinter final : public WoundsConsumer {
 public:
  explicit WoundsPrinter(const io::ProgressConsumer* consumer) : consumer(consumer) {}
  errors::Result<void> Do(const ctx::Context& c, const tlc::Container& container, WoundChannel& wounds) override;
  bool HasWounds() const override { return has_wounds_; }
  int64_t TotalCorrupted() const override { return total_corrupted_; }

  const io::ProgressConsumer* consumer;

 private:
  std::atomic<int64_t> total_corrupted_{0};
  std::atomic<bool> has_wounds_{false};
};

// The input end of a wounds filter and the thread that drains it into the output.
// The owner closes `input` when done; destruction then waits for the thread.
struct WoundsPipe {
  std::shared_ptr<WoundChannel> input;
  std::jthread thread;

  WoundsPipe() = default;
  WoundsPipe(WoundsPipe&&) = default;
  WoundsPipe& operator=(WoundsPipe&&) = default;
  ~WoundsPipe();
};

// The merging rule of AggregateWounds without a thread: wounds go in one at a time and
// come out through `emit`, in order. Runs of adjacent FILE wounds (as one file's blocks
// arrive in order) are held and merged up to about max_size bytes; any other wound first
// releases what is held, then passes.
class Aggregator {
 public:
  using Emit = std::function<void(const pwr::Wound&)>;
  Aggregator(int64_t max_size, Emit emit) : max_size_(max_size), emit_(std::move(emit)) {}
  void Add(const pwr::Wound& w);
  // Releases the held run, if any.
  void Flush();

 private:
  int64_t max_size_;
  Emit emit_;
  std::optional<pwr::Wound> pending_;
};

// Turns the channel wounds should end up in into the channel they are sent to.
using WoundsFilterFunc = std::function<WoundsPipe(std::shared_ptr<WoundChannel> out)>;

// Merges runs of adjacent FILE wounds (as one file's blocks arrive in order) into single
// wounds of up to about max_size bytes; every other wound passes through in order. The
// output is closed once the input is closed and drained.
WoundsPipe AggregateWounds(std::shared_ptr<WoundChannel> out, int64_t max_size);

// The input channel's room: the block checker hands wounds over without waiting for
// the aggregator to take each one.
inline constexpr size_t kAggregatorInputRoom = 64;

}  // namespace wounds
