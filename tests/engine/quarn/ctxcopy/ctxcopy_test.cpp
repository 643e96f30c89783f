#include "engine/quarn/ctxcopy/ctxcopy.h"

#include <gtest/gtest.h>

#include "../wire/testfile.h"
#include "base/io/filesource.h"

namespace {

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + i / 7);
  return s;
}

TEST(DoBuffer, CopiesAFileCompletely) {
  quarntest::TempDir dir;
  const std::string data = Bytes(1'000'003);
  auto src = io::FileSource::Open(dir.Write("in", data));
  ASSERT_TRUE(src);
  io::StringWriter out;
  auto r = ctxcopy::DoBuffer(ctx::Context::Background(), out, **src);
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(r.written, static_cast<int64_t>(data.size()));
  EXPECT_EQ(out.str(), data);
}

TEST(DoBuffer, CancellationIsSeenOnlyPast256KiB) {
  auto [cancelled, cancel] = ctx::WithCancel(ctx::Context::Background());
  cancel();
  struct Case {
    const char* name;
    size_t size;
    size_t buffer;
    int64_t want_written;
    bool want_cancelled;
  } cases[] = {
      {"small copy never looks", 200 * 1024, 0, 200 * 1024, false},
      {"exactly 256 KiB is not past it", 256 * 1024, 0, 256 * 1024, false},
      {"16 KiB buffer stops after 17 chunks", 1 << 20, 0, 17 * 16384, true},
      {"caller's 100 KiB buffer stops after 3 chunks", 1 << 20, 100 * 1024, 3 * 100 * 1024, true},
  };
  for (const auto& c : cases) {
    io::MemorySource src(Bytes(c.size));
    io::StringWriter out;
    std::string buf(c.buffer, '\0');
    auto r = ctxcopy::DoBuffer(cancelled, out, src, buf);
    EXPECT_EQ(r.written, c.want_written) << c.name;
    EXPECT_EQ(static_cast<int64_t>(out.str().size()), c.want_written) << c.name;
    EXPECT_EQ(!r.ok() && errors::Is(*r.error, ctx::ErrCanceled()), c.want_cancelled) << c.name;
    if (c.want_cancelled) {
      EXPECT_EQ(r.error->Message(), "context canceled");
    }
  }
}

class FailingWriter final : public io::Writer {
 public:
  explicit FailingWriter(size_t ok_writes) : left_(ok_writes) {}
  errors::Result<size_t> Write(std::string_view d) override {
    if (left_ == 0) return errors::Fail(errors::New("disk full"));
    --left_;
    return d.size();
  }

 private:
  size_t left_;
};

TEST(DoBuffer, ReadAndWriteErrorsStopTheCopy) {
  quarntest::TempDir dir;
  auto src = io::FileSource::Open(dir.Write("in", Bytes(100000)));
  ASSERT_TRUE(src);
  FailingWriter w(2);
  auto r = ctxcopy::DoBuffer(ctx::Context::Background(), w, **src);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message(), "disk full");
  EXPECT_EQ(r.written, 2 * 16384);

  ASSERT_TRUE((*src)->Resume(nullptr));
  ASSERT_TRUE((*src)->Close());
  io::StringWriter out;
  r = ctxcopy::DoBuffer(ctx::Context::Background(), out, **src);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.written, 0);
  EXPECT_FALSE(errors::Is(*r.error, io::ErrEOF()));
}

}  // namespace
