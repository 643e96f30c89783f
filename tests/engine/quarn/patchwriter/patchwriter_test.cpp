// The patch writer against the real engine: every patch it writes for the table of
// tree pairs is read back, applied with both bowls and validated against the
// signature it made; the matching itself is pinned down on small inputs.
#include "engine/quarn/patchwriter/patchwriter.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/io/filesource.h"
#include "cases.h"
#include "engine/quarn/bowl/bowl.h"
#include "engine/quarn/brotli/brotli.h"
#include "engine/quarn/patcher/patcher.h"
#include "engine/quarn/patchwriter/fileinfo.h"
#include "engine/quarn/patchwriter/rsync.h"
#include "engine/quarn/patchwriter/similarity.h"
#include "engine/quarn/pwr/layout.h"
#include "engine/quarn/validate/signature_writer.h"
#include "engine/quarn/validate/validator.h"
#include "engine/velm/fspool/fspool.h"
#include "engine/velm/pools/pools.h"
#include "patchbuilder.h"
#include "tree.h"

namespace {

namespace fs = std::filesystem;
using patchtest::RandomBytes;
using patchtest::TempDir;
using patchtest::Tree;
// The block size that expected ops count in: Range(0, 0, 3) stands for the first 3 * B bytes of
// old file 0.
constexpr int64_t B = 65536;

// What one run of Diff gives back: the patch bytes, the writer's own counts, and the signature of
// the new tree made along the way.
struct Written {
  std::string patch;
  patchwriter::Stats stats;
  validate::SignatureInfo sig;
};

// `opts` is a copy, because its signature pointer is aimed at the local result; one set by the
// caller is replaced. A failed diff is recorded as a test failure but does not stop the test, and
// the stats then keep their defaults.
Written Diff(const std::string& old_dir, const std::string& new_dir, patchwriter::Options opts = {}) {
  brotli::Register();
  Written w;
  io::StringWriter out;
  opts.signature = &w.sig;
  auto st = patchwriter::DiffTrees(ctx::Context::Background(), old_dir, new_dir, out, opts);
  EXPECT_TRUE(st) << st.error().Message();
  if (st) w.stats = *st;
  w.patch = out.str();
  return w;
}

// Applies the way the launcher does; `out_dir` empty means in place on `old_dir`.
errors::Result<void> Apply(const std::string& patch, const std::string& old_dir, const std::string& out_dir,
                           const std::string& stage_dir) {
  // Diff and SeriesOps do this as well, so each test can run alone and in any order; repeated
  // registration has to do no harm.
  brotli::Register();
  io::MemorySource src(patch);
  auto p = patcher::New(src);
  if (!p) return errors::Fail(p.error());
  // Mind the names: the target container is the old tree, the source container the new one. Both
  // are references obtained from the patcher, which therefore has to outlive the pool and the bowl
  // built on them.
  const auto& target = (*p)->GetTargetContainer();
  const auto& source = (*p)->GetSourceContainer();
  fspool::FsPool pool(target, old_dir);
  // The overlay bowl works on `old_dir` itself with the help of `stage_dir`; the fresh bowl reads
  // old files through the pool and fills `out_dir`, so it takes no stage folder.
  auto b = out_dir.empty() ? bowl::NewOverlayBowl(&target, &source, old_dir, stage_dir)
                           : bowl::NewFreshBowl(&target, &source, &pool, out_dir);
  if (!b) return errors::Fail(b.error());
  auto ok = (*p)->Resume(nullptr, pool, **b);
  // Commit runs only once the whole patch has been read without error, so a patch that breaks off
  // midway is not committed.
  if (ok) ok = (*b)->Commit();
  // Close runs after success and failure alike. An error from Resume or Commit is reported ahead
  // of one from Close, which would otherwise hide the cause.
  auto closed = (*b)->Close();
  if (!ok) return ok;
  return closed;
}

// Two checks are needed: the first covers what the signature lists, the second looks for leftover
// files that it does not list.
errors::Result<void> Verify(const std::string& dir, const validate::SignatureInfo& sig) {
  validate::ValidatorContext vc;
  vc.fail_fast = true;
  if (auto ok = vc.Validate(ctx::Context::Background(), dir, sig); !ok) return ok;
  return validate::AssertNoGhosts(dir, sig);
}

// The parameter is an index into TreeCases, so the test body and the name generator below look up
// the same row.
class TreePairs : public ::testing::TestWithParam<size_t> {};

TEST_P(TreePairs, RoundTripsThroughBothBowlsAndValidates) {
  const auto& c = pwtest::TreeCases()[GetParam()];
  TempDir tmp;
  patchtest::WriteTree(tmp / "old", c.old_tree);
  patchtest::WriteTree(tmp / "new", c.new_tree);
  // The fastest brotli: which series wins is judged by compressed size.
  patchwriter::Options opts;
  opts.compression = {pwr::CompressionAlgorithm::BROTLI, 1};
  auto w = Diff(tmp / "old", tmp / "new", opts);
  ASSERT_FALSE(w.patch.empty());

  io::MemorySource src(w.patch);
  auto info = patchwriter::InspectPatch(src);
  ASSERT_TRUE(info) << info.error().Message();
  const auto& s = info->series;
  // The writer's counts are held against counts made by reading the patch back, so a slip in the
  // writer's bookkeeping shows even when the patch applies.
  EXPECT_EQ(s.literal_bytes + s.copy_bytes, w.stats.literal_bytes + w.stats.bsdiff_copy_bytes);
  // A transposition is a new file that is a whole copy of an old one.
  EXPECT_EQ(s.transpositions, w.stats.unchanged_files);
  if (c.max_literal >= 0) {
    EXPECT_LE(s.literal_bytes + s.copy_bytes, c.max_literal);
  }
  EXPECT_GE(s.transpositions, c.min_whole_copies);

  // Stops here on failure, since the comparisons below would read a tree that is incomplete or
  // absent.
  ASSERT_TRUE(Apply(w.patch, tmp / "old", tmp / "fresh", "")) << "fresh";
  EXPECT_EQ(pwtest::CompareTree(c.new_tree, tmp / "fresh"), "");
  // The fresh run may only read the old tree; checking it here also shows that the patch was not
  // applied in place by mistake.
  EXPECT_EQ(pwtest::CompareTree(c.old_tree, tmp / "old"), "") << "old tree touched";
  auto v = Verify(tmp / "fresh", w.sig);
  EXPECT_TRUE(v) << v.error().Message();

  // The in-place run changes its input, so it gets its own copy of the old tree.
  patchtest::WriteTree(tmp / "inplace", c.old_tree);
  auto in_place = Apply(w.patch, tmp / "inplace", "", tmp / "stage");
  ASSERT_TRUE(in_place) << in_place.error().Message();
  EXPECT_EQ(pwtest::CompareTree(c.new_tree, tmp / "inplace"), "");
  v = Verify(tmp / "inplace", w.sig);
  EXPECT_TRUE(v) << v.error().Message();
}

// The case names become test names, so googletest needs them to be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Table, TreePairs, ::testing::Range<size_t>(0, pwtest::TreeCases().size()),
                         [](const auto& info) { return pwtest::TreeCases()[info.param].name; });

// ---- the matching, on small inputs ----

// The ops of the one RSYNC series of a single-file patch.
std::vector<pwr::SyncOp> SeriesOps(const std::string& patch) {
  brotli::Register();
  io::MemorySource src(patch);
  pwr::PatchHeader h;
  auto r = pwr::OpenPatchStream(src, h);
  if (!r) {
    // ASSERT macros return without a value and cannot be used in a function that returns one, so
    // failures are recorded with ADD_FAILURE and whatever was read so far is returned.
    ADD_FAILURE() << r.error().Message();
    return {};
  }
  // Messages have to be read in the order of the stream: old container, new container, series
  // header, then the ops.
  tlc::Container target, source;
  EXPECT_TRUE((*r)->ReadMessage(target));
  EXPECT_TRUE((*r)->ReadMessage(source));
  pwr::SyncHeader sh;
  EXPECT_TRUE((*r)->ReadMessage(sh));
  std::vector<pwr::SyncOp> ops;
  for (;;) {
    // Made anew on each turn, so no field of the previous op can linger.
    pwr::SyncOp op;
    if (auto ok = (*r)->ReadMessage(op); !ok) {
      ADD_FAILURE() << ok.error().Message();
      break;
    }
    // The end marker closes the series and is left out of the result. Reading stops here, so later
    // series would not be seen.
    if (op.type == pwr::SyncOp::Type::HEY_YOU_DID_IT) break;
    ops.push_back(op);
  }
  return ops;
}

// `file` is an index into the old container; `block` and `span` count blocks, not bytes. A span
// may end in the file's short last block, and so stand for fewer than span * B bytes.
pwr::SyncOp Range(int64_t file, int64_t block, int64_t span) {
  pwr::SyncOp op;
  op.type = pwr::SyncOp::Type::BLOCK_RANGE;
  op.fileIndex = file;
  op.blockIndex = block;
  op.blockSpan = span;
  return op;
}
pwr::SyncOp Data(std::string d) {
  pwr::SyncOp op;
  op.type = pwr::SyncOp::Type::DATA;
  op.data = std::move(d);
  return op;
}

TEST(RollingHash, EqualsTheBlockHashAtEveryOffset) {
  // The 500 bytes of 0xff push the sums up with the largest byte value. The total of 3700 bytes
  // gives the 1024-byte window 2677 offsets.
  const auto data = RandomBytes(3000, 1) + std::string(500, '\xff') + RandomBytes(200, 2);
  for (uint32_t window : {1u, 7u, 1024u}) {
    patchwriter::RollingHash r(window);
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    // Only the first window is hashed in full. Each later value is rolled from the one before, so
    // a single wrong step would also be carried into the offsets after it.
    r.Reset(p);
    for (size_t i = 0;; ++i) {
      ASSERT_EQ(r.Weak(), wsync::WeakHash(std::string_view(data).substr(i, window))) << window << " @" << i;
      // The last window ends at the last byte; one more Roll would read past the data.
      if (i + window >= data.size()) break;
      // The first argument is the byte leaving the window, the second the byte entering it.
      r.Roll(p[i], p[i + window]);
    }
  }
}

class Matching : public ::testing::Test {
 protected:
  // The ops of new file "f" diffed against old file "f" (RSYNC only).
  std::vector<pwr::SyncOp> Ops(const std::string& old_data, const std::string& new_data, int64_t max_data = 0) {
    // Clears what an earlier call in the same test left behind, as the empty file test calls this
    // twice.
    fs::remove_all(tmp_ / "old");
    fs::remove_all(tmp_ / "new");
    patchtest::WriteTree(tmp_ / "old", Tree{{{"f", old_data}}, {}, {}});
    patchtest::WriteTree(tmp_ / "new", Tree{{{"f", new_data}}, {}, {}});
    patchwriter::Options opts;
    opts.compression = {pwr::CompressionAlgorithm::NONE, 0};
    // A cap of 0 keeps bsdiff out, so the patch holds the kind of series that SeriesOps can read.
    opts.bsdiff_max_size = 0;
    // 0 leaves the writer's own limit in place.
    if (max_data > 0) opts.max_data_op = max_data;
    auto w = Diff(tmp_ / "old", tmp_ / "new", opts);
    return SeriesOps(w.patch);
  }
  TempDir tmp_;
};

// Neither copy starts on a block edge of the new file: the first begins at byte 7, the second at 3
// * B + 10. A search at multiples of B alone would miss both.
TEST_F(Matching, FindsBlocksAtAnyOffsetAndMergesThemIntoSpans) {
  const auto old_data = RandomBytes(5 * B + 100, 3);
  const auto new_data = "seven!!" + old_data.substr(0, 3 * B) + "abc" + old_data.substr(3 * B);
  auto ops = Ops(old_data, new_data);
  // The last span ends with the old file's short last block.
  std::vector<pwr::SyncOp> want{Data("seven!!"), Range(0, 0, 3), Data("abc"), Range(0, 3, 3)};
  EXPECT_EQ(ops, want);
}

TEST_F(Matching, MovedBlocksAreFoundOutOfOrder) {
  const auto a = RandomBytes(B, 4), b = RandomBytes(B, 5), c = RandomBytes(B, 6);
  auto ops = Ops(a + b + c, c + a + b);
  // The new file asks for old blocks 2, 0, 1. The step from 2 to 0 breaks the span, while 0 and 1
  // follow each other and merge into one op.
  std::vector<pwr::SyncOp> want{Range(0, 2, 1), Range(0, 0, 2)};
  EXPECT_EQ(ops, want);
}

TEST_F(Matching, ShortLastBlockIsFoundAfterNewLiteral) {
  const auto old_data = RandomBytes(B + 300, 7);
  // The old file's full block is gone; its 300-byte tail survives at the end.
  const auto new_data = RandomBytes(5000, 8) + old_data.substr(B);
  auto ops = Ops(old_data, new_data);
  std::vector<pwr::SyncOp> want{Data(new_data.substr(0, 5000)), Range(0, 1, 1)};
  EXPECT_EQ(ops, want);
}

TEST_F(Matching, LiteralsAreChunked) {
  const auto new_data = RandomBytes(100000, 9);
  auto ops = Ops("", new_data, 30000);
  // 100000 bytes in pieces of at most 30000 make three full ops and one of 10000. The old file is
  // empty, so nothing can be copied.
  ASSERT_EQ(ops.size(), 4u);
  std::string joined;
  for (const auto& op : ops) {
    EXPECT_EQ(op.type, pwr::SyncOp::Type::DATA);
    EXPECT_LE(op.data.size(), 30000u);
    joined += op.data;
  }
  EXPECT_EQ(joined, new_data);
}

TEST_F(Matching, IdenticalFileIsOneFullFileRangeFromTheSamePathAmongCopies) {
  const auto x = RandomBytes(2 * B + 1, 10);
  patchtest::WriteTree(tmp_ / "old", Tree{{{"a", x}, {"b", x}}, {}, {}});
  patchtest::WriteTree(tmp_ / "new", Tree{{{"b", x}}, {}, {}});
  auto w = Diff(tmp_ / "old", tmp_ / "new");
  // Both old files would serve; index 1 is "b", the one with the same path. Its 2 * B + 1 bytes
  // take three blocks, the last holding a single byte.
  std::vector<pwr::SyncOp> want{Range(1, 0, 3)};
  EXPECT_EQ(SeriesOps(w.patch), want);
}

TEST_F(Matching, EmptyNewFileIsOneEmptyDataOp) {
  std::vector<pwr::SyncOp> want{Data("")};
  EXPECT_EQ(Ops("", ""), want);
  // Old content makes no difference: an empty new file still gets its one op instead of an empty
  // series.
  EXPECT_EQ(Ops(RandomBytes(10, 11), ""), want);
}

// ---- choosing between RSYNC and BSDIFF ----

TEST(Choice, BsdiffWinsOnScatteredEditsAndIsSkippedAboveTheCap) {
  TempDir tmp;
  const auto old_data = pwtest::ExecutableLike(2 << 20, 12);
  // 2 MiB at a stride of 30000 gives about 70 edits that bring in at most 16 new bytes each, far
  // below the limits checked next.
  const auto new_data = pwtest::ScatterEdits(old_data, 30000, 13);
  patchtest::WriteTree(tmp / "old", Tree{{{"app", old_data}}, {}, {}});
  patchtest::WriteTree(tmp / "new", Tree{{{"app", new_data}}, {}, {}});

  auto w = Diff(tmp / "old", tmp / "new");
  EXPECT_EQ(w.stats.bsdiff_files, 1);
  EXPECT_LT(w.stats.bsdiff_copy_bytes, 20000);
  EXPECT_LT(w.stats.patch_bytes, 64 * 1024);

  patchwriter::Options capped;
  // 1 MiB, below the size of the 2 MiB file, so bsdiff must not even be tried. The patch grows but
  // still has to give the right file.
  capped.bsdiff_max_size = 1 << 20;
  auto r = Diff(tmp / "old", tmp / "new", capped);
  EXPECT_EQ(r.stats.bsdiff_files, 0);
  EXPECT_EQ(r.stats.bsdiff_tried, 0);
  EXPECT_GT(r.stats.patch_bytes, w.stats.patch_bytes);
  ASSERT_TRUE(Apply(r.patch, tmp / "old", tmp / "out", ""));
  EXPECT_EQ(patchtest::ReadFileOrEmpty(tmp / "out/app"), new_data);
}

TEST(Choice, SimilarFileUnderAnotherNameIsBsdiffedAgainst) {
  TempDir tmp;
  const auto old_data = pwtest::ExecutableLike(1 << 20, 14);
  const auto new_data = pwtest::ScatterEdits(old_data, 20000, 15);
  // No old file has the path "v2/app", and "unrelated" is there as a wrong choice, so the writer
  // must pick its partner by something other than the full path.
  patchtest::WriteTree(tmp / "old", Tree{{{"unrelated", RandomBytes(300000, 16)}, {"v1/app", old_data}}, {}, {}});
  patchtest::WriteTree(tmp / "new", Tree{{{"v2/app", new_data}}, {}, {}});
  auto w = Diff(tmp / "old", tmp / "new");
  EXPECT_EQ(w.stats.bsdiff_files, 1);
  io::MemorySource src(w.patch);
  auto info = patchwriter::InspectPatch(src);
  ASSERT_TRUE(info);
  // Counted from the patch itself, so the result does not rest on the writer's stats alone.
  EXPECT_EQ(info->series.bsdiff_series, 1);
  ASSERT_TRUE(Apply(w.patch, tmp / "old", tmp / "out", ""));
  EXPECT_EQ(patchtest::ReadFileOrEmpty(tmp / "out/v2/app"), new_data);
}

TEST(Choice, UnrelatedContentIsNotBsdiffed) {
  TempDir tmp;
  patchtest::WriteTree(tmp / "old", Tree{{{"f", RandomBytes(1 << 20, 17)}}, {}, {}});
  patchtest::WriteTree(tmp / "new", Tree{{{"f", RandomBytes(1 << 20, 18)}}, {}, {}});
  auto w = Diff(tmp / "old", tmp / "new");
  // Sharing a path is not enough to try bsdiff; all of the 1 MiB then travels as literal bytes.
  EXPECT_EQ(w.stats.bsdiff_tried, 0);
  EXPECT_EQ(w.stats.literal_bytes, 1 << 20);
}

TEST(Resemblance, TellsRelatedFromUnrelatedContent) {
  const auto a = pwtest::ExecutableLike(1 << 20, 19);
  const auto fp = patchwriter::Fingerprints(a);
  EXPECT_GT(patchwriter::Resemblance(fp, pwtest::ScatterEdits(a, 5000, 20)), 0.8);
  EXPECT_LT(patchwriter::Resemblance(fp, RandomBytes(1 << 20, 21)), 0.05);
  // Content too short to judge gives -1, which keeps "cannot tell" apart from a 0 for "nothing in
  // common".
  EXPECT_EQ(patchwriter::Resemblance(fp, "tiny"), -1);
}

// ---- what comes out ----

TEST(Output, SignatureMatchesTheSignatureWriters) {
  TempDir tmp;
  const auto& c = pwtest::TreeCases().front();
  patchtest::WriteTree(tmp / "new", c.new_tree);
  // "/dev/null" stands for an empty old tree, as in a first install.
  auto w = Diff("/dev/null", tmp / "new");
  io::StringWriter sink;
  auto direct =
      validate::SignDirectory(ctx::Context::Background(), tmp / "new", sink, {pwr::CompressionAlgorithm::NONE, 0});
  ASSERT_TRUE(direct);
  EXPECT_EQ(w.sig.container, direct->container);
  // Must hold before the loop, which indexes both lists by the same number.
  ASSERT_EQ(w.sig.hashes.size(), direct->hashes.size());
  for (size_t i = 0; i < direct->hashes.size(); ++i) {
    const auto& x = w.sig.hashes[i];
    const auto& y = direct->hashes[i];
    EXPECT_EQ(std::tie(x.file_index, x.block_index, x.weak_hash, x.short_size, x.strong_hash),
              std::tie(y.file_index, y.block_index, y.weak_hash, y.short_size, y.strong_hash))
        << i;
  }
}

// Sizes and ranges near the int64 limits: the counts stop at the limit instead of
// wrapping around (what probe prints).
TEST(Output, InspectingHostileSizesSaturates) {
  tlc::Container target, source;
  target.files.push_back({"old", 0644, INT64_MAX, 0});
  source.files.push_back({"a", 0644, INT64_MAX, 0});
  source.files.push_back({"b", 0644, INT64_MAX - 1, 0});
  // The number of whole blocks in INT64_MAX bytes. With 64 KiB blocks a short block of 65535 bytes
  // is left over, and its index is `span`.
  const int64_t span = INT64_MAX / pwr::BlockSize;
  // The second range starts at that short last block and runs one block past the end of the old
  // file. Together the two series ask for nearly twice INT64_MAX bytes, so a plain sum would
  // overflow.
  patchtest::PatchSpec spec{target,
                            source,
                            {patchtest::Rsync({patchtest::BlockRange(0, 0, span), patchtest::BlockRange(0, span, 2)}),
                             patchtest::Rsync({patchtest::BlockRange(0, 1, span - 1), patchtest::BlockRange(0, 0, 1)})},
                            {}};
  auto patch = patchtest::EncodePatch(spec);
  ASSERT_TRUE(patch) << patch.error().Message();
  io::MemorySource src(*patch);
  // Works from the patch alone, so the huge files need not exist on disk.
  auto info = patchwriter::InspectPatch(src);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->series.block_ops, 4);
  EXPECT_EQ(info->series.copied_bytes, INT64_MAX);
  EXPECT_EQ(info->series.old_bytes, INT64_MAX);
}

TEST(Output, HeaderCarriesTheCompressionAndTheStreamDecompresses) {
  TempDir tmp;
  patchtest::WriteTree(tmp / "new", Tree{{{"f", std::string(300000, 'a')}}, {}, {}});
  for (auto settings : {pwr::CompressionSettings{pwr::CompressionAlgorithm::BROTLI, 1},
                        pwr::CompressionSettings{pwr::CompressionAlgorithm::BROTLI, 11},
                        pwr::CompressionSettings{pwr::CompressionAlgorithm::NONE, 0}}) {
    patchwriter::Options opts;
    opts.compression = settings;
    auto w = Diff("/dev/null", tmp / "new", opts);
    io::MemorySource src(w.patch);
    auto info = patchwriter::InspectPatch(src);
    ASSERT_TRUE(info) << settings.ToString() << ": " << info.error().Message();
    ASSERT_TRUE(info->header.compression);
    EXPECT_EQ(*info->header.compression, settings);
    EXPECT_EQ(info->stream_bytes, w.stats.stream_bytes);
    // The size limit applies only to brotli; without compression the 300000 bytes of "a" stay at
    // full length.
    if (settings.algorithm == pwr::CompressionAlgorithm::BROTLI) {
      EXPECT_LT(w.stats.patch_bytes, 10000);
    }
  }
}

TEST(Output, CancelledDiffFails) {
  TempDir tmp;
  patchtest::WriteTree(tmp / "new", Tree{{{"f", "x"}}, {}, {}});
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  // Cancelled before the diff begins, so the outcome does not depend on timing.
  cancel();
  io::StringWriter out;
  auto st = patchwriter::DiffTrees(c, "/dev/null", tmp / "new", out);
  ASSERT_FALSE(st);
  // Tested with errors::Is and not by its text, so callers can tell a cancelled diff from a failed
  // one.
  EXPECT_TRUE(errors::Is(st.error(), ctx::ErrCanceled())) << st.error().Message();
}

TEST(Output, UnknownCompressionIsRefused) {
  TempDir tmp;
  patchtest::WriteTree(tmp / "new", Tree{{{"f", "x"}}, {}, {}});
  patchwriter::Options opts;
  opts.compression = {pwr::CompressionAlgorithm::ZSTD, 3};
  io::StringWriter out;
  auto st = patchwriter::DiffTrees(ctx::Context::Background(), "/dev/null", tmp / "new", out, opts);
  ASSERT_FALSE(st);
  // The algorithm has a value in the enum, yet the writer must refuse it, and the message has to
  // name it.
  EXPECT_NE(st.error().Message().find("ZSTD"), std::string::npos);
  EXPECT_FALSE(patchwriter::ParseAlgorithm("zstd"));
  // Capital letters in the name are accepted here, so the refusal of "zstd" above is not a matter
  // of its spelling in lower case.
  EXPECT_EQ(*patchwriter::ParseAlgorithm("Brotli"), pwr::CompressionAlgorithm::BROTLI);
}

}  // namespace
