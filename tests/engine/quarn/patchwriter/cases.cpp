/*
 * Holds the table of old and new trees, makes the bytes in them, and compares a tree on disk with
 * the one wanted. Contents come from literal seeds, so a failing case repeats with the same bytes.
 * Build fills the table once and TreeCases hands out that same table from then on. CompareTree
 * reads the disk with ReadTree and first widens the wanted tree with WithParents, since the table
 * leaves out directories that its paths imply.
 */
#include "cases.h"

#include <filesystem>
#include <random>

namespace pwtest {

using patchtest::RandomBytes;
using patchtest::Tree;

namespace fs = std::filesystem;

Tree ReadTree(const std::string& dir) {
  Tree t;
  // The iterator does not descend into links to directories by default, so "to_dir" in the links
  // case gives one entry and the files of "sub" are listed once.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(dir).generic_string();
    // symlink_status looks at the link itself; status would follow it and report the type of what
    // it leads to.
    const auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      // The target text is kept as stored, unresolved, so a link that leads nowhere can be
      // compared too.
      t.links[rel] = fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      t.dirs.insert(rel);
    } else {
      t.files[rel] = patchtest::ReadFileOrEmpty(it->path().string());
    }
  }
  return t;
}

Tree WithParents(Tree t) {
  auto add = [&](const std::string& p) {
    // For "data/deep/er/nested.dat" this adds "data", "data/deep" and "data/deep/er"; a path
    // without a slash adds nothing.
    for (auto i = p.find('/'); i != std::string::npos; i = p.find('/', i + 1)) t.dirs.insert(p.substr(0, i));
  };
  for (const auto& [p, _] : t.files) add(p);
  for (const auto& [p, _] : t.links) add(p);
  // Walks a copy because add inserts into t.dirs. Parents added on the way need no visit of their
  // own, as add lists every ancestor at once.
  for (const auto& d : std::set<std::string>(t.dirs)) add(d);
  return t;
}

// A directory left behind empty counts as a difference, because ReadTree lists it and the wanted
// tree does not.
std::string CompareTree(const Tree& want, const std::string& dir) {
  return patchtest::DiffTrees(WithParents(want), ReadTree(dir));
}

std::string ExecutableLike(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    // About one piece in three is a pattern of 1 to 8 bytes repeated 1 to 32 times; the others are
    // 16 to 271 random bytes.
    if (rng() % 3 == 0) {
      const std::string pat = RandomBytes(1 + rng() % 8, rng());
      const size_t reps = 1 + rng() % 32;
      for (size_t i = 0; i < reps; ++i) out += pat;
    } else {
      out += RandomBytes(16 + rng() % 256, rng());
    }
  }
  // The last piece may run past n by up to 270 bytes; the cut makes the length exact.
  out.resize(n);
  return out;
}

// `stride` must not be 0, as it is a divisor here. Kept runs are stride / 2 up to stride / 2 +
// stride - 1 bytes long: 20000 to 59999 for a stride of 40000.
std::string ScatterEdits(const std::string& base, size_t stride, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out;
  out.reserve(base.size() + base.size() / stride * 8);
  size_t pos = 0;
  while (pos < base.size()) {
    const size_t run = std::min(base.size() - pos, stride / 2 + rng() % stride);
    out.append(base, pos, run);
    pos += run;
    // No edit follows the final run, so the result does not grow past the end of `base`.
    if (pos >= base.size()) break;
    switch (rng() % 3) {
      case 0:  // overwrite
        out += RandomBytes(1 + rng() % 4, rng());
        // Drawn apart from the bytes written, so 1 to 4 bytes replace 1 to 4 others and what
        // follows may shift by up to 3.
        pos += 1 + rng() % 4;
        break;
      case 1:  // insert
        out += RandomBytes(1 + rng() % 16, rng());
        break;
      default:  // delete
        // May step past the end of `base`; the loop condition then stops before the subtraction
        // above could wrap.
        pos += 1 + rng() % 8;
        break;
    }
  }
  return out;
}

namespace {

std::vector<TreeCase> Build() {
  std::vector<TreeCase> cases;
  const int64_t B = 65536;

  {
    TreeCase c;
    c.name = "first_install";
    // The old tree stays empty and max_literal stays -1, as all content has to travel in the
    // patch. Sizes sit on the block edges: nothing, exactly B, and B + 1.
    c.new_tree.files = {{"readme.txt", "hello\n"},
                        {"bin/game", ExecutableLike(300000, 1)},
                        {"data/zero", ""},
                        {"data/one_block", RandomBytes(B, 2)},
                        {"data/block_and_a_byte", RandomBytes(B + 1, 3)},
                        {"data/deep/er/nested.dat", RandomBytes(1000, 4)}};
    c.new_tree.dirs = {"empty", "data/also_empty"};
    c.new_tree.links = {{"current", "bin/game"}, {"data/up", "../readme.txt"}};
    cases.push_back(c);
  }
  {
    TreeCase c;
    c.name = "unchanged";
    c.old_tree.files = {{"a", RandomBytes(200000, 5)}, {"b/c", RandomBytes(B, 6)}, {"b/d", ""}, {"e", "x"}};
    c.old_tree.dirs = {"void"};
    c.old_tree.links = {{"l", "a"}};
    c.new_tree = c.old_tree;
    c.max_literal = 0;
    // Three of four files: the empty "b/d" becomes an empty DATA op, not a copy.
    c.min_whole_copies = 3;
    cases.push_back(c);
  }
  {
    TreeCase c;
    c.name = "renamed";
    const auto x = RandomBytes(150000, 7), y = ExecutableLike(70000, 8);
    c.old_tree.files = {{"old/x.bin", x}, {"y.txt", y}};
    c.new_tree.files = {{"new/place/x2.bin", x}, {"y-moved.txt", y}};
    c.max_literal = 0;
    c.min_whole_copies = 2;
    cases.push_back(c);
  }
  {
    TreeCase c;
    c.name = "swapped";
    const auto a = RandomBytes(100000, 9), b = RandomBytes(3 * B, 10);
    c.old_tree.files = {{"a", a}, {"b", b}};
    // In place, each file's new content lies under the other's path, so overwriting one too early
    // would destroy the source of the other.
    c.new_tree.files = {{"a", b}, {"b", a}};
    c.max_literal = 0;
    c.min_whole_copies = 2;
    cases.push_back(c);
  }
  {
    TreeCase c;
    c.name = "fanned_out";
    const auto s = RandomBytes(2 * B + 5, 11);
    c.old_tree.files = {{"src", s}};
    c.new_tree.files = {{"src", s}, {"copies/one", s}, {"copies/two", s}, {"three", s}};
    c.max_literal = 0;
    c.min_whole_copies = 4;
    cases.push_back(c);
  }
  {
    TreeCase c;
    c.name = "deletions_and_emptied_dirs";
    const auto keep = RandomBytes(5000, 12);
    c.old_tree.files = {{"keep", keep},   {"gone.bin", RandomBytes(90000, 13)}, {"d1/f1", "one"},
                        {"d1/f2", "two"}, {"d2/sub/f3", RandomBytes(100, 14)},  {"d3/x", "x"}};
    c.old_tree.dirs = {"d4/empty"};
    c.new_tree.files = {{"keep", keep}, {"d3/x", "x"}};
    // "d1" loses both files but is listed here, so it must survive empty, while "d2", "d2/sub",
    // "d4" and "d4/empty" must go.
    c.new_tree.dirs = {"d1"};
    c.max_literal = 0;
    cases.push_back(c);
  }
  {
    TreeCase c;
    c.name = "links";
    c.old_tree.files = {{"t1", "target one"}, {"t2", "target two"}, {"was_file", "soon a link"}, {"sub/f", "f"}};
    c.old_tree.links = {{"l1", "t1"}, {"l2", "t2"}, {"l3", "t1"}, {"was_link", "t2"}, {"to_dir", "sub"}};
    c.new_tree.files = {{"t1", "target one"}, {"t2", "target two"}, {"was_link", "now a file"}, {"sub/f", "f"}};
    c.new_tree.links = {{"l1", "t2"}, {"l3", "t1"}, {"was_file", "t1"}, {"to_dir", "sub"}, {"new_link", "sub/f"}};
    // The length of "now a file". That file takes the place of a link to "t2", so writing through
    // the old link would spoil "t2".
    c.max_literal = 10;
    cases.push_back(c);
  }
  {
    TreeCase c;
    c.name = "block_boundaries";
    const auto b64 = RandomBytes(B, 15), b64p1 = RandomBytes(B + 1, 16), grow = RandomBytes(B, 17),
               same = RandomBytes(B + 1, 18);
    c.old_tree.files = {{"zero", ""}, {"e64", b64}, {"e64p1", b64p1}, {"grow", grow}, {"same", same}};
    c.new_tree.files = {{"zero", RandomBytes(B, 19)},
                        {"e64", ""},
                        {"e64p1", b64p1.substr(0, B)},
                        {"grow", grow + "!"},
                        {"same_elsewhere", same}};
    // The new 64 KiB of "zero" and the one byte added to "grow"; everything else is copied.
    c.max_literal = B + 1;
    // Only "same_elsewhere" is a whole copy; "e64p1" keeps just the first of its two blocks.
    c.min_whole_copies = 1;
    cases.push_back(c);
  }
  {
    TreeCase c;
    c.name = "scattered_edits";
    const auto big = ExecutableLike(3 << 20, 20);
    const auto shifted = RandomBytes(2 << 20, 21);
    c.old_tree.files = {{"bin/big.exe", big}, {"shifted.dat", shifted}, {"other", RandomBytes(100000, 22)}};
    // "shifted.dat" gains 10 bytes in front and 1 after 16 of its 32 blocks. The "+" falls on an
    // old block edge, so every old block survives and 11 bytes are new.
    c.new_tree.files = {{"bin/big.exe", ScatterEdits(big, 40000, 23)},
                        {"shifted.dat", "ten bytes!" + shifted.substr(0, 1 << 20) + "+" + shifted.substr(1 << 20)},
                        {"other", c.old_tree.files["other"]}};
    // Block matching alone would carry most of big.exe; the edits themselves are small.
    c.max_literal = 64 * 1024;
    c.min_whole_copies = 1;
    cases.push_back(c);
  }
  {
    // The old file's content moves beneath the directory that takes its place.
    TreeCase c;
    c.name = "files_become_dirs";
    const auto x = RandomBytes(70000, 24), l = RandomBytes(2 * B, 25);
    c.old_tree.files = {{"x", x}, {"z", "plain"}, {"l/f", l}, {"keep", "k"}};
    // In place, "x" must become a directory while its old bytes are still the source of
    // "x/inside", and "l" turns from a directory into a link.
    c.new_tree.files = {{"x/inside", x}, {"z/now/deeper", "plain"}, {"f", l}, {"keep", "k"}};
    c.new_tree.links = {{"l", "keep"}};
    c.max_literal = 0;
    cases.push_back(c);
  }
  {
    TreeCase c;
    c.name = "dirs_become_files";
    const auto inner = RandomBytes(3000, 26);
    c.old_tree.files = {{"y/inner", inner}, {"y/more", "more"}, {"w/deep/er", "er"}};
    // "y" takes the content of "y/inner", a file inside the very directory it replaces.
    c.new_tree.files = {{"y", inner}, {"w", "now a file"}};
    cases.push_back(c);
  }
  return cases;
}

}  // namespace

const std::vector<TreeCase>& TreeCases() {
  // Built on the first call and kept until the program ends, so references into the table stay
  // valid across tests.
  static const std::vector<TreeCase> cases = Build();
  return cases;
}

}  // namespace pwtest
