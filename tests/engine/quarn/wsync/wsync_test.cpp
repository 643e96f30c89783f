/*
 * Checks the block hashes, the block arithmetic and the application of patches. Hashes are
 * compared with a slow computation or fixed digests, and block extents with hand-picked sizes up
 * to INT64_MAX. The apply tests write seeded pseudo-random files to a temporary directory, list
 * them in a container and open a pool over both. A context then reads old blocks through the pool
 * and writes to an in-memory writer, whose bytes must equal slices of the source strings. Listed
 * sizes may differ from those on disk, so the two can be tested apart.
 */
#include "engine/quarn/wsync/wsync.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/velm/fspool/fspool.h"
#include "engine/velm/tlc/tlc.h"

namespace {

namespace fs = std::filesystem;
constexpr int64_t kBs = wsync::kBlockSize;

// The same seed gives the same bytes on every run, because the standard fixes the output sequence
// of mt19937. Each draw keeps only its low 8 bits.
std::string Random(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Bytes are taken as unsigned so that c >> 4 stays within 0 to 15; a negative char would index
  // before the table.
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable buffer of its own.
    std::string tmpl = (fs::temp_directory_path() / "wsync-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An old tree of files with the given contents; `listed` overrides the sizes the
// container claims (a file cut short after the patch was made).
struct OldTree {
  OldTree(const std::vector<std::string>& contents, std::vector<int64_t> listed = {}) {
    tlc::Container c;
    int64_t off = 0;
    for (size_t i = 0; i < contents.size(); ++i) {
      std::string name = "f" + std::to_string(i);
      // The temporary stream is closed at the end of this statement, so the bytes are on disk
      // before the pool opens the file.
      std::ofstream(fs::path(dir.path()) / name, std::ios::binary) << contents[i];
      // `listed` may be shorter than `contents`; files beyond its end are listed with their real
      // size.
      int64_t size = i < listed.size() ? listed[i] : static_cast<int64_t>(contents[i].size());
      c.files.emplace_back(name, 0644, size, off);
      off += size;
    }
    c.size = off;
    pool = std::make_unique<fspool::FsPool>(std::move(c), dir.path());
  }
  // Declared before the pool so that it is destroyed after it: the directory still exists while
  // the pool goes away.
  TempDir dir;
  std::unique_ptr<fspool::FsPool> pool;
};

wsync::Operation Range(int64_t file, int64_t block, int64_t span) {
  wsync::Operation op;
  op.type = wsync::OpType::BlockRange;
  op.file_index = file;
  op.block_index = block;
  op.block_span = span;
  return op;
}

TEST(WsyncHash, WeakHashFollowsTheRollingChecksum) {
  // Low half: 1 + 2 = 3. High half: each byte weighted by its distance from the end, 2*1 + 1*2 =
  // 4.
  EXPECT_EQ(wsync::WeakHash("\x01\x02"), (4u << 16) | 3u);
  EXPECT_EQ(wsync::WeakHash(""), 0u);
  // Against the definition, on a full block whose sums overflow 32 bits.
  for (size_t len : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{1000}, size_t{65535}, size_t{65536}}) {
    std::string block = Random(len, static_cast<uint32_t>(len));
    // 64-bit sums leave the reduction to the final modulo. For 65536 bytes, b can reach about 255
    // * 2^31, far beyond 32 bits but well within 64.
    uint64_t a = 0, b = 0;
    for (size_t i = 0; i < len; ++i) {
      a += static_cast<unsigned char>(block[i]);
      b += (len - i) * static_cast<unsigned char>(block[i]);
    }
    EXPECT_EQ(wsync::WeakHash(block), static_cast<uint32_t>(((b % 65536) << 16) | (a % 65536))) << len;
  }
}

TEST(WsyncHash, HashBlockGivesBothHashesAndResetsBetweenBlocks) {
  wsync::Context ctx;
  auto abc = ctx.HashBlock("abc");
  ASSERT_TRUE(abc.has_value());
  EXPECT_EQ(Hex(abc->second), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(abc->first, wsync::WeakHash("abc"));
  auto empty = ctx.HashBlock("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(Hex(empty->second), "d41d8cd98f00b204e9800998ecf8427e");
  // Same context, third call: state left over from either earlier block would change this digest.
  auto again = ctx.HashBlock("abc");
  EXPECT_EQ(again->second, abc->second);
}

TEST(WsyncGeometry, BlocksOfAFile) {
  EXPECT_EQ(pwr::BlockCount(0), 0);
  EXPECT_EQ(pwr::BlockCount(1), 1);
  EXPECT_EQ(pwr::BlockCount(kBs), 1);
  EXPECT_EQ(pwr::BlockCount(kBs + 1), 2);
  // INT64_MAX / 65536 is 2^47 - 1 with a remainder, so the count is 2^47. Rounding up by first
  // adding kBs - 1 to the size would overflow.
  EXPECT_EQ(pwr::BlockCount(INT64_MAX), INT64_MAX / kBs + 1) << "no overflow on hostile sizes";
  // An empty file has no blocks but still takes one in a signature.
  EXPECT_EQ(pwr::SignatureBlockCount(0), 1);
  EXPECT_EQ(pwr::SignatureBlockCount(INT64_MAX), INT64_MAX / kBs + 1);
  EXPECT_EQ(wsync::BlockLength(kBs + 1, 0), kBs);
  EXPECT_EQ(wsync::BlockLength(kBs + 1, 1), 1);
  EXPECT_EQ(wsync::BlockLength(kBs + 1, 2), 0);
  // Multiplying this index by the block size would overflow; a block past the end must simply have
  // length 0.
  EXPECT_EQ(wsync::BlockLength(INT64_MAX, INT64_MAX), 0);
}

TEST(WsyncGeometry, BlockRangeExtents) {
  struct Case {
    int64_t size, index, span;
    std::optional<std::pair<int64_t, int64_t>> want;  // offset, length
  };
  // The length is (span - 1) full blocks plus the length of the last block in the file. For size 2
  // * kBs + 1000, index 1, span 2, that is kBs + 1000. For size 2 * kBs, index 1, span 3, the last
  // block is block 3, which has length 0, so the result is 2 * kBs even though only kBs bytes
  // remain. The file size does not clamp the full blocks.
  const std::vector<Case> cases = {
      {2 * kBs + 1000, 1, 2, {{kBs, kBs + 1000}}},  // to the short last block
      {3 * kBs + 5, 1, 2, {{kBs, 2 * kBs}}},        // inside a longer file
      {2 * kBs, 0, 2, {{0, 2 * kBs}}},              // ends on a boundary
      {2 * kBs, 1, 3, {{kBs, 2 * kBs}}},            // past the end: the span less a missing last block
      {INT64_MAX, INT64_MAX / kBs, 1, {{INT64_MAX / kBs * kBs, INT64_MAX % kBs}}},
      {100, -1, 1, std::nullopt},
      {100, 0, 0, std::nullopt},
      {100, 0, -5, std::nullopt},
      {100, INT64_MAX / kBs + 1, 1, std::nullopt},  // the offset overflows
      {100, 0, INT64_MAX / 2, std::nullopt},        // the length overflows
      {INT64_MAX, INT64_MAX / kBs, INT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " " << c.index << " " << c.span);
    auto got = pwr::BlockRangeExtent(c.size, c.index, c.span);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(std::make_pair(got->offset, got->length), *c.want);
    }
  }
}

TEST(WsyncApply, BlockRanges) {
  const std::string short_tail = Random(2 * kBs + 1000, 1);  // two full blocks and a part
  const std::string long_file = Random(3 * kBs + 5, 2);      // more than three full blocks
  const std::string exact = Random(2 * kBs, 3);              // ends on a block boundary
  const std::string cut = Random(kBs + 10, 4);               // listed as 3 blocks, holds less
  // The last file is listed as three blocks but holds kBs + 10 bytes. Ranges over it must succeed
  // with whatever is there, even nothing when the range starts after the real end.
  OldTree tree({short_tail, long_file, exact, cut},
               {static_cast<int64_t>(short_tail.size()), static_cast<int64_t>(long_file.size()),
                static_cast<int64_t>(exact.size()), 3 * kBs});
  struct Case {
    const char* name;
    wsync::Operation op;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"to the short last block", Range(0, 1, 2), short_tail.substr(kBs)},
      {"two full blocks of a long file", Range(1, 1, 2), long_file.substr(kBs, 2 * kBs)},
      {"the last block alone", Range(0, 2, 1), short_tail.substr(2 * kBs)},
      {"whole file on a boundary", Range(2, 0, 2), exact},
      {"file cut short", Range(3, 0, 3), cut},
      {"past the end of a cut file", Range(3, 2, 1), ""},
  };
  for (const auto& c : cases) {
    wsync::Context ctx;
    io::StringWriter out;
    auto ok = ctx.ApplySingle(out, *tree.pool, c.op);
    ASSERT_TRUE(ok.has_value()) << c.name << ": " << ok.error().Message();
    EXPECT_EQ(out.str().size(), c.want.size()) << c.name;
    EXPECT_TRUE(out.str() == c.want) << c.name;
  }
}

TEST(WsyncApply, PatchOfRangesAndData) {
  const std::string a = Random(3 * kBs + 7, 5);
  const std::string b = Random(kBs / 2, 6);
  OldTree tree({a, b});
  wsync::Operation lit;
  lit.type = wsync::OpType::Data;
  lit.data = "literal";
  // Output follows the order of the operations, not of the files. Range(0, 2, 2) yields kBs + 7
  // bytes, block 2 and the 7-byte tail, before block 0 of the same file.
  std::vector<wsync::Operation> ops = {Range(1, 0, 1), lit, Range(0, 2, 2), Range(0, 0, 1)};
  wsync::Context ctx;
  io::StringWriter out;
  ASSERT_TRUE(ctx.ApplyPatch(out, *tree.pool, ops).has_value());
  EXPECT_TRUE(out.str() == b + "literal" + a.substr(2 * kBs) + a.substr(0, kBs));
}

TEST(WsyncApply, HostileOperationsFailCleanly) {
  OldTree tree({Random(100, 7)});
  const std::vector<std::pair<const char*, wsync::Operation>> cases = {
      {"negative block", Range(0, -1, 1)},
      {"empty span", Range(0, 0, 0)},
      {"negative span", Range(0, 0, -5)},
      {"block offset overflows", Range(0, INT64_MAX / 2, 1)},
      {"length overflows", Range(0, 0, INT64_MAX / 2)},
      {"unknown file", Range(9, 0, 1)},
      {"negative file", Range(-1, 0, 1)},
  };
  for (const auto& [name, op] : cases) {
    wsync::Context ctx;
    io::StringWriter out;
    auto ok = ctx.ApplySingle(out, *tree.pool, op);
    EXPECT_FALSE(ok.has_value()) << name;
    // The refusal has to come before the first write, so a rejected operation leaves no partial
    // output.
    EXPECT_EQ(out.str(), "") << name;
  }
  // A large span over a small file copies what exists and stops.
  wsync::Context ctx;
  io::StringWriter out;
  // This span, 2^47 - 1, is the counterpart of the rejected INT64_MAX / 2: its length in bytes
  // still fits in 64 bits, so running out of file is not an error.
  ASSERT_TRUE(ctx.ApplySingle(out, *tree.pool, Range(0, 0, INT64_MAX / kBs)).has_value());
  EXPECT_EQ(out.str().size(), 100u);
}

TEST(WsyncApply, ErrorsOfTheOldFileAndTheWriter) {
  OldTree tree({Random(2 * kBs, 8), Random(kBs, 9)});
  // Removed after the pool was built, so the container still lists f1 with kBs bytes; the zero
  // fill below takes its length from there.
  fs::remove(fs::path(tree.dir.path()) / "f1");
  wsync::Context ctx;

  io::StringWriter out;
  auto missing = ctx.ApplySingle(out, *tree.pool, Range(1, 0, 1));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(io::IsNotExist(missing.error())) << missing.error().Message();

  // Without fail-fast the missing file becomes zeros of the length it should have had.
  io::StringWriter zeros;
  ASSERT_TRUE(ctx.ApplySingleFull(zeros, *tree.pool, Range(1, 0, 1), false).has_value());
  EXPECT_EQ(zeros.str(), std::string(kBs, '\0'));

  class Broken final : public io::Writer {
   public:
    errors::Result<size_t> Write(std::string_view) override { return errors::Fail(errors::New("disk full")); }
  } broken;
  auto w = ctx.ApplySingle(broken, *tree.pool, Range(0, 0, 2));
  ASSERT_FALSE(w.has_value());
  // The message gives the length of the whole range, 2 * 65536, not the number of bytes written
  // before the failure.
  EXPECT_EQ(w.error().Message(), "While copying 131072 bytes: disk full");
}

}  // namespace
