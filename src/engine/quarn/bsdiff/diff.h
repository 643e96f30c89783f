// Producing bsdiff series: the controls that turn one file into another, for the
// patch writer. Everything is held in memory (old, new and a 4-byte suffix-array entry
// per old byte), so inputs are capped.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/errors/errors.h"
#include "engine/quarn/pwr/bsdiff_messages.h"
#include "engine/quarn/wire/wire.h"

namespace bsdiff {

struct DiffOptions {
  // Largest old or new input accepted, in bytes. Memory use is about
  // 5 × old + new; the suffix array limits old to below 2 GiB in any case.
  int64_t max_input_size = int64_t{1} << 30;
  // Most add plus copy bytes one Control carries; longer stretches are split over
  // several controls so that no frame approaches the reader's frame limit.
  int64_t max_control_bytes = int64_t{1} << 20;
};

using ControlSink = std::function<errors::Result<void>(const pwr::BsdiffControl&)>;

// Calls `emit` with the controls that rebuild `new_data` from `old_data` (eof false),
// then once with a Control whose eof is set. The Control passed is reused between
// calls. An error of `emit` stops the diff and is returned.
errors::Result<void> Diff(std::string_view old_data, std::string_view new_data, const ControlSink& emit,
                          const DiffOptions& opts = {});

// Writes a whole bsdiff series after its SyncHeader: the BsdiffHeader naming
// `target_index`, the controls with the eof control, and the closing SyncOp.
errors::Result<void> WriteSeries(wire::WriteContext& wctx, int64_t target_index, std::string_view old_data,
                                 std::string_view new_data, const DiffOptions& opts = {});

}  // namespace bsdiff
