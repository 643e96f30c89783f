// Wounds: damaged parts of a tree found by validation, the consumers that act on them
// (fail, write a wounds file, print) and the per-file aggregation of damaged blocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "ctx/channel.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "quarn/pwr/messages.h"
#include "quarn/pwr/progress.h"
#include "velm/tlc/tlc.h"

namespace pwr {

using WoundChannel = ctx::Channel<Wound>;

// end - start.
inline int64_t WoundSize(const Wound& w) { return w.end - w.start; }
// A CLOSED_FILE wound marks a block that was found intact.
inline bool WoundHealthy(const Wound& w) { return w.kind == WoundKind::CLOSED_FILE; }

// One line for a person: "~64.00 KiB wound 192.00 KiB into data/big.bin".
std::string PrettyString(const Wound& w, const tlc::Container& container);

// The error a guardian stops at: its text is the wound's PrettyString, and the wound
// and its container are found with errors::As<ErrHasWound>.
struct ErrHasWound {
  Wound wound;
  std::shared_ptr<const tlc::Container> container;
};
errors::Error MakeErrHasWound(const Wound& w, const tlc::Container& container);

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
  explicit WoundsWriter(std::string wounds_path) : WoundsPath(std::move(wounds_path)) {}
  errors::Result<void> Do(const ctx::Context& c, const tlc::Container& container, WoundChannel& wounds) override;
  bool HasWounds() const override { return has_wounds_; }
  int64_t TotalCorrupted() const override { return total_corrupted_; }

  std::string WoundsPath;

 private:
  std::atomic<int64_t> total_corrupted_{0};
  std::atomic<bool> has_wounds_{false};
};

// Sends each damaged wound's PrettyString to the consumer as a debug message.
class WoundsPrinter final : public WoundsConsumer {
 public:
  explicit WoundsPrinter(const ProgressConsumer* consumer) : Consumer(consumer) {}
  errors::Result<void> Do(const ctx::Context& c, const tlc::Container& container, WoundChannel& wounds) override;
  bool HasWounds() const override { return has_wounds_; }
  int64_t TotalCorrupted() const override { return total_corrupted_; }

  const ProgressConsumer* Consumer;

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

// Turns the channel wounds should end up in into the channel they are sent to.
using WoundsFilterFunc = std::function<WoundsPipe(std::shared_ptr<WoundChannel> out)>;

// Merges runs of adjacent FILE wounds (as one file's blocks arrive in order) into single
// wounds of up to about max_size bytes; every other wound passes through in order. The
// output is closed once the input is closed and drained.
WoundsPipe AggregateWounds(std::shared_ptr<WoundChannel> out, int64_t max_size);

// The input channel's room: the block checker hands wounds over without waiting for
// the aggregator to take each one.
inline constexpr size_t kAggregatorInputRoom = 64;

}  // namespace pwr
