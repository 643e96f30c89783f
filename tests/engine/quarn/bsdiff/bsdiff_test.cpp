#include "engine/quarn/bsdiff/bsdiff.h"

#include <gtest/gtest.h>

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
