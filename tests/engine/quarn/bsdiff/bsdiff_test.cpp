#include "engine/quarn/bsdiff/bsdiff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

pwr::BsdiffControl Ctl(std::string add, std::string copy, int64_t seek) {
  pwr::BsdiffControl c;
  c.add = std::move(add);
  c.copy = std::move(copy);
  c.seek = seek;
  return c;
}

struct Fixture {
  explicit Fixture(std::string old) : old_file(std::move(old)) {}
  errors::Result<bsdiff::IndividualPatchContext> Start(int64_t offset = 0) {
    return ctx.NewIndividualPatchContext(&old_file, offset, &out);
  }
  io::BytesReader old_file;
  io::StringWriter out;
  bsdiff::PatchContext ctx;
};

TEST(BsdiffApply, AddCopySeek) {
  Fixture f(Bytes({10, 20, 30}));
  auto ipc = f.Start();
  ASSERT_TRUE(ipc.has_value());
  ASSERT_TRUE(ipc->Apply(Ctl(Bytes({1, 255}), Bytes({9}), 3)).has_value());
  EXPECT_EQ(f.out.str(), Bytes({11, 19, 9}));
  EXPECT_EQ(ipc->old_offset, 5);
}

// Long stretches of zeros in an add reach the direct copy, everything else the writer; the
// new file is the same either way, also when the copy refuses or the old file ends early.
TEST(BsdiffApply, ZeroStretchesGoToTheDirectCopy) {
  const size_t kMin = bsdiff::kDirectCopyMin;
  std::string old(3 * kMin + 5000, '\0');
  for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<char>(i * 7 + i / 251);
  // 100 bytes changed, a long run of zeros, one changed byte, a run one byte too short, a
  // run just long enough, and a changed tail.
  std::string add(100, '\x05');
  add += std::string(kMin + 300, '\0') + "\x01" + std::string(kMin - 1, '\0') + "\x02" + std::string(kMin, '\0');
  add += std::string(old.size() - 1000 - add.size(), '\x03');
  struct Copy {
    int64_t offset, len;
    bool operator==(const Copy&) const = default;
  };
  struct Case {
    const char* name;
    size_t oldSize;  // the old file as the direct copy sees it
    bool refuse;
    std::vector<Copy> want;
    const char* error;  // nullptr: applies
  };
  const int64_t a = 100, b = a + static_cast<int64_t>(kMin) + 300 + 1 + static_cast<int64_t>(kMin) - 1 + 1;
  const std::vector<Case> cases = {
      {"copies the long runs",
       old.size(),
       false,
       {{a, static_cast<int64_t>(kMin) + 300}, {b, static_cast<int64_t>(kMin)}},
       nullptr},
      {"refused: all through the writer", old.size(), true, {}, nullptr},
      {"old file ends inside a run",
       static_cast<size_t>(a) + 1000,
       false,
       {{a, static_cast<int64_t>(kMin) + 300}},
       "bsdiff-add: expected to copy"},
  };
  std::string want;
  for (size_t i = 0; i < add.size(); ++i) want.push_back(static_cast<char>(old[i] + add[i]));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(old.substr(0, c.oldSize));
    auto ipc = f.Start();
    ASSERT_TRUE(ipc.has_value());
    std::vector<Copy> calls;
    ipc->SetDirectCopy([&](int64_t offset, int64_t len) -> errors::Result<std::optional<int64_t>> {
      calls.push_back({offset, len});
      if (c.refuse) return std::optional<int64_t>();
      const int64_t n = std::clamp<int64_t>(static_cast<int64_t>(c.oldSize) - offset, 0, len);
      (void)f.out.Write(std::string_view(old).substr(static_cast<size_t>(offset), static_cast<size_t>(n)));
      return std::optional<int64_t>(n);
    });
    auto r = ipc->Apply(Ctl(add, "end", 0));
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(f.out.str(), want + "end");
    }
    if (!c.refuse) {
      EXPECT_TRUE(calls == c.want) << calls.size() << " copies";
    } else {
      EXPECT_EQ(calls.size(), 2u);
    }
  }
}

TEST(BsdiffApply, NegativeSeeksReadEarlierBytesAgain) {
  Fixture f("abcdefgh");
  auto ipc = f.Start(2);
  ASSERT_TRUE(ipc.has_value());
  // "cd", back to 0, "ab", then past the first control's end to "gh".
  ASSERT_TRUE(ipc->Apply(Ctl(std::string(2, '\0'), "-", -4)).has_value());
  EXPECT_EQ(ipc->old_offset, 0);
  ASSERT_TRUE(ipc->Apply(Ctl(std::string(2, '\0'), "", 4)).has_value());
  ASSERT_TRUE(ipc->Apply(Ctl(std::string(2, '\0'), "", 0)).has_value());
  EXPECT_EQ(f.out.str(), "cd-abgh");
  EXPECT_EQ(ipc->old_offset, 8);
}

TEST(BsdiffApply, AddPastTheEndOfTheOldFile) {
  Fixture f(Bytes({1, 2, 3}));
  auto ipc = f.Start(1);
  ASSERT_TRUE(ipc.has_value());
  auto r = ipc->Apply(Ctl(std::string(4, '\0'), "", 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "bsdiff-add: expected to copy 4 bytes but copied 2");
}

TEST(BsdiffApply, OffsetsOutsideTheOldFileFailAtTheNextControl) {
  struct Case {
    const char* name;
    int64_t seek;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"before the start", -2, "invalid seek to -1, must be in [0,3]"},
      {"past the end", 3, "invalid seek to 4, must be in [0,3]"},
      // Wraps around like two's complement instead of overflowing.
      {"overflowing", INT64_MAX, "invalid seek to -9223372036854775808, must be in [0,3]"},
  };
  for (const auto& c : cases) {
    Fixture f("xyz");
    auto ipc = f.Start(1);
    ASSERT_TRUE(ipc.has_value());
    ASSERT_TRUE(ipc->Apply(Ctl("", "", c.seek)).has_value()) << c.name << ": the seek alone is not checked";
    auto r = ipc->Apply(Ctl("", "k", 0));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    EXPECT_EQ(f.out.str(), "") << c.name;
  }
}

TEST(BsdiffApply, WriterErrorsAreReturned) {
  class Broken final : public io::Writer {
   public:
    errors::Result<size_t> Write(std::string_view) override { return errors::Fail(errors::New("no space left")); }
  } out;
  io::BytesReader old("abc");
  bsdiff::PatchContext ctx;
  auto ipc = ctx.NewIndividualPatchContext(&old, 0, &out);
  ASSERT_TRUE(ipc.has_value());
  for (const auto& c : {Ctl("\x01", "", 0), Ctl("", "z", 0)}) {
    auto r = ipc->Apply(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "no space left");
  }
}

TEST(BsdiffApply, ContextIsReusedAcrossOldFiles) {
  bsdiff::PatchContext ctx;
  io::BytesReader first("first file");
  io::BytesReader second("SECOND");
  io::StringWriter out1, out2;
  auto a = ctx.NewIndividualPatchContext(&first, 0, &out1);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(a->Apply(Ctl(std::string(5, '\0'), "", 0)).has_value());
  auto b = ctx.NewIndividualPatchContext(&second, 0, &out2);
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(b->Apply(Ctl(std::string(5, '\0'), "", 0)).has_value());
  EXPECT_EQ(out1.str(), "first");
  EXPECT_EQ(out2.str(), "SECON") << "the cache must not serve the previous file's chunks";
}

TEST(AdderReader, AddsModulo256AndStopsAtTheBufferEnd) {
  io::BytesReader old(Bytes({200, 100, 7, 7, 7}));
  const std::string add = Bytes({100, 0, 1});
  bsdiff::AdderReader r(add, &old);
  char buf[8];
  auto n = r.Read(buf);
  ASSERT_TRUE(n.has_value());
  ASSERT_EQ(*n, 3u);
  EXPECT_EQ(std::string(buf, 3), Bytes({44, 100, 8}));
  auto end = r.Read(buf);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(errors::Is(end.error(), io::ErrEOF()));
}

}  // namespace
