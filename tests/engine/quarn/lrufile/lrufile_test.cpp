/*
 * Checks a chunk cache that sits between a caller and a seekable reader, comparing what comes out
 * of it with the bytes that went in. In most tests a probe reader holds the real data and is
 * attached with Reset, after which seeks and reads go through the cache while the probe counts
 * calls, shortens reads or fails them. Reset has to come before seeking, because that is when the
 * cache gets its source. Chunk sizes and entry counts are chosen per test to force chunk
 * crossings, evictions or a partly filled last chunk.
 */
#include "engine/quarn/lrufile/lrufile.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// The fixed seed gives the same bytes on each run, so a failure can be reproduced.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

// Wraps a reader to count the reads the cache makes and to misbehave on demand.
class ProbeReader final : public io::ReadSeeker {
 public:
  explicit ProbeReader(std::string data) : inner_(std::move(data)) {}
  errors::Result<size_t> Read(std::span<char> buf) override {
    // Counted before the failure check, so failed attempts are included in the total.
    ++reads;
    if (fail_reads) return errors::Fail(errors::New("disk on fire"));
    // Shortening the span gives a legal short read: fewer bytes than asked for, without an error.
    // A max_read of 0 means no limit.
    if (max_read > 0 && buf.size() > max_read) buf = buf.first(max_read);
    return inner_.Read(buf);
  }
  errors::Result<int64_t> Seek(int64_t off, io::Whence w) override { return inner_.Seek(off, w); }

  int reads = 0;
  bool fail_reads = false;
  size_t max_read = 0;

 private:
  io::BytesReader inner_;
};

// Gathers up to n bytes across as many Read calls as it takes. End of stream and a real failure
// both just end the loop, so the caller sees either as a string shorter than n. The loop relies on
// Read making progress or returning an error.
std::string ReadAt(lrufile::File& f, int64_t off, size_t n) {
  auto pos = f.Seek(off, io::Whence::Start);
  EXPECT_TRUE(pos.has_value());
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = f.Read(std::span<char>(out.data() + got, n - got));
    if (!r) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

TEST(LruFile, RejectsNonPositiveSizes) {
  for (int64_t entries : {int64_t{0}, int64_t{-3}}) {
    auto f = lrufile::New(32768, entries);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().Message(), "must provide a positive size");
  }
}

TEST(LruFile, ScatteredReadsMatchTheFile) {
  // Small chunks and few entries so the reads cross chunks and evict constantly.
  const std::string data = RandomBytes(10000, 1);
  ProbeReader src(data);
  // Eight chunks of 64 bytes hold 512 of the 10000 bytes, while a single read of up to 299 bytes
  // can touch six chunks.
  auto f = lrufile::New(64, 8);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE((*f)->Reset(&src).has_value());
  std::mt19937 g(2);
  for (int i = 0; i < 2000; ++i) {
    int64_t off = g() % data.size();
    size_t n = g() % 300;
    // Reads may run past the end: offset 9900 with length 250 must give the last 100 bytes.
    size_t expect = std::min(n, data.size() - static_cast<size_t>(off));
    ASSERT_EQ(ReadAt(**f, off, n), data.substr(off, expect)) << "offset " << off << " length " << n;
  }
}

TEST(LruFile, ShortReadAtTheEndThenEndOfStream) {
  const std::string data = RandomBytes(65536, 3);
  ProbeReader src(data);
  auto f = lrufile::New(32768, 1024);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE((*f)->Reset(&src).has_value());
  // 65536 - 6 = 65530, so the ten-byte buffer below can only receive six bytes. The short count
  // comes first, and end of stream is reported by the following call.
  ASSERT_EQ(*(*f)->Seek(-6, io::Whence::End), 65530);
  char buf[10];
  auto n = (*f)->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 6u);
  EXPECT_EQ(std::string(buf, 6), data.substr(65530));
  auto again = (*f)->Read(buf);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(errors::Is(again.error(), io::ErrEOF()));
}

TEST(LruFile, SeekErrors) {
  ProbeReader src(std::string(65536, 'x'));
  auto f = lrufile::New(32768, 4);
  ASSERT_TRUE((*f)->Reset(&src).has_value());
  ASSERT_EQ(*(*f)->Seek(100, io::Whence::Start), 100);

  auto past = (*f)->Seek(65537, io::Whence::Start);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().Message(), "invalid seek to 65537, must be in [0,65536]");
  EXPECT_EQ(*(*f)->Seek(0, io::Whence::Current), 0) << "a refused seek resets the offset";

  // Moves to 10 so that the relative seek of -11 lands on -1, one below the allowed range.
  ASSERT_EQ(*(*f)->Seek(10, io::Whence::Start), 10);
  auto before = (*f)->Seek(-11, io::Whence::Current);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().Message(), "invalid seek to -1, must be in [0,65536]");

  auto whence = (*f)->Seek(0, static_cast<io::Whence>(7));
  ASSERT_FALSE(whence.has_value());
  EXPECT_EQ(whence.error().Message(), "invalid whence: 7");

  EXPECT_EQ(*(*f)->Seek(0, io::Whence::End), 65536) << "the end itself is a valid position";
}

// Each step reads exactly one aligned chunk, so it adds one hit or one miss. The second visit to
// chunk 0 matters: evicting by load order would drop chunk 0 when chunk 2 arrives, and the next
// step would then miss.
TEST(LruFile, HitsMissesAndLeastRecentEviction) {
  // 4 chunks of 4 bytes, room for 2.
  const std::string data = "aaaabbbbccccdddd";
  ProbeReader src(data);
  auto f = lrufile::New(4, 2);
  ASSERT_TRUE((*f)->Reset(&src).has_value());
  struct Step {
    int chunk;
    bool hit;
  };
  // a miss, b miss, a hit, c miss (evicts b, the least recent), a hit, b miss (evicts c).
  const std::vector<Step> steps = {{0, false}, {1, false}, {0, true}, {2, false}, {0, true}, {1, false}, {2, false}};
  lrufile::Stats want;
  for (size_t i = 0; i < steps.size(); ++i) {
    int before = src.reads;
    ASSERT_EQ(ReadAt(**f, steps[i].chunk * 4, 4), data.substr(steps[i].chunk * 4, 4));
    if (steps[i].hit) {
      ++want.hits;
      EXPECT_EQ(src.reads, before) << "step " << i << " should not touch the file";
    } else {
      ++want.misses;
      // Greater rather than exactly one more, since filling a chunk may take several reads.
      EXPECT_GT(src.reads, before) << "step " << i << " should load its chunk";
    }
    EXPECT_EQ((*f)->Stats().hits, want.hits) << "step " << i;
    EXPECT_EQ((*f)->Stats().misses, want.misses) << "step " << i;
  }

  // Reset forgets chunks and counters.
  ASSERT_TRUE((*f)->Reset(&src).has_value());
  EXPECT_EQ((*f)->Stats().hits, 0);
  EXPECT_EQ((*f)->Stats().misses, 0);
  ASSERT_EQ(ReadAt(**f, 0, 4), "aaaa");
  EXPECT_EQ((*f)->Stats().misses, 1);
}

TEST(LruFile, FillsChunksFromAReaderThatReturnsLittle) {
  const std::string data = RandomBytes(5000, 4);
  ProbeReader src(data);
  // With 7 bytes per read, a 1024-byte chunk needs at least 147 reads. The last chunk starts at
  // 4096 and holds just 904 bytes, which the read at 4990 covers.
  src.max_read = 7;
  auto f = lrufile::New(1024, 2);
  ASSERT_TRUE((*f)->Reset(&src).has_value());
  EXPECT_EQ(ReadAt(**f, 1000, 3000), data.substr(1000, 3000));
  EXPECT_EQ(ReadAt(**f, 4990, 10), data.substr(4990, 10));
}

TEST(LruFile, ReadErrorsAreReturnedAndNotCached) {
  const std::string data = RandomBytes(100, 5);
  ProbeReader src(data);
  auto f = lrufile::New(16, 4);
  ASSERT_TRUE((*f)->Reset(&src).has_value());
  // Set after Reset so that the error arises in Read. The probe's Seek ignores this flag.
  src.fail_reads = true;
  char buf[8];
  ASSERT_TRUE((*f)->Seek(20, io::Whence::Start).has_value());
  auto r = (*f)->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "disk on fire");
  src.fail_reads = false;
  // Offset 20 is in the same 16-byte chunk that just failed to load. Correct data here shows the
  // failure left no entry behind.
  EXPECT_EQ(ReadAt(**f, 20, 8), data.substr(20, 8));
}

TEST(LruFile, FileShorterThanMeasuredIsAnError) {
  // Measures 40 bytes, then serves only 20: the cache must not invent the rest.
  class Shrinking final : public io::ReadSeeker {
   public:
    errors::Result<size_t> Read(std::span<char> buf) override {
      if (pos_ >= 20) return errors::Fail(io::ErrEOF());
      size_t n = std::min<size_t>(buf.size(), 20 - pos_);
      std::fill_n(buf.data(), n, 'z');
      pos_ += static_cast<int64_t>(n);
      return n;
    }
    errors::Result<int64_t> Seek(int64_t off, io::Whence w) override {
      // Seeking to the end reports 40, although Read stops at 20. The other whence values are
      // taken as absolute offsets.
      pos_ = w == io::Whence::End ? 40 + off : off;
      return pos_;
    }

   private:
    int64_t pos_ = 0;
  } src;
  auto f = lrufile::New(64, 2);
  ASSERT_TRUE((*f)->Reset(&src).has_value());
  char buf[40];
  auto r = (*f)->Read(buf);
  ASSERT_FALSE(r.has_value());
  // The error must differ from a plain end of stream, or a caller would take the truncated data
  // for a complete file.
  EXPECT_TRUE(errors::Is(r.error(), io::ErrUnexpectedEOF()));
}

}  // namespace
