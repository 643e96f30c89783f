// Hostile patches: whatever a patch says, nothing outside the output and stage folders
// is created, replaced, removed or read into the new tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "harness.h"
#include "patchbuilder.h"
#include "tree.h"

namespace fs = std::filesystem;
using namespace patchtest;

namespace {

// An old build holding a link "lib" that leads to a folder outside it.
struct Trap {
  TempDir tmp;
  std::string outside = tmp / "outside";
  std::string old_dir = tmp / "build";
  std::string out_dir = tmp / "out";
  std::string stage_dir = tmp / "stage";
  Tree outside_before;

  Trap() {
    WriteTree(outside, Tree{{{"secret", "top secret"}}, {}, {}});
    WriteTree(old_dir, Tree{{{"a", "plain"}}, {}, {{"lib", outside}}});
    outside_before = ReadTree(outside);
  }
  Target For(BowlKind k) const { return Target{k, old_dir, out_dir, stage_dir}; }
  void ExpectOutsideUntouched() const { EXPECT_EQ(DiffTrees(outside_before, ReadTree(outside)), ""); }
  // No file of the result holds the secret.
  void ExpectNoLeak(const std::string& dir) const {
    if (!fs::exists(dir)) return;
    for (const auto& [p, data] : ReadTree(dir).files) EXPECT_EQ(data.find("top secret"), std::string::npos) << p;
  }
};

struct Case {
  const char* name;
  PatchSpec spec;
};

std::vector<Case> Cases() {
  auto a = MakeContainer({{"a", 5}});
  std::vector<Case> cs;
  // Listings that try to leave the tree are refused when the patch is opened.
  cs.push_back({"source_parent", {a, MakeContainer({{"../outside/secret", 3}}), {Rsync({Data("pwn")})}, {}}});
  cs.push_back({"source_absolute", {a, MakeContainer({{"/tmp/pwned", 3}}), {Rsync({Data("pwn")})}, {}}});
  cs.push_back({"target_parent",
                {MakeContainer({{"../outside/secret", 10}}), MakeContainer({{"x", 10}}), {Unchanged(0, 10)}, {}}});
  cs.push_back({"dir_parent", {a, MakeContainer({}, {"../outside/newdir"}), {}, {}}});
  cs.push_back(
      {"link_beside_its_own_file", {a, MakeContainer({{"l/x", 3}}, {}, {{"l", "/tmp"}}), {Rsync({Data("pwn")})}, {}}});
  // Paths that are clean but lead through the old tree's link.
  cs.push_back({"write_through_link", {a, MakeContainer({{"lib/secret", 3}}), {Rsync({Data("pwn")})}, {}}});
  cs.push_back({"write_new_file_through_link", {a, MakeContainer({{"lib/new", 3}}), {Rsync({Data("pwn")})}, {}}});
  cs.push_back({"read_through_link",
                {MakeContainer({{"lib/secret", 10}}), MakeContainer({{"copy", 10}}), {Unchanged(0, 10)}, {}}});
  cs.push_back({"block_read_through_link",
                {MakeContainer({{"lib/secret", 10}}),
                 MakeContainer({{"copy", 10}}),
                 {Rsync({BlockRange(0, 0, 1), Data("")})},
                 {}}});
  cs.push_back({"bsdiff_read_through_link",
                {MakeContainer({{"lib/secret", 10}}),
                 MakeContainer({{"copy", 10}}),
                 {BsdiffOf(0, "top secret", "top secret")},
                 {}}});
  cs.push_back({"ghost_through_link",
                {MakeContainer({{"lib/secret", 10}, {"a", 5}}), MakeContainer({{"a", 5}}), {Unchanged(1, 5)}, {}}});
  cs.push_back({"dir_through_link", {a, MakeContainer({}, {"lib/sub"}), {}, {}}});
  cs.push_back({"link_through_link", {a, MakeContainer({}, {}, {{"lib/l", "x"}}), {}, {}}});
  // Indices no patch writer produces.
  cs.push_back({"block_range_out_of_range", {a, MakeContainer({{"x", 3}}), {Rsync({BlockRange(7, 0, 1)})}, {}}});
  cs.push_back({"negative_block", {a, MakeContainer({{"x", 3}}), {Rsync({BlockRange(0, -1, 1), Data("")})}, {}}});
  cs.push_back({"huge_span", {a, MakeContainer({{"x", 3}}), {Rsync({BlockRange(0, 1, INT64_MAX)})}, {}}});
  cs.push_back({"bsdiff_out_of_range", {a, MakeContainer({{"x", 3}}), {Bsdiff(1, {})}, {}}});
  return cs;
}

class HostilePatchTest : public testing::TestWithParam<BowlKind> {};

TEST_P(HostilePatchTest, NothingOutsideChanges) {
  for (auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    Trap t;
    auto patch = EncodePatch(c.spec);
    ASSERT_TRUE(patch);
    auto res = Apply(*patch, t.For(GetParam()));
    // Some cases may succeed harmlessly (a fresh output folder holds no link; a ghost
    // behind a link is left alone; a block range past the old end copies nothing); none
    // may reach outside.
    std::set<std::string> must_fail = {"read_through_link",        "block_read_through_link",
                                       "bsdiff_read_through_link", "block_range_out_of_range",
                                       "negative_block",           "bsdiff_out_of_range"};
    if (GetParam() == BowlKind::Overlay) {
      must_fail.insert({"write_through_link", "write_new_file_through_link", "dir_through_link", "link_through_link"});
    }
    if (must_fail.contains(c.name)) {
      EXPECT_FALSE(res) << "unexpected success";
    }
    t.ExpectOutsideUntouched();
    t.ExpectNoLeak(t.out_dir);
    t.ExpectNoLeak(t.old_dir);
    EXPECT_FALSE(fs::exists("/tmp/pwned"));
    // The link itself is either still there or replaced inside the tree, never followed.
    EXPECT_TRUE(fs::exists(t.outside + "/secret"));
  }
}

INSTANTIATE_TEST_SUITE_P(Bowls, HostilePatchTest, testing::Values(BowlKind::Fresh, BowlKind::Overlay),
                         [](const auto& info) { return std::string(Name(info.param)); });

TEST(HostilePatch, BadListingsFailBeforeAnythingIsWritten) {
  for (auto& c : Cases()) {
    std::string name = c.name;
    if (!name.ends_with("parent") && !name.ends_with("absolute") && name != "link_beside_its_own_file") continue;
    SCOPED_TRACE(name);
    Trap t;
    auto patch = EncodePatch(c.spec);
    ASSERT_TRUE(patch);
    auto res = Apply(*patch, t.For(BowlKind::Fresh));
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Message().starts_with("invalid ")) << res.error().Message();
    EXPECT_FALSE(fs::exists(t.out_dir));
    res = Apply(*patch, t.For(BowlKind::Overlay));
    ASSERT_FALSE(res);
    EXPECT_FALSE(fs::exists(t.stage_dir));
  }
}

}  // namespace
