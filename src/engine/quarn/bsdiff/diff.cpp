/*
 * Turns two in-memory files into a stream of bsdiff controls. Diff checks the sizes, sorts the
 * suffixes of the old data and lets internal::Match find the steps; on_step cuts each step into
 * controls of bounded size and passes them to emit. WriteSeries wraps that stream between a header
 * and a closing SyncOp.
 */
#include "engine/quarn/bsdiff/diff.h"

#include <divsufsort.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>

#include "base/strfmt/strfmt.h"
#include "engine/quarn/bsdiff/diff_core.h"
#include "engine/quarn/pwr/messages.h"

namespace bsdiff {

errors::Result<void> Diff(std::string_view old_data, std::string_view new_data, const ControlSink& emit,
                          const DiffOptions& opts) {
  // Suffix array entries are int32_t, so the cap stays at INT32_MAX even when opts allows more.
  const int64_t cap = std::min<int64_t>(opts.max_input_size, std::numeric_limits<int32_t>::max());
  if (static_cast<int64_t>(old_data.size()) > cap) {
    return errors::Fail(
        errors::New(strfmt::Sprintf("bsdiff: old file too large (%d bytes, limit %d)", old_data.size(), cap)));
  }
  if (static_cast<int64_t>(new_data.size()) > cap) {
    return errors::Fail(
        errors::New(strfmt::Sprintf("bsdiff: new file too large (%d bytes, limit %d)", new_data.size(), cap)));
  }
  // At least one byte per control, because with a budget of zero the splitting loop would never
  // advance.
  const int64_t max_ctl = std::max<int64_t>(opts.max_control_bytes, 1);

  std::unique_ptr<int32_t[]> sa;
  // With empty old data sa stays null, which Match tolerates because it searches only when the old
  // size is above zero.
  if (!old_data.empty()) {
    try {
      sa.reset(new int32_t[old_data.size()]);
    } catch (const std::bad_alloc&) {
      return errors::Fail(
          errors::New(strfmt::Sprintf("bsdiff: cannot allocate the suffix array for %d bytes", old_data.size())));
    }
    if (divsufsort(reinterpret_cast<const sauchar_t*>(old_data.data()), sa.get(),
                   static_cast<saidx_t>(old_data.size())) != 0) {
      return errors::Fail(errors::New("bsdiff: suffix sorting failed"));
    }
  }

  const auto* oldp = reinterpret_cast<const unsigned char*>(old_data.data());
  const auto* newp = reinterpret_cast<const unsigned char*>(new_data.data());
  pwr::BsdiffControl ctl;
  auto on_step = [&](const internal::Step& st) -> errors::Result<void> {
    if (st.add_len == 0 && st.copy_len == 0 && st.seek == 0) return {};
    int64_t a = 0, c = 0;
    // With max_ctl 100, add_len 150 and copy_len 80, the controls are add 100, then add 50 with
    // copy 50, then copy 30 with the seek.
    for (;;) {
      ctl.Reset();
      int64_t budget = max_ctl;
      int64_t na = std::min(st.add_len - a, budget);
      if (na > 0) {
        ctl.add.resize(static_cast<size_t>(na));
        const unsigned char* n = newp + st.new_pos + a;
        const unsigned char* o = oldp + st.old_pos + a;
        char* d = ctl.add.data();
        // The difference wraps modulo 256: new 3 minus old 250 is stored as 9, and 250 + 9 wraps
        // back to 3.
        for (int64_t i = 0; i < na; ++i) d[i] = static_cast<char>(static_cast<unsigned char>(n[i] - o[i]));
        a += na;
        budget -= na;
      }
      // Copy bytes wait until the whole add is out, since applying a control adds first and copies
      // after.
      if (a == st.add_len && budget > 0) {
        int64_t nc = std::min(st.copy_len - c, budget);
        if (nc > 0) {
          ctl.copy.assign(new_data.data() + st.new_pos + st.add_len + c, static_cast<size_t>(nc));
          c += nc;
        }
      }
      bool last = a == st.add_len && c == st.copy_len;
      // Only the last control seeks; an earlier one would move the old position away from the rest
      // of the add.
      if (last) ctl.seek = st.seek;
      TRY(emit(ctl));
      if (last) return {};
    }
  };
  TRY(internal::Match(old_data, sa.get(), new_data, on_step));
  ctl.Reset();
  ctl.eof = true;
  return emit(ctl);
}

errors::Result<void> WriteSeries(wire::WriteContext& wctx, int64_t target_index, std::string_view old_data,
                                 std::string_view new_data, const DiffOptions& opts) {
  pwr::BsdiffHeader header;
  header.targetIndex = target_index;
  TRY(wctx.WriteMessage(header), "writing bsdiff header");
  auto ok = Diff(
      old_data, new_data,
      [&](const pwr::BsdiffControl& c) -> errors::Result<void> {
        TRY(wctx.WriteMessage(c), "writing bsdiff control");
        return {};
      },
      opts);
  if (!ok) return ok;
  pwr::SyncOp done;
  done.type = pwr::SyncOp::Type::HEY_YOU_DID_IT;
  TRY(wctx.WriteMessage(done), "writing bsdiff sentinel");
  return {};
}

}  // namespace bsdiff
