#include "engine/quarn/bsdiff/diff.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/io/filesource.h"
#include "engine/quarn/bsdiff/bsdiff.h"
#include "engine/quarn/pwr/messages.h"

namespace {

std::string Random(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

// Code-like bytes: repeated instruction shapes with embedded 32-bit addresses.
std::string CodeLike(size_t n, uint32_t seed, uint32_t address_shift = 0) {
  std::mt19937 g(seed);
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    uint32_t r = g();
    switch (r % 4) {
      case 0:
        s.append("\x55\x48\x89\xe5", 4);
        break;
      case 1: {
        s.push_back('\xe8');
        uint32_t addr = 0x400000 + (r >> 8) % 65536 * 16 + address_shift;
        s.append(reinterpret_cast<const char*>(&addr), 4);
        break;
      }
      case 2:
        s.append("\x48\x8b\x45", 3);
        s.push_back(static_cast<char>(r >> 24));
        break;
      default:
        s.append("\xc3\x90\x90", 3);
    }
  }
  s.resize(n);
  return s;
}

// Scattered edits: overwrites, insertions and deletions.
std::string Edit(std::string s, uint32_t seed, int edits) {
  std::mt19937 g(seed);
  for (int i = 0; i < edits && !s.empty(); ++i) {
    size_t at = g() % s.size();
    switch (g() % 3) {
      case 0:
        for (size_t k = at; k < std::min(s.size(), at + 20); ++k) s[k] = static_cast<char>(g());
        break;
      case 1:
        s.insert(at, Random(g() % 300, g()));
        break;
      default:
        s.erase(at, g() % 300);
    }
  }
  return s;
}

struct Written {
  std::string patch;
  std::vector<pwr::BsdiffControl> controls;
};

Written Write(const std::string& old_data, const std::string& new_data, const bsdiff::DiffOptions& opts = {}) {
  Written w;
  io::StringWriter sink;
  wire::WriteContext wctx(&sink);
  auto ok = bsdiff::WriteSeries(wctx, 7, old_data, new_data, opts);
  EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().Message());
  w.patch = sink.str();
  return w;
}

// Reads a series back the way the patcher does and returns the rebuilt file.
std::string ApplySeries(const std::string& old_data, const std::string& patch) {
  io::MemorySource src(patch);
  wire::ReadContext rctx(&src);
  pwr::BsdiffHeader header;
  EXPECT_TRUE(rctx.ReadMessage(header).has_value());
  EXPECT_EQ(header.targetIndex, 7);
  io::BytesReader old(old_data);
  io::StringWriter out;
  bsdiff::PatchContext ctx;
  auto ipc = ctx.NewIndividualPatchContext(&old, 0, &out);
  EXPECT_TRUE(ipc.has_value());
  auto ok = bsdiff::ApplyUntilEof(*ipc, rctx);
  EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().Message());
  pwr::SyncOp done;
  EXPECT_TRUE(rctx.ReadMessage(done).has_value());
  EXPECT_EQ(done.type, pwr::SyncOp::Type::HEY_YOU_DID_IT);
  auto tail = rctx.ReadFrame();
  EXPECT_FALSE(tail.has_value()) << "nothing may follow the series";
  return out.str();
}

TEST(BsdiffDiff, RoundTrips) {
  const std::string code = CodeLike(400000, 11);
  struct Case {
    const char* name;
    std::string old_data, new_data;
  };
  const std::vector<Case> cases = {
      {"both empty", "", ""},
      {"empty old", "", Random(1000, 1)},
      {"empty new", Random(1000, 2), ""},
      {"one byte each", "a", "b"},
      {"identical", code, code},
      {"unrelated", Random(50000, 3), Random(60000, 4)},
      {"scattered edits", code, Edit(code, 5, 40)},
      {"shifted addresses", code, Edit(CodeLike(400000, 11, 0x40), 6, 10)},
      {"zeros", std::string(200000, '\0'), Edit(std::string(200000, '\0'), 7, 5)},
      {"appended", code.substr(0, 1000), code.substr(0, 1000) + Random(500, 8)},
      {"truncated", code, code.substr(0, 1234)},
  };
  for (const auto& c : cases) {
    auto w = Write(c.old_data, c.new_data);
    EXPECT_EQ(ApplySeries(c.old_data, w.patch), c.new_data) << c.name;
  }
}

TEST(BsdiffDiff, SmallEditsMakeSmallPatches) {
  const std::string code = CodeLike(1 << 20, 21);
  const std::string edited = Edit(code, 22, 20);
  auto w = Write(code, edited);
  // The add stream is mostly zeros, which is left to the outer compression; what a
  // matcher that lost track would show is copy bytes well beyond the inserted ones.
  size_t copy_bytes = 0;
  io::MemorySource src(w.patch);
  wire::ReadContext rctx(&src);
  pwr::BsdiffHeader header;
  ASSERT_TRUE(rctx.ReadMessage(header).has_value());
  pwr::BsdiffControl c;
  while (rctx.ReadMessage(c).has_value() && !c.eof) copy_bytes += c.copy.size();
  EXPECT_LT(copy_bytes, 20u * 300u);
}

TEST(BsdiffDiff, LongStretchesAreSplitAcrossControls) {
  const std::string old_data = Random(5000, 31);
  std::string new_data = old_data;
  new_data.insert(2500, Random(3000, 32));
  bsdiff::DiffOptions opts;
  opts.max_control_bytes = 100;
  std::vector<pwr::BsdiffControl> got;
  auto ok = bsdiff::Diff(
      old_data, new_data,
      [&](const pwr::BsdiffControl& c) -> errors::Result<void> {
        got.push_back(c);
        return {};
      },
      opts);
  ASSERT_TRUE(ok.has_value());
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got.back().eof);
  for (size_t i = 0; i + 1 < got.size(); ++i) {
    EXPECT_FALSE(got[i].eof);
    EXPECT_LE(got[i].add.size() + got[i].copy.size(), 100u) << "control " << i;
  }
  EXPECT_GT(got.size(), 80u);
  auto w = Write(old_data, new_data, opts);
  EXPECT_EQ(ApplySeries(old_data, w.patch), new_data);
}

TEST(BsdiffDiff, InputsAboveTheCapAreRefused) {
  bsdiff::DiffOptions opts;
  opts.max_input_size = 10;
  auto emit = [](const pwr::BsdiffControl&) -> errors::Result<void> { return {}; };
  auto old_big = bsdiff::Diff(std::string(11, 'a'), "b", emit, opts);
  ASSERT_FALSE(old_big.has_value());
  EXPECT_EQ(old_big.error().Message(), "bsdiff: old file too large (11 bytes, limit 10)");
  auto new_big = bsdiff::Diff("a", std::string(12, 'b'), emit, opts);
  ASSERT_FALSE(new_big.has_value());
  EXPECT_EQ(new_big.error().Message(), "bsdiff: new file too large (12 bytes, limit 10)");
}

TEST(BsdiffDiff, SinkErrorsStopTheDiff) {
  int calls = 0;
  auto ok = bsdiff::Diff(Random(1000, 41), Random(1000, 42), [&](const pwr::BsdiffControl&) -> errors::Result<void> {
    ++calls;
    return errors::Fail(errors::New("sink full"));
  });
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().Message(), "sink full");
  EXPECT_EQ(calls, 1);
}

}  // namespace
