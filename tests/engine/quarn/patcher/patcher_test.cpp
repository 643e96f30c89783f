/*
 * Builds patches and applies them to real folders, then compares the result with the new tree byte
 * for byte. Some patches come from diffing two written trees; others are put together op by op
 * from Series, so that one odd op, header or size can be placed exactly. Most tests run once with
 * the fresh bowl, whose result lands in out_dir, and once with the overlay bowl, which updates
 * old_dir at Commit. CountingBowl sits between patcher and bowl where a test must know which route
 * a file took. The last tests stop a run at a checkpoint and, in most cases, finish it with a new
 * patcher, pool and bowl.
 */
#include "engine/quarn/patcher/patcher.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/velm/tlc/walk.h"
#include "harness.h"
#include "patchbuilder.h"
#include "tree.h"

namespace fs = std::filesystem;
using namespace patchtest;

namespace {

std::string Rand(size_t n, uint64_t seed) { return RandomBytes(n, seed); }

// Overwrites rather than inserts, so the length stays the same as long as the edit fits: six bytes
// at 1000 replace bytes 1000 to 1005. An edit running over the end would lengthen the string, and
// a start past the end throws. The argument is a copy, so the caller's old content stays usable.
std::string Edit(std::string s, size_t at, std::string_view with) {
  s.replace(at, with.size(), with);
  return s;
}

// An old and a new build exercising every kind of change: edits, growth and shrinkage,
// additions, removals (with a directory that disappears), a rename, a swap, one file
// fanned out to three paths, empty files, directories and links.
std::pair<Tree, Tree> Builds() {
  Tree o, n;
  // A block is 65536 bytes, so this file is four full blocks and a tail of 45056. The other random
  // files are longer than one block too, which makes every one of them end in a partial block.
  std::string big = Rand(300 * 1024, 1);
  std::string same = Rand(70000, 2);
  std::string moved = Rand(130000, 3);
  std::string s1 = Rand(70000, 4), s2 = Rand(70000, 5);
  std::string fan = Rand(66000, 6);
  std::string shrink = Rand(200000, 7);

  o.files = {{"a.txt", "hello old world\n"},
             {"big.bin", big},
             {"same.bin", same},
             {"moved.bin", moved},
             {"gone.txt", "bye"},
             {"dir/old/only.txt", "only"},
             {"empty.txt", ""},
             {"grow.txt", "short"},
             {"shrink.bin", shrink},
             {"swap1", s1},
             {"swap2", s2},
             {"fan.bin", fan}};
  o.dirs = {"keep"};
  // ln2 points at gone.txt, which the new build drops, and there it points at big.bin instead. A
  // link whose own path stays but whose destination changes is thus covered, next to ln, which
  // stays as it is.
  o.links = {{"ln", "a.txt"}, {"ln2", "gone.txt"}};

  // The two edits of big.bin fall into block 0 and block 3 (200000 / 65536 is 3.05), so blocks 1,
  // 2 and 4 still match the old file and can be reused.
  n.files = {{"a.txt", "hello new world, a little longer\n"},
             {"big.bin", Edit(Edit(big, 1000, "EDITED"), 200000, "ALSO EDITED HERE")},
             {"same.bin", same},
             {"sub/moved-renamed.bin", moved},
             {"new/added.bin", Rand(90000, 8)},
             {"empty.txt", ""},
             {"new-empty.txt", ""},
             {"grow.txt", "short, then much longer than before"},
             {"shrink.bin", shrink.substr(0, 100000)},
             {"swap1", s2},
             {"swap2", s1},
             {"fan.bin", fan},
             {"fan-copy1.bin", fan},
             {"x/fan-copy2.bin", fan}};
  n.dirs = {"keep", "newdir/empty"};
  n.links = {{"ln", "a.txt"}, {"ln2", "big.bin"}, {"sub/ln3", "../same.bin"}};
  return {o, n};
}

// tmp must stay the first member: the folder paths are initialised from it, and members are
// initialised in the order they are declared. Each test makes its own Fixture because an overlay
// run that commits turns old_dir into the new tree.
struct Fixture {
  TempDir tmp;
  std::string old_dir = tmp / "old";
  std::string new_dir = tmp / "new";
  std::string out_dir = tmp / "out";
  std::string stage_dir = tmp / "stage";

  Fixture(const Tree& o, const Tree& n) {
    WriteTree(old_dir, o);
    WriteTree(new_dir, n);
  }
  // Fills in both out_dir and stage_dir whatever the kind; MakeBowl reads only the one that
  // belongs to the bowl it creates.
  Target For(BowlKind k) const { return Target{k, old_dir, out_dir, stage_dir}; }
  // Where the new tree ends up.
  std::string Result(BowlKind k) const { return k == BowlKind::Fresh ? out_dir : old_dir; }
};

pwr::CompressionSettings Brotli() { return {pwr::CompressionAlgorithm::BROTLI, 1}; }

struct RoundTrip {
  BowlKind bowl;
  bool brotli;
  bool bsdiff;
};

class RoundTripTest : public testing::TestWithParam<RoundTrip> {};

TEST_P(RoundTripTest, ProducesTheNewTree) {
  auto [o, n] = Builds();
  Fixture fx(o, n);
  DiffOptions opts;
  // Left alone, opts keeps the default compression, which the test names show as "none".
  if (GetParam().brotli) opts.compression = Brotli();
  opts.bsdiff_changed = GetParam().bsdiff;
  auto patch = DiffDirsToString(fx.old_dir, fx.new_dir, opts);
  ASSERT_TRUE(patch) << patch.error().Message();

  Recorder rec;
  // Has to be read before Apply, since the check further down needs the old tree as it was, not as
  // the run left it.
  Tree before = ReadTree(fx.old_dir);
  auto res = Apply(*patch, fx.For(GetParam().bowl), &rec.consumer);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(DiffTrees(ReadTree(fx.new_dir), ReadTree(fx.Result(GetParam().bowl))), "");
  // The fresh bowl only reads the old tree.
  if (GetParam().bowl == BowlKind::Fresh) {
    EXPECT_EQ(DiffTrees(before, ReadTree(fx.old_dir)), "");
  }

  // Progress only grows and ends complete.
  ASSERT_FALSE(rec.progress.empty());
  // Equal neighbours are allowed, as a value may be reported twice, and the 1e-12 lets
  // floating-point rounding through without hiding a real step back.
  for (size_t i = 1; i < rec.progress.size(); ++i) EXPECT_LE(rec.progress[i - 1], rec.progress[i] + 1e-12);
  EXPECT_DOUBLE_EQ(rec.progress.back(), 1.0);
  EXPECT_TRUE(rec.HasMessage("→ Created patcher"));
  // The three dirs are keep plus dir and dir/old, which exist only because dir/old/only.txt lies
  // in them; parents of files count as directories.
  EXPECT_TRUE(rec.HasMessage("before: 12 files, 3 dirs, 2 symlinks"));
}

// Five of the eight combinations, chosen so that each bowl meets both compressions and both series
// kinds at least once. The generated names, such as fresh_brotli_bsdiff, must stay unique and hold
// only letters, digits and underscores, or gtest rejects them.
INSTANTIATE_TEST_SUITE_P(All, RoundTripTest,
                         testing::Values(RoundTrip{BowlKind::Fresh, false, false},
                                         RoundTrip{BowlKind::Fresh, true, true},
                                         RoundTrip{BowlKind::Overlay, false, false},
                                         RoundTrip{BowlKind::Overlay, true, false},
                                         RoundTrip{BowlKind::Overlay, false, true}),
                         [](const auto& info) {
                           return std::string(Name(info.param.bowl)) + (info.param.brotli ? "_brotli" : "_none") +
                                  (info.param.bsdiff ? "_bsdiff" : "_rsync");
                         });

// A bowl that forwards to a real one and counts what the patcher asks of it.
class CountingBowl final : public bowl::Bowl {
 public:
  // Keeps only a reference, so the wrapped bowl has to outlive this one, and its owner remains
  // responsible for it.
  explicit CountingBowl(bowl::Bowl& inner) : inner_(inner) {}
  errors::Result<std::unique_ptr<bowl::EntryWriter>> GetWriter(int64_t i) override {
    // Recorded before the call is forwarded, so a request that the inner bowl refuses is still
    // counted. Transpose does the same.
    writers.push_back(i);
    return inner_.GetWriter(i);
  }
  errors::Result<void> Transpose(const bowl::Transposition& t) override {
    transpositions.push_back(t);
    return inner_.Transpose(t);
  }
  errors::Result<void> Commit() override { return inner_.Commit(); }
  errors::Result<void> Close() override { return inner_.Close(); }
  errors::Result<bowl::BowlCheckpoint> Save() override { return inner_.Save(); }
  errors::Result<void> Resume(const bowl::BowlCheckpoint* c) override { return inner_.Resume(c); }

  // Indexes of new files in the order the patcher asked for them. A file made by a transposition
  // does not show up here, which is how tests tell the two routes apart.
  std::vector<int64_t> writers;
  std::vector<bowl::Transposition> transpositions;

 private:
  bowl::Bowl& inner_;
};

// Old tree of the hand-made patches: a (11 bytes), b (70000 bytes), c (3 bytes).
struct Small {
  TempDir tmp;
  std::string old_dir = tmp / "old";
  std::string out_dir = tmp / "out";
  std::string stage_dir = tmp / "stage";
  std::string b = Rand(70000, 11);
  // Lists the old files in the order ops refer to them: a is 0, b is 1 and c is 2. The hand-made
  // patches hard-code these numbers, so adding or renaming an old file would shift them.
  tlc::Container target;

  Small() {
    WriteTree(old_dir, Tree{{{"a", "hello world"}, {"b", b}, {"c", "xyz"}}, {}, {}});
    // The walk must come after WriteTree, because the container is taken from what is on disk.
    target = *tlc::WalkDir(old_dir);
  }
  // Series are matched to new files by position: series[i] describes file i of source. The old
  // side is the same target container for every patch.
  PatchSpec Spec(tlc::Container source, std::vector<Series> series) const {
    return PatchSpec{target, std::move(source), std::move(series), {}};
  }
  Target For(BowlKind k) const { return Target{k, old_dir, out_dir, stage_dir}; }
};

struct Counted {
  errors::Result<void> res;
  std::vector<int64_t> writers;
  std::vector<bowl::Transposition> transpositions;
};

// Does the work of RunOnce but puts a CountingBowl between the patcher and the bowl. The pool and
// patcher are declared before the bowl and so are destroyed after it, which matters because the
// bowl is built from pointers to them. The lists are copied into the result, since the wrapper
// ends with this function.
Counted ApplyCounted(const std::string& patch, const Target& t, Recorder* rec = nullptr) {
  io::MemorySource src(patch);
  auto p = patcher::New(src, rec ? &rec->consumer : nullptr);
  if (!p) return {errors::Fail(p.error()), {}, {}};
  fspool::FsPool pool((*p)->GetTargetContainer(), t.old_dir);
  errors::Result<void> err;
  auto b = MakeBowl(t, **p, pool, nullptr, err);
  if (!b) return {err, {}, {}};
  CountingBowl cb(*b);
  auto res = (*p)->Resume(nullptr, pool, cb);
  if (res) res = cb.Commit();
  return {res, cb.writers, cb.transpositions};
}

TEST(Patcher, WholeFileBlockRangeBecomesATransposition) {
  Small s;
  auto source = MakeContainer({{"copy-of-b", 70000}});
  // Trailing operations after the full-file op are ignored.
  Series series = Unchanged(1, 70000);
  // Were this op applied, the file would come out seven bytes longer than the 70000 it is listed
  // with.
  series.ops.push_back(Data("ignored"));
  auto patch = EncodePatch(s.Spec(source, {series}));
  ASSERT_TRUE(patch);
  // Fresh has to go first: both passes share one Small, and the overlay pass renames b away in
  // old_dir, after which there would be no old file left to copy.
  for (BowlKind k : {BowlKind::Fresh, BowlKind::Overlay}) {
    SCOPED_TRACE(Name(k));
    Recorder rec;
    auto r = ApplyCounted(*patch, s.For(k), &rec);
    ASSERT_TRUE(r.res) << r.res.error().Message();
    EXPECT_TRUE(r.writers.empty());
    ASSERT_EQ(r.transpositions.size(), 1u);
    // Old file 1, which is b, becomes new file 0. The two indexes count in different containers,
    // so swapping them would name other files.
    EXPECT_EQ(r.transpositions[0], (bowl::Transposition{1, 0}));
    EXPECT_TRUE(rec.HasMessage("copy-of-b has trailing DATA op after full-file op"));
    std::string dir = k == BowlKind::Fresh ? s.out_dir : s.old_dir;
    EXPECT_EQ(ReadFileOrEmpty(dir + "/copy-of-b"), s.b);
  }
  // In place, the old file was renamed away: it was a ghost of the new tree.
  EXPECT_FALSE(fs::exists(s.old_dir + "/b"));
}

// Entries that change kind while the old content they held is still needed somewhere
// else: the old file must be read before the new directory, link or file replaces it.
struct KindChange {
  const char* name;
  Tree old_tree, new_tree;
};

// The list is a function-local static, built on the first call. It is therefore ready whenever
// gtest asks for its size, the test names or a case, and the references handed out stay valid for
// the rest of the program.
const std::vector<KindChange>& KindChanges() {
  static const std::vector<KindChange> cases = [] {
    // Only x is longer than a block, so whole-file moves are covered both for a file of two blocks
    // and for files that fit in a single partial one.
    const std::string x = Rand(70000, 31), p = Rand(3000, 32), fan = Rand(2000, 33);
    const std::string y = Rand(3000, 34), s = Rand(5000, 35);
    const std::string f = Rand(3000, 36), a = Rand(5000, 37), b = Rand(4000, 38), d = Rand(4500, 39);
    return std::vector<KindChange>{
        // x moves beneath the directory that takes its place, p moves away from it, fan
        // goes to two places, one of them beneath its own old path.
        {"file_to_dir", Tree{{{"x", x}, {"p", p}, {"fan", fan}}, {}, {}},
         Tree{{{"x/inside", x}, {"q", p}, {"p/new", "new"}, {"fan/one", fan}, {"other", fan}}, {}, {}}},
        // y's only file becomes y itself; w held only files no longer listed; v becomes a
        // copy of s, which stays.
        {"dir_to_file",
         Tree{{{"y/inner", y}, {"y/more", "more"}, {"w/deep/er", "er"}, {"v/sub/k", "kk"}, {"s", s}}, {}, {}},
         Tree{{{"y", y}, {"w", "now a file"}, {"v", s}, {"s", s}}, {}, {}}},
        {"file_to_link", Tree{{{"f", f}, {"t", "target"}}, {}, {}},
         Tree{{{"moved/f", f}, {"t", "target"}}, {}, {{"f", "t"}}}},
        // l takes a's content by a move; m takes b's by a copy, since b changes in place.
        {"link_to_file", Tree{{{"a", a}, {"b", b}}, {}, {{"l", "a"}, {"m", "b"}}},
         Tree{{{"l", a}, {"b", Edit(b, 10, "CHANGED")}, {"m", b}}, {}, {}}},
        {"dir_to_link", Tree{{{"dd/f", d}, {"dd/g", "gg"}}, {}, {}}, Tree{{{"e/f", d}}, {}, {{"dd", "e"}}}},
    };
  }();
  return cases;
}

// The parameter is an index into KindChanges and not the case itself, so the trees are not copied
// into every test and the name can be looked up from the index.
class KindChangeTest : public testing::TestWithParam<std::tuple<size_t, BowlKind>> {};

TEST_P(KindChangeTest, OldContentIsReadBeforeItsPathChangesKind) {
  const auto& c = KindChanges()[std::get<0>(GetParam())];
  const BowlKind k = std::get<1>(GetParam());
  Fixture fx(c.old_tree, c.new_tree);
  auto patch = DiffDirsToString(fx.old_dir, fx.new_dir);
  ASSERT_TRUE(patch) << patch.error().Message();
  auto r = ApplyCounted(*patch, fx.For(k));
  ASSERT_TRUE(r.res) << r.res.error().Message();
  // The old content arrives as whole-file transpositions, the case that needs care.
  EXPECT_FALSE(r.transpositions.empty());
  EXPECT_EQ(DiffTrees(ReadTree(fx.new_dir), ReadTree(fx.Result(k))), "");
}

// Range excludes its end, so the indexes are 0 to 4, and combined with two bowls they give ten
// tests, named like file_to_dir_overlay. A case added to KindChanges is picked up here without
// further change.
INSTANTIATE_TEST_SUITE_P(All, KindChangeTest,
                         testing::Combine(testing::Range<size_t>(0, KindChanges().size()),
                                          testing::Values(BowlKind::Fresh, BowlKind::Overlay)),
                         [](const auto& info) {
                           return std::string(KindChanges()[std::get<0>(info.param)].name) + "_" +
                                  Name(std::get<1>(info.param));
                         });

TEST(Patcher, ShorterBlockRangeGoesThroughAWriter) {
  Small s;
  // b-too takes both blocks of b, but in two ops of one block each. Its result equals b, yet no
  // single op spans the whole file, so it is written out like any other file instead of being
  // transposed.
  auto source = MakeContainer({{"b-prefix", 65536}, {"b-too", 70000}});
  // One block of two: not the whole file. Same span but a different size: not a copy either.
  auto patch =
      EncodePatch(s.Spec(source, {Rsync({BlockRange(1, 0, 1)}), Rsync({BlockRange(1, 0, 1), BlockRange(1, 1, 1)})}));
  ASSERT_TRUE(patch);
  auto r = ApplyCounted(*patch, s.For(BowlKind::Fresh));
  ASSERT_TRUE(r.res) << r.res.error().Message();
  EXPECT_TRUE(r.transpositions.empty());
  EXPECT_EQ(r.writers, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(ReadFileOrEmpty(s.out_dir + "/b-prefix"), s.b.substr(0, 65536));
  EXPECT_EQ(ReadFileOrEmpty(s.out_dir + "/b-too"), s.b);
}

TEST(Patcher, BlockRangesPastTheOldEndCopyWhatExists) {
  Small s;  // b: one full block and 4464 bytes
  const std::string tail = s.b.substr(65536);
  // The sizes are what is left after clipping at the end of b. "whole" asks for three blocks,
  // 196608 bytes, and gets 70000; "mixed" asks for five blocks from block 1 and gets 4464, plus
  // one literal byte on each side, which makes 4466.
  auto source = MakeContainer({{"whole", 70000}, {"tail", 4464}, {"mixed", 4466}, {"first", 65536}});
  auto patch =
      EncodePatch(s.Spec(source, {Rsync({BlockRange(1, 0, 3)}), Rsync({BlockRange(1, 1, 1)}),
                                  Rsync({Data("x"), BlockRange(1, 1, 5), Data("y")}), Rsync({BlockRange(1, 0, 1)})}));
  ASSERT_TRUE(patch);
  // The fresh pass only reads old_dir, so the overlay pass after it still starts from the original
  // tree; the other way round would not work.
  for (BowlKind k : {BowlKind::Fresh, BowlKind::Overlay}) {
    SCOPED_TRACE(Name(k));
    Recorder rec;
    ASSERT_TRUE(Apply(*patch, s.For(k), &rec.consumer));
    std::string dir = k == BowlKind::Fresh ? s.out_dir : s.old_dir;
    EXPECT_EQ(ReadFileOrEmpty(dir + "/whole"), s.b);
    EXPECT_EQ(ReadFileOrEmpty(dir + "/tail"), tail);
    EXPECT_EQ(ReadFileOrEmpty(dir + "/mixed"), "x" + tail + "y");
    EXPECT_EQ(ReadFileOrEmpty(dir + "/first"), s.b.substr(0, 65536));
    EXPECT_DOUBLE_EQ(rec.progress.back(), 1.0);
  }
}

TEST(Patcher, EmptyFileFromOneEmptyDataOp) {
  Small s;
  // An empty file still needs one op, even if it carries no bytes. A series with nothing but its
  // terminator is an error, as the terminator_alone case shows.
  auto patch = EncodePatch(s.Spec(MakeContainer({{"e", 0}}), {Rsync({Data("")})}));
  ASSERT_TRUE(patch);
  ASSERT_TRUE(Apply(*patch, s.For(BowlKind::Overlay)));
  EXPECT_TRUE(fs::is_regular_file(s.old_dir + "/e"));
  EXPECT_EQ(fs::file_size(s.old_dir + "/e"), 0u);
}

TEST(Patcher, WhitelistSkipsOtherFilesButCountsTheirBytes) {
  Small s;
  auto source = MakeContainer({{"x", 11}, {"y", 3}, {"z", 5}});
  // File 0 is a bsdiff series whose header decodes as a sync terminator when read as an
  // op (target index 2049): skipping it must follow its structure.
  Series tricky = Bsdiff(2049, {});
  // The control carries eight literal bytes that must be stepped over as part of the bsdiff
  // series. None of the three old files has index 2049 either, so this series cannot be applied,
  // only skipped.
  tricky.controls.push_back(pwr::BsdiffControl{"", "whatever", 0, false});
  auto patch = EncodePatch(s.Spec(source, {tricky, Rsync({BlockRange(2, 0, 1)}), Rsync({Data("12"), Data("345")})}));
  ASSERT_TRUE(patch);
  Recorder rec;
  io::MemorySource src(*patch);
  auto p = patcher::New(src, &rec.consumer);
  ASSERT_TRUE(p);
  (*p)->SetSourceIndexWhitelist(patcher::IndexWhitelist{{1, true}, {2, false}});
  fspool::FsPool pool((*p)->GetTargetContainer(), s.old_dir);
  auto b = bowl::NewFreshBowl(&(*p)->GetTargetContainer(), &(*p)->GetSourceContainer(), &pool, s.out_dir);
  ASSERT_TRUE(b);
  auto res = (*p)->Resume(nullptr, pool, **b);
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_TRUE((*b)->Commit());
  // Only y counts. File 0 is missing from the whitelist and file 2 is listed with false, and both
  // mean the same: skip it.
  EXPECT_EQ((*p)->GetTouchedFiles(), 1);
  EXPECT_EQ(ReadFileOrEmpty(s.out_dir + "/y"), "xyz");
  // The fresh bowl lays out the skipped files at Commit: their size, zeros.
  EXPECT_EQ(ReadFileOrEmpty(s.out_dir + "/z"), std::string(5, '\0'));
  // Skipped files are still announced by label, and their bytes count towards the total of 19, so
  // progress reaches 1.0 although only three bytes were patched.
  EXPECT_EQ(rec.labels, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_DOUBLE_EQ(rec.progress.back(), 1.0);
}

TEST(Patcher, ProgressIsReportedEvery256KiB) {
  Small s;
  std::vector<pwr::SyncOp> ops;
  // A size of 1 MiB in 64 ops of 16 KiB puts a 256 KiB mark after every 16th op. The quarters are
  // exact in binary floating point, which lets the expected list be compared without a tolerance.
  std::string content = Rand(1 << 20, 12);
  for (size_t at = 0; at < content.size(); at += 16384) ops.push_back(Data(content.substr(at, 16384)));
  auto patch = EncodePatch(s.Spec(MakeContainer({{"m", 1 << 20}}), {Rsync(ops)}));
  ASSERT_TRUE(patch);
  Recorder rec;
  ASSERT_TRUE(Apply(*patch, s.For(BowlKind::Fresh), &rec.consumer));
  // Once at the start, at 1/4, 2/4, 3/4 and 4/4 while writing, once when the file ends.
  EXPECT_EQ(rec.progress, (std::vector<double>{0, 0.25, 0.5, 0.75, 1, 1}));
}

TEST(Patcher, OutputStopsAtTheDeclaredSize) {
  Small s;
  // The file is declared with 10 bytes but its only op carries 1 MiB, so the limit has to hold
  // inside a single op and not just between ops.
  auto patch = EncodePatch(s.Spec(MakeContainer({{"p", 10}}), {Rsync({Data(Rand(1 << 20, 13))})}));
  ASSERT_TRUE(patch);
  for (BowlKind k : {BowlKind::Fresh, BowlKind::Overlay}) {
    SCOPED_TRACE(Name(k));
    fs::remove_all(s.out_dir);
    fs::remove_all(s.stage_dir);
    Recorder rec;
    auto res = Apply(*patch, s.For(k), &rec.consumer);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), "corrupted patch: 'p' grows past its size of 10 B (10 bytes)");
    // Progress must not count the surplus: measured against a total of 10 bytes, the full op would
    // push it far above 1.
    for (double p : rec.progress) {
      EXPECT_GE(p, 0);
      EXPECT_LE(p, 1);
    }
    const std::string written = (k == BowlKind::Fresh ? s.out_dir : s.stage_dir) + "/p";
    // The error may come before anything has been created, so a missing file counts as zero bytes.
    // What does exist must stop at the declared 10.
    EXPECT_LE(fs::exists(written) ? fs::file_size(written) : 0u, 10u);
  }
}

// A stage folder reused after an earlier run that stopped before Commit: what that run
// staged (a longer new file, a longer overlay) leaves nothing in the new tree.
TEST(Patcher, SecondApplyIntoAUsedStage) {
  Small s;
  // b2 differs from b in one byte at most, whereas the first run stages 70000 unrelated bytes for
  // it. Anything left over from that overlay would therefore show up in the final comparison.
  const std::string b2 = Edit(s.b, 100, "X");
  auto first = EncodePatch(
      s.Spec(MakeContainer({{"a", 11}, {"b", 70000}, {"c", 3}, {"n", 100000}}),
             {Unchanged(0, 11), Rsync({Data(Rand(70000, 14))}), Unchanged(2, 3), Rsync({Data(Rand(100000, 15))})}));
  auto second = EncodePatch(s.Spec(MakeContainer({{"a", 11}, {"b", 70000}, {"c", 3}, {"n", 5}}),
                                   {Unchanged(0, 11), Rsync({Data(b2)}), Unchanged(2, 3), Rsync({Data("short")})}));
  ASSERT_TRUE(first && second);
  // Without the commit, the stage folder keeps its 100000-byte n while old_dir is unchanged. The
  // second patch can then be applied to the same old tree and has to cut n down to five bytes.
  auto staged = RunOnce(*first, s.For(BowlKind::Overlay), nullptr, nullptr, nullptr, /*commit=*/false);
  ASSERT_TRUE(staged) << staged.error().Message();
  ASSERT_EQ(fs::file_size(s.stage_dir + "/n"), 100000u);

  auto res = Apply(*second, s.For(BowlKind::Overlay));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(
      DiffTrees(Tree{{{"a", "hello world"}, {"b", b2}, {"c", "xyz"}, {"n", "short"}}, {}, {}}, ReadTree(s.old_dir)),
      "");
}

struct ErrorCase {
  const char* name;
  // A function and not a finished patch, because the patch needs the old container of a Small,
  // which exists only once the test runs.
  std::function<std::string(const Small&)> patch;
  std::string want;  // the whole message, or a prefix when it ends with "…"
};

// Lets the case functions return a plain string. gtest's ASSERT macros work only in functions that
// return void, so a patch that cannot be encoded throws instead, which gtest reports as a failure
// of that test.
std::string Must(errors::Result<std::string> r) {
  if (!r) throw std::runtime_error(r.error().Message());
  return *r;
}

class PatcherErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(PatcherErrorTest, FailsWithItsText) {
  Small s;
  std::string patch = GetParam().patch(s);
  for (BowlKind k : {BowlKind::Fresh, BowlKind::Overlay}) {
    SCOPED_TRACE(Name(k));
    fs::remove_all(s.out_dir);
    auto before = ReadTree(s.old_dir);
    auto res = Apply(patch, s.For(k));
    ASSERT_FALSE(res);
    const std::string& want = GetParam().want;
    // The ellipsis takes three bytes in UTF-8, hence the 3 cut off before comparing. A text of
    // nothing but the ellipsis leaves an empty prefix, which accepts any message, so such a case
    // only demands that the run fails.
    if (want.ends_with("…")) {
      EXPECT_TRUE(res.error().Message().starts_with(want.substr(0, want.size() - 3))) << res.error().Message();
    } else {
      EXPECT_EQ(res.error().Message(), want);
    }
    // An interrupted in-place patch leaves the old tree as it was.
    EXPECT_EQ(DiffTrees(before, ReadTree(s.old_dir)), "");
  }
}

// Without its terminator the series simply ends with the patch, so the reader runs out of input
// while it still expects another message.
Series Short(Series s) {
  s.omit_terminator = true;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PatcherErrorTest,
    testing::Values(
        ErrorCase{"file_index_mismatch",
                  [](const Small& s) {
                    Series third = Rsync({Data("3")});
                    // The series stands at position 2 but claims file 3. The two before it are
                    // valid, so the check is seen to follow the running index and not just the
                    // first file.
                    third.header_file_index = 3;
                    return Must(EncodePatch(s.Spec(MakeContainer({{"p", 1}, {"q", 1}, {"r", 1}}),
                                                   {Rsync({Data("1")}), Rsync({Data("2")}), third})));
                  },
                  "corrupted patch or internal error: expected file 2, got file 3"},
        ErrorCase{"unknown_series_kind",
                  [](const Small& s) {
                    Series x = Rsync({Data("1")});
                    x.header_type = 7;
                    return Must(EncodePatch(s.Spec(MakeContainer({{"p", 1}}), {x})));
                  },
                  "unknown patch series kind 7 for 'p'"},
        ErrorCase{"terminator_alone",
                  [](const Small& s) {
                    return Must(EncodePatch(s.Spec(MakeContainer({{"p", 0}}), {Rsync({})})));
                  },
                  "unknown sync op type: HEY_YOU_DID_IT"},
        ErrorCase{"unknown_op_type",
                  [](const Small& s) {
                    // The bad op comes second, after a valid one, so the type is checked for later
                    // ops as well as for the one that opens the series.
                    pwr::SyncOp op = Data("1");
                    op.type = static_cast<pwr::SyncOp::Type>(5);
                    return Must(EncodePatch(s.Spec(MakeContainer({{"p", 2}}), {Rsync({Data("1"), op})})));
                  },
                  "unknown sync op type: 5"},
        ErrorCase{
            "bsdiff_one_byte_short",
            [](const Small& s) {
              // "hello world" rebuilt without its last byte, for a file listed as 11 bytes.
              return Must(EncodePatch(s.Spec(MakeContainer({{"a", 11}}), {BsdiffOf(0, "hello world", "hello worl")})));
            },
            "corrupted patch: expected 'a' to be 11 B (11 bytes) after patching, but it's 10 B (10 bytes)"},
        ErrorCase{"rsync_one_byte_short",
                  [](const Small& s) {
                    return Must(EncodePatch(s.Spec(MakeContainer({{"p", 2}}), {Rsync({Data("1")})})));
                  },
                  "corrupted patch: expected 'p' to be 2 B (2 bytes) after patching, but it's 1 B (1 bytes)"},
        ErrorCase{
            "rsync_short_old_file",
            [](const Small& s) {
              // Old file a holds 11 bytes; the new file is listed with a whole block.
              return Must(EncodePatch(s.Spec(MakeContainer({{"p", 65536}}), {Rsync({BlockRange(0, 0, 1)})})));
            },
            "corrupted patch: expected 'p' to be 64.00 KiB (65536 bytes) after patching, but it's 11 B (11 bytes)"},
        ErrorCase{"rsync_data_past_the_size",
                  [](const Small& s) {
                    // Each op fits the two bytes on its own; only their sum, 1 + 2 = 3, goes over.
                    // The limit thus applies to the running total of the file.
                    return Must(EncodePatch(s.Spec(MakeContainer({{"p", 2}}), {Rsync({Data("1"), Data("23")})})));
                  },
                  "corrupted patch: 'p' grows past its size of 2 B (2 bytes)"},
        ErrorCase{"rsync_block_past_the_size",
                  [](const Small& s) {
                    // The message gives the nominal span of the op, 2 * 65536 = 131072 bytes,
                    // although b holds only 70000.
                    return Must(EncodePatch(s.Spec(MakeContainer({{"p", 100}}), {Rsync({BlockRange(1, 0, 2)})})));
                  },
                  "While copying 131072 bytes: corrupted patch: 'p' grows past its size of 100 B (100 bytes)"},
        ErrorCase{
            "bsdiff_past_the_size",
            [](const Small& s) {
              return Must(EncodePatch(s.Spec(MakeContainer({{"a", 5}}), {BsdiffOf(0, "hello world", "hello world")})));
            },
            "corrupted patch: 'a' grows past its size of 5 B (5 bytes)…"},
        ErrorCase{"bsdiff_wrong_sentinel",
                  [](const Small& s) {
                    // The controls rebuild the file correctly and only the closing message is
                    // wrong, so right content alone does not make a series acceptable.
                    Series x = BsdiffOf(0, "hello world", "hello world");
                    x.bsdiff_sentinel = Data("no");
                    return Must(EncodePatch(s.Spec(MakeContainer({{"a", 11}}), {x})));
                  },
                  "corrupt patch: expected sentinel SyncOp after bsdiff series, got DATA"},
        ErrorCase{"block_range_target_out_of_range",
                  [](const Small& s) {
                    return Must(EncodePatch(s.Spec(MakeContainer({{"p", 10}}), {Rsync({BlockRange(99, 0, 1)})})));
                  },
                  "corrupted patch: no such target file 99 (3 files)"},
        ErrorCase{"bsdiff_target_out_of_range",
                  [](const Small& s) {
                    return Must(EncodePatch(s.Spec(MakeContainer({{"p", 0}}), {Bsdiff(-1, {})})));
                  },
                  "corrupted patch: no such target file -1 (3 files)"},
        ErrorCase{"bsdiff_reads_past_old_end",
                  [](const Small& s) {
                    // The add data is 20 bytes long, but old file a has only 11 to add it to, so
                    // the read comes up short at 11.
                    return Must(
                        EncodePatch(s.Spec(MakeContainer({{"p", 20}}),
                                           {Bsdiff(0, {pwr::BsdiffControl{std::string(20, 1), "", 0, false}})})));
                  },
                  "bsdiff-add: expected to copy 20 bytes but copied 11…"},
        ErrorCase{"truncated_series",
                  [](const Small& s) {
                    return Must(EncodePatch(s.Spec(MakeContainer({{"p", 1}}), {Short(Rsync({Data("1")}))})));
                  },
                  "…"},
        ErrorCase{"wrong_magic", [](const Small&) { return std::string("\x01\x02\x03\x04\x00", 5); },
                  "wrong magic (invalid input file)"},
        ErrorCase{"header_without_compression", [](const Small&) { return std::string("\x00\x5f\xef\x0f\x00", 5); },
                  "no compression specified"},
        ErrorCase{"gzip",
                  [](const Small& s) {
                    // Encoding has to succeed here, or Must would throw. The expected failure is
                    // on the reading side, where RunOnce registers brotli and nothing for GZIP.
                    PatchSpec spec = s.Spec(MakeContainer({{"p", 1}}), {Rsync({Data("1")})});
                    spec.compression.algorithm = pwr::CompressionAlgorithm::GZIP;
                    return Must(EncodePatch(spec));
                  },
                  "no decompressor registered for GZIP"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- stopping and resuming ----

// Wants a checkpoint at every save point and stops at the n-th one it gets.
class StopAt final : public patcher::SaveConsumer {
 public:
  explicit StopAt(int n) : n_(n) {}
  bool ShouldSave() override { return true; }
  errors::Result<patcher::AfterSaveAction> Save(const patcher::Checkpoint& c) override {
    // Counts from 1, so StopAt(1) stops at the first checkpoint. The checkpoint is copied, as the
    // reference belongs to the patcher. If the run yields fewer than n_ of them, saved stays empty
    // and the run goes on to its normal end.
    if (++seen_ == n_) {
      saved = c;
      return patcher::AfterSaveAction::Stop;
    }
    return patcher::AfterSaveAction::Continue;
  }
  std::optional<patcher::Checkpoint> saved;

 private:
  int n_;
  int seen_ = 0;
};

struct ResumeCase {
  BowlKind bowl;
  bool brotli;
};

class StopResumeTest : public testing::TestWithParam<ResumeCase> {};

TEST_P(StopResumeTest, EverySavePointResumesToTheSameTree) {
  // Small files and many small ops, so the patch has a few dozen save points of every
  // kind: inside rsync and bsdiff series, in new and in changed files.
  Tree o, n;
  // Two full blocks and a tail of 8928 bytes. The edits below land in block 0 and block 2 (135000
  // is past 131072), so edit.bin mixes reused and changed data.
  std::string base = Rand(140000, 21);
  o.files = {{"keep.bin", Rand(70000, 22)}, {"edit.bin", base}, {"gone", "x"}, {"swap1", "one"}, {"swap2", "two"}};
  n.files = {{"keep.bin", o.files["keep.bin"]},
             {"moved/keep-copy.bin", o.files["keep.bin"]},
             {"edit.bin", Edit(Edit(base, 100, "CHANGED"), 135000, "AND HERE")},
             {"fresh.bin", Rand(30000, 23)},
             {"swap1", "two"},
             {"swap2", "one"}};
  n.links = {{"l", "edit.bin"}};
  const ResumeCase pc = GetParam();

  for (bool bsdiff : {false, true}) {
    std::string patch;
    {
      // This Fixture exists only to make the patch, which is kept as a string after the folders
      // are done with. Every stop below gets its own Fixture with the same two trees, since a
      // finished overlay run has already changed its old_dir.
      Fixture fx(o, n);
      DiffOptions opts;
      opts.bsdiff_changed = bsdiff;
      opts.max_data_op = 8192;
      if (pc.brotli) opts.compression = Brotli();
      auto p = DiffDirsToString(fx.old_dir, fx.new_dir, opts);
      ASSERT_TRUE(p);
      patch = std::move(*p);
    }
    int stops = 0;
    // The loop has no limit of its own and ends when a run finishes without being stopped. With 12
    // checkpoints in a patch, k = 1 to 12 would each stop and resume, and k = 13 would run through
    // and leave stops at 12.
    for (int k = 1;; ++k) {
      SCOPED_TRACE(testing::Message() << "bsdiff " << bsdiff << " stop at " << k);
      Fixture fx(o, n);
      StopAt stop(k);
      auto first = RunOnce(patch, fx.For(pc.bowl), nullptr, &stop, nullptr);
      if (first) {
        // Ran to the end without the k-th checkpoint: every save point was tried.
        EXPECT_EQ(DiffTrees(ReadTree(fx.new_dir), ReadTree(fx.Result(pc.bowl))), "");
        break;
      }
      ASSERT_TRUE(errors::Is(first.error(), patcher::ErrStop())) << first.error().Message();
      EXPECT_EQ(first.error().Message(), "patching was stopped after save!");
      // RunOnce reports the stop as an error, so it skips Commit but still closes the bowl. The
      // checkpoint and the files on disk are all that the second run has to go on.
      ASSERT_TRUE(stop.saved);
      ++stops;
      if (pc.bowl == BowlKind::Overlay) {
        // Nothing of the old tree changes before Commit.
        EXPECT_EQ(DiffTrees(o, ReadTree(fx.old_dir)), "");
      }
      // A new process: new patcher, pool and bowl over the same folders.
      auto second = RunOnce(patch, fx.For(pc.bowl), &*stop.saved, nullptr, nullptr);
      ASSERT_TRUE(second) << second.error().Message();
      ASSERT_EQ(DiffTrees(ReadTree(fx.new_dir), ReadTree(fx.Result(pc.bowl))), "");
    }
    // Guards against passing for nothing: if the patcher offered hardly any checkpoints, the loop
    // would end at once without having tested a resume.
    EXPECT_GE(stops, 5);
  }
}

INSTANTIATE_TEST_SUITE_P(All, StopResumeTest,
                         testing::Values(ResumeCase{BowlKind::Fresh, false}, ResumeCase{BowlKind::Fresh, true},
                                         ResumeCase{BowlKind::Overlay, false}, ResumeCase{BowlKind::Overlay, true}),
                         [](const auto& info) {
                           return std::string(Name(info.param.bowl)) + (info.param.brotli ? "_brotli" : "_none");
                         });

TEST(Patcher, StopsAfterTheFirstSavePointThatGetsACheckpoint) {
  Small s;
  // Four ops of one byte each make the offset in the checkpoint equal to the number of ops applied
  // so far.
  auto patch = EncodePatch(s.Spec(MakeContainer({{"p", 4}}), {Rsync({Data("1"), Data("2"), Data("3"), Data("4")})}));
  ASSERT_TRUE(patch);
  StopAt stop(1);
  auto res = RunOnce(*patch, s.For(BowlKind::Fresh), nullptr, &stop, nullptr);
  ASSERT_FALSE(res);
  EXPECT_TRUE(errors::Is(res.error(), patcher::ErrStop()));
  ASSERT_TRUE(stop.saved);
  // The first op was applied before the first save point.
  EXPECT_EQ(stop.saved->file_index, 0);
  EXPECT_EQ(stop.saved->kind, patcher::FileKind::Rsync);
  ASSERT_TRUE(stop.saved->rsync);
  // An offset of 1 means that the writer's position was saved after the first op and before the
  // second, so a resumed run would continue with "2".
  EXPECT_EQ(stop.saved->rsync->writer_checkpoint.offset, 1);
  // Only the first byte is compared, because nothing is promised about the rest of a file that was
  // stopped midway. A missing file reads as empty and fails the check without throwing.
  EXPECT_EQ(ReadFileOrEmpty(s.out_dir + "/p").substr(0, 1), "1");
}

}  // namespace
