// The small writers and the wound aggregation under validation.
#include <gtest/gtest.h>

#include "engine/quarn/drip/drip.h"
#include "engine/quarn/onclose/onclose.h"
#include "engine/quarn/wounds/wounds.h"
#include "fixture.h"

using namespace validatetest;
using pwr::WoundKind;

namespace {

// Records what reaches it, and can fail its close.
class Sink final : public io::WriteCloser {
 public:
  // Accepts everything at once, so writes are never short and `data` holds the exact bytes passed
  // downstream.
  errors::Result<size_t> Write(std::string_view d) override {
    data += d;
    return d.size();
  }
  // Counts the call before it may fail, so a failed close is counted as well.
  errors::Result<void> Close() override {
    closes++;
    if (fail_close) return errors::Fail(errors::New("close failed"));
    return {};
  }
  std::string data;
  int closes = 0;
  bool fail_close = false;
};

TEST(DripTest, PassesWholeBlocksThenTheShortRest) {
  auto sink = std::make_unique<Sink>();
  // Taken before the sink is moved into the writer, which then owns it. The checks after Close
  // rely on the writer keeping the sink until it is destroyed.
  Sink* s = sink.get();
  std::vector<size_t> blocks;
  std::string seen;
  drip::Writer w(std::move(sink), [&](std::string_view b) -> errors::Result<void> {
    blocks.push_back(b.size());
    seen += b;
    return {};
  });
  const std::string input = patchtest::RandomBytes(140001, 3);
  size_t at = 0;
  // The writes do not line up with the 65536-byte blocks. The first passes one block and keeps
  // 34464 bytes; one more makes 34465; 39999 more make 74464, which passes the second block and
  // keeps 8928; the last byte makes 8929.
  for (size_t n : {100000u, 1u, 39999u, 1u}) {
    auto r = w.Write(std::string_view(input).substr(at, n));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, n);
    at += n;
  }
  EXPECT_EQ(blocks, (std::vector<size_t>{65536, 65536}));
  EXPECT_EQ(w.Buffered(), 140001u - 131072u);
  // Only closing releases the short rest, as no later write could fill the block.
  ASSERT_TRUE(w.Close());
  EXPECT_EQ(blocks, (std::vector<size_t>{65536, 65536, 8929}));
  EXPECT_EQ(seen, input);
  EXPECT_EQ(s->data, input);
  EXPECT_EQ(s->closes, 1);
}

TEST(DripTest, EmptyStreamAndFailingCheck) {
  int calls = 0;
  auto sink = std::make_unique<Sink>();
  Sink* s = sink.get();
  drip::Writer empty(std::move(sink), [&](std::string_view) -> errors::Result<void> {
    calls++;
    return {};
  });
  // With nothing written there is no last block to check, but the sink must still be closed.
  ASSERT_TRUE(empty.Close());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(s->closes, 1);

  sink = std::make_unique<Sink>();
  s = sink.get();
  drip::Writer failing(std::move(sink), [&](std::string_view) -> errors::Result<void> {
    // `calls` is still 0 after the first half, so this refuses the second block. The single write
    // holds three: the first has reached the sink by then, and the third is never checked.
    if (++calls == 2) return errors::Fail(errors::New("bad block"));
    return {};
  });
  auto r = failing.Write(std::string(3 * 65536, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "bad block");
  EXPECT_EQ(s->data.size(), 65536u) << "the bad block never goes downstream";
}

TEST(OnCloseTest, CallbacksAroundTheClose) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    auto sink = std::make_unique<Sink>();
    Sink* s = sink.get();
    s->fail_close = fail;
    std::vector<std::string> order;
    // Each callback notes how often the sink has been closed, which proves the order: 0 before the
    // close and 1 after it.
    onclose::Writer w(
        std::move(sink), [&] { order.push_back("before:" + std::to_string(s->closes)); },
        [&] { order.push_back("after:" + std::to_string(s->closes)); });
    ASSERT_TRUE(w.Write("abc"));
    EXPECT_EQ(s->data, "abc");
    EXPECT_EQ(w.Close().has_value(), !fail);
    // When the sink's close fails, the error reaches the caller and the second callback does not
    // run.
    if (fail) {
      EXPECT_EQ(order, (std::vector<std::string>{"before:0"}));
    } else {
      EXPECT_EQ(order, (std::vector<std::string>{"before:0", "after:1"}));
    }
  }
}

TEST(AggregateWoundsTest, MergesRunsOfFileWoundsOnly) {
  // Nothing is received until all wounds are sent, so the channel needs room for all seven
  // results.
  auto out = std::make_shared<wounds::WoundChannel>(100);
  const int64_t k = 65536;
  {
    // The limit is three blocks. The braces end the pipe's life before the results are read,
    // because TryReceive below stops at the first empty answer and would miss wounds still on
    // their way.
    auto pipe = wounds::AggregateWounds(out, 3 * k);
    // A wound joins the pending one when it starts where that one ends: 0 to k and k to 2k become
    // 0 to 2k. The run from 3k reaches the limit at 6k, so 6k to 7k starts afresh although it
    // adjoins. Ten wounds go in and seven come out.
    for (const auto& w : {
             MakeWound(0, 0, k, WoundKind::FILE), MakeWound(0, k, 2 * k, WoundKind::FILE),
             MakeWound(0, 2 * k, 3 * k, WoundKind::CLOSED_FILE),  // flushes the run
             MakeWound(0, 3 * k, 4 * k, WoundKind::FILE), MakeWound(0, 4 * k, 5 * k, WoundKind::FILE),
             MakeWound(0, 5 * k, 6 * k, WoundKind::FILE),  // reaches the limit: sent at once
             MakeWound(0, 6 * k, 7 * k, WoundKind::FILE),
             MakeWound(3, 0, 0, WoundKind::SYMLINK),  // passes through after the pending one
             MakeWound(0, 9 * k, 10 * k, WoundKind::FILE), MakeWound(0, 20, 30, WoundKind::FILE),  // not after: new run
         }) {
      ASSERT_TRUE(pipe.input->Send(w));
    }
    pipe.input->Close();
  }
  std::vector<std::string> got;
  while (auto w = out->TryReceive()) got.push_back(Describe(*w));
  // Closing the input must close the output too, or a receiver would wait forever.
  EXPECT_TRUE(out->Closed());
  EXPECT_EQ(got, (std::vector<std::string>{
                     Describe(MakeWound(0, 0, 2 * k, WoundKind::FILE)),
                     Describe(MakeWound(0, 2 * k, 3 * k, WoundKind::CLOSED_FILE)),
                     Describe(MakeWound(0, 3 * k, 6 * k, WoundKind::FILE)),
                     Describe(MakeWound(0, 6 * k, 7 * k, WoundKind::FILE)),
                     Describe(MakeWound(3, 0, 0, WoundKind::SYMLINK)),
                     Describe(MakeWound(0, 9 * k, 10 * k, WoundKind::FILE)),
                     Describe(MakeWound(0, 20, 30, WoundKind::FILE)),
                 }));
}

TEST(PrettyStringTest, Kinds) {
  // The kind decides which list an index refers to, so index 0 means f.bin, d or l in turn.
  tlc::Container c;
  c.files = {tlc::File("f.bin", 0644, 1 << 20, 0)};
  c.dirs = {tlc::Dir("d", 0755)};
  c.symlinks = {tlc::Symlink("l", 0644, "target")};
  // The size is end minus start, 3072 - 1024 = 2048 bytes or 2.00 KiB, and the place is the start,
  // 1024 bytes or 1.00 KiB.
  EXPECT_EQ(wounds::PrettyString(MakeWound(0, 1024, 3072, WoundKind::FILE), c), "~2.00 KiB wound 1.00 KiB into f.bin");
  EXPECT_EQ(wounds::PrettyString(MakeWound(0, 0, 0, WoundKind::SYMLINK), c),
            "symlink wound (l should point to target)");
  EXPECT_EQ(wounds::PrettyString(MakeWound(0, 0, 0, WoundKind::DIR), c), "directory wound (d should exist)");
  // A value outside the known kinds must still give text, with its number, and not look up an
  // entry.
  EXPECT_EQ(wounds::PrettyString(MakeWound(0, 0, 0, static_cast<WoundKind>(7)), c), "unknown wound (7)");
}

}  // namespace
