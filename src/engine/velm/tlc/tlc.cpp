/*
 * Turns the listing of a tree (files, directories, symlinks) into bytes and back, prints it,
 * checks it, compares it with another and lays it out on disk. Decoding checks only the wire
 * format; path, case and layout checks are separate calls, of which Prepare makes ValidatePaths
 * itself. The position of an entry in the file list matters, because FixPermissions asks the pool
 * for contents by that index, so comparisons sort pointers and leave the lists as they are. Most
 * checks walk all three lists through ForEachEntry and stop at the first problem.
 */
#include "engine/velm/tlc/tlc.h"

#include <fcntl.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "base/io/filemode.h"
#include "base/safepath/safepath.h"
#include "base/strfmt/strfmt.h"
#include "engine/velm/pools/pool.h"
#include "engine/velm/protowire/protowire.h"

namespace tlc {

namespace pw = protowire;

namespace {

// Stores the bytes of a string field, reusing the string's capacity.
errors::Result<bool> Store(std::string& dst, errors::Result<std::string_view> v) {
  if (!v) return errors::Fail(v.error());
  // The view points into the message being decoded, so the bytes are copied to let the entry
  // outlive that buffer.
  dst.assign(*v);
  return true;
}

}  // namespace

// ---- messages ----

void Dir::Encode(std::string& out) const {
  pw::AppendBytesField(out, 1, path);
  pw::AppendVarintField(out, 2, mode);
}

// Returning false, for an unknown number or a known one with another wire type, makes ForEachField
// skip the value. The reader must not have been advanced in that case, which is why the type is
// tested before anything is read.
errors::Result<void> Dir::Merge(std::string_view data) {
  return pw::ForEachField(data, "Dir", [this](uint32_t f, pw::WireType t, pw::Reader& r) -> errors::Result<bool> {
    if (f == 1 && t == pw::WireType::Bytes) return Store(path, r.Bytes());
    if (f == 2 && t == pw::WireType::Varint) return pw::Store(mode, pw::Uint32(r));
    return false;
  });
}

void File::Encode(std::string& out) const {
  pw::AppendBytesField(out, 1, path);
  pw::AppendVarintField(out, 2, mode);
  // A zero size or offset is left out and comes back as the default after Reset. A negative one
  // would take ten bytes, as its two's complement.
  pw::AppendVarintField(out, 3, static_cast<uint64_t>(size));
  pw::AppendVarintField(out, 4, static_cast<uint64_t>(offset));
}

errors::Result<void> File::Merge(std::string_view data) {
  return pw::ForEachField(data, "File", [this](uint32_t f, pw::WireType t, pw::Reader& r) -> errors::Result<bool> {
    if (f == 1 && t == pw::WireType::Bytes) return Store(path, r.Bytes());
    // Path is the one length-delimited field, so from here on a single test covers the wire type
    // of the three numbers.
    if (t != pw::WireType::Varint) return false;
    if (f == 2) return pw::Store(mode, pw::Uint32(r));
    if (f == 3) return pw::Store(size, pw::Int64(r));
    if (f == 4) return pw::Store(offset, pw::Int64(r));
    return false;
  });
}

void Symlink::Encode(std::string& out) const {
  pw::AppendBytesField(out, 1, path);
  pw::AppendVarintField(out, 2, mode);
  pw::AppendBytesField(out, 3, dest);
}

errors::Result<void> Symlink::Merge(std::string_view data) {
  return pw::ForEachField(data, "Symlink", [this](uint32_t f, pw::WireType t, pw::Reader& r) -> errors::Result<bool> {
    if (f == 1 && t == pw::WireType::Bytes) return Store(path, r.Bytes());
    if (f == 2 && t == pw::WireType::Varint) return pw::Store(mode, pw::Uint32(r));
    if (f == 3 && t == pw::WireType::Bytes) return Store(dest, r.Bytes());
    return false;
  });
}

void Container::Encode(std::string& out) const {
  // An entry's length goes in front of its bytes, so each entry is first encoded here and then
  // appended. Sharing one buffer saves an allocation per entry.
  std::string scratch;
  auto put = [&](uint32_t field, const auto& msg) {
    scratch.clear();
    msg.Encode(scratch);
    // Writes the entry even when it encodes to nothing. Dropping an all-default file would shift
    // the index of every file after it.
    pw::AppendMessageField(out, field, scratch);
  };
  for (const auto& f : files) put(1, f);
  for (const auto& d : dirs) put(2, d);
  for (const auto& s : symlinks) put(3, s);
  pw::AppendVarintField(out, 16, static_cast<uint64_t>(size));
}

void Container::Reset() {
  files.clear();
  dirs.clear();
  symlinks.clear();
  size = 0;
}

// Entries are appended to the lists, while size is replaced by the last value read. Merging into a
// container that already has entries therefore extends it; protowire::Decode calls Reset first to
// start empty.
errors::Result<void> Container::Merge(std::string_view data) {
  // Each entry is a fresh message: its own decoding, with its position in the error.
  auto entry = [](auto& list, const char* what, errors::Result<std::string_view> b) -> errors::Result<bool> {
    auto bytes = TRY(std::move(b));
    // The entry joins the list before it is decoded, so size() - 1 is its own index in the error.
    // After a failure the partly decoded entry is still in the list.
    if (auto d = protowire::Decode(list.emplace_back(), bytes); !d) {
      return errors::Fail(errors::Wrap(strfmt::Sprintf("decoding %s %d", what, list.size() - 1), d.error()));
    }
    return true;
  };
  return pw::ForEachField(data, "Container", [&](uint32_t f, pw::WireType t, pw::Reader& r) -> errors::Result<bool> {
    if (t == pw::WireType::Bytes) {
      if (f == 1) return entry(files, "file", r.Bytes());
      if (f == 2) return entry(dirs, "dir", r.Bytes());
      if (f == 3) return entry(symlinks, "symlink", r.Bytes());
    }
    if (f == 16 && t == pw::WireType::Varint) return pw::Store(size, pw::Int64(r));
    return false;
  });
}

// ---- text forms ----

std::string HumanSize(int64_t bytes) {
  // Negative values also take this branch and are printed as plain bytes.
  if (bytes < 1024) return strfmt::Sprintf("%d B", bytes);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(bytes) / 1024.0;
  size_t u = 0;
  // The first division has already been made, so unit 0 is KiB: 1536 gives 1.50 KiB, and 1048576
  // goes round once to give 1.00 MiB. The second condition stops at the last unit instead of
  // running off the array.
  while (v >= 1024.0 && u + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++u;
  }
  return strfmt::Sprintf("%.2f %s", v, kUnits[u]);
}

std::string DirLine(const Dir& d) { return strfmt::Sprintf("%s %10s %s/", io::FileModeString(d.mode), "-", d.path); }

std::string FileLine(const File& f) {
  return strfmt::Sprintf("%s %10s %s", io::FileModeString(f.mode), HumanSize(f.size), f.path);
}

std::string SymlinkLine(const Symlink& s) {
  return strfmt::Sprintf("%s %10s %s -> %s", io::FileModeString(s.mode), "-", s.path, s.dest);
}

std::string Container::Stats() const {
  return strfmt::Sprintf("%d files, %d dirs, %d symlinks", files.size(), dirs.size(), symlinks.size());
}

std::string Container::Format() const { return strfmt::Sprintf("%s (%s)", HumanSize(size), Stats()); }

void Container::Print(const std::function<void(const std::string&)>& output) const {
  for (const auto& d : dirs) output(DirLine(d));
  for (const auto& s : symlinks) output(SymlinkLine(s));
  for (const auto& f : files) output(FileLine(f));
}

// ---- iteration ----

void Container::ForEachEntry(const std::function<ForEachOutcome(Entry&)>& cb) {
  // The order is directories, files, symlinks, and a break from the callback ends the whole walk,
  // not just the current list. This overload lets the callback change the entries in place.
  for (auto& d : dirs)
    if (cb(d) == ForEachBreak) return;
  for (auto& f : files)
    if (cb(f) == ForEachBreak) return;
  for (auto& s : symlinks)
    if (cb(s) == ForEachBreak) return;
}

void Container::ForEachEntry(const std::function<ForEachOutcome(const Entry&)>& cb) const {
  for (const auto& d : dirs)
    if (cb(d) == ForEachBreak) return;
  for (const auto& f : files)
    if (cb(f) == ForEachBreak) return;
  for (const auto& s : symlinks)
    if (cb(s) == ForEachBreak) return;
}

// ---- checks ----

errors::Result<void> Container::Validate() const {
  // Keys are views of the paths in this container, and each value is the line of the first entry
  // seen with that path.
  std::unordered_map<std::string_view, std::string> seen;
  std::vector<std::string> problems;
  auto visit = [&](std::string_view path, std::string line) {
    // An existing entry is not overwritten, so three entries with one path give two problems, both
    // naming the first. The line is copied because the message still needs it.
    auto [it, fresh] = seen.try_emplace(path, line);
    if (!fresh) problems.push_back(strfmt::Sprintf("Two entries have the same name:\n%s\n%s", it->second, line));
  };
  for (const auto& f : files) visit(f.path, FileLine(f));
  for (const auto& s : symlinks) visit(s.path, SymlinkLine(s));
  for (const auto& d : dirs) visit(d.path, DirLine(d));
  if (problems.empty()) return {};
  std::string text = "Invalid container, found the following problems:\n";
  for (size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) text += "\n\n";
    text += problems[i];
  }
  return errors::Fail(errors::New(std::move(text)));
}

namespace {

// Case-insensitive file systems fold more than ASCII, so non-ASCII letters are lowered
// too, through a C.UTF-8 locale object (the process locale is left alone).
locale_t Utf8Locale() {
  // Created once, on first use, and kept for the life of the process. It is null if the system
  // lacks this locale, and Lower then folds ASCII only.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Writes one code point in one to four bytes, six bits in each continuation byte. For U+00E9 the
// first byte is 0xC0 | 3 = 0xC3 and the second 0x80 | 0x29 = 0xA9.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Lowers a path for comparison only. ASCII takes the short way; other characters are decoded,
// lowered one code point at a time and encoded again. For example C3 89 decodes to 0xC9, is
// lowered to 0xE9 and comes out as C3 A9.
std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = Utf8Locale();
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b);
      ++i;
      continue;
    }
    // Decode one sequence; anything malformed is kept byte for byte.
    int len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    char32_t c = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // Checked before the loop reads on, so a sequence cut off by the end of the path is treated as
    // malformed.
    bool ok = len != 0 && i + static_cast<size_t>(len) <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      auto cb = static_cast<uint8_t>(s[i + static_cast<size_t>(k)]);
      if ((cb & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (cb & 0x3F);
    }
    if (!ok || loc == static_cast<locale_t>(nullptr)) {
      // Only the lead byte is passed through. The next round tries the following byte as a new
      // start, so valid text after a broken sequence is still lowered.
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    auto lowered = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
    if (lowered == c) {
      // Copied from the input and not re-encoded, so a character without a lowercase form keeps
      // its exact bytes.
      out.append(s.substr(i, static_cast<size_t>(len)));
    } else {
      AppendUtf8(out, lowered);
    }
    i += static_cast<size_t>(len);
  }
  return out;
}

}  // namespace

// The map goes from the lowered path to the original spelling, which the message needs. Two
// entries with the very same path count as a conflict too.
errors::Result<void> Container::AssertCaseInsensitiveSafe() const {
  std::unordered_map<std::string, std::string_view> seen;
  std::optional<errors::Error> err;
  ForEachEntry([&](const Entry& e) {
    auto [it, fresh] = seen.try_emplace(Lower(e.GetPath()), e.GetPath());
    if (fresh) return ForEachContinue;
    err = errors::New(strfmt::Sprintf("Case conflict betwen (%s) and (%s)", it->second, e.GetPath()));
    return ForEachBreak;
  });
  if (err) return errors::Fail(*err);
  return {};
}

errors::Result<void> Container::ValidatePaths() const {
  std::optional<errors::Error> err;
  ForEachEntry([&](const Entry& e) {
    auto ok = safepath::ValidateRelPath(e.GetPath());
    if (ok) return ForEachContinue;
    err = ok.error();
    return ForEachBreak;
  });
  if (err) return errors::Fail(*err);
  return {};
}

namespace {

// Polynomial hashes modulo 2^61 - 1 with a base drawn per process: every prefix of a path
// costs one step more than the prefix before it, and no container can be made to
// collide on purpose.
class PathHasher {
 public:
  static constexpr uint64_t kMod = (uint64_t{1} << 61) - 1;

  PathHasher() {
    static const uint64_t base = [] {
      std::random_device rd;
      uint64_t b = (static_cast<uint64_t>(rd()) << 32) ^ rd();
      // The base ends up between 256 and kMod - 257, so it is never 0 or 1, which would make the
      // hash ignore most of the path or the order of its bytes.
      return 256 + b % (kMod - 512);
    }();
    base_ = base;
  }
  // Returns h * base + c + 1 modulo kMod. Adding 1 lets a zero byte change the hash even from the
  // starting value 0.
  uint64_t Step(uint64_t h, unsigned char c) const {
    unsigned __int128 x = static_cast<unsigned __int128>(h) * base_ + c + 1;
    // Since 2^61 is 1 modulo kMod, the bits above 61 can simply be added to the low ones. With h
    // and the base below kMod the sum stays under 2 * kMod, so one subtraction finishes the
    // reduction.
    uint64_t r = static_cast<uint64_t>(x & kMod) + static_cast<uint64_t>(x >> 61);
    return r >= kMod ? r - kMod : r;
  }

 private:
  uint64_t base_;
};

// Paths by hash; equal hashes are told apart by comparing the paths themselves.
class PathSet {
 public:
  // Holds views, so the strings behind the paths must outlive the set and stay unchanged. The size
  // only reserves room.
  explicit PathSet(size_t n) { m_.reserve(n); }
  // False when `p` was there already.
  bool Insert(uint64_t h, std::string_view p) {
    if (Contains(h, p)) return false;
    m_.emplace(h, p);
    return true;
  }
  bool Contains(uint64_t h, std::string_view p) const {
    auto [b, e] = m_.equal_range(h);
    for (auto it = b; it != e; ++it) {
      if (it->second == p) return true;
    }
    return false;
  }

 private:
  std::unordered_multimap<uint64_t, std::string_view> m_;
};

}  // namespace

// Makes two passes: the first looks for a path used twice, the second for an entry beneath a file
// or symlink. Hashing each path as it is scanned keeps the work proportional to the total path
// length, where hashing every parent separately would grow with depth.
errors::Result<void> Container::CheckLayout() const {
  const PathHasher hasher;
  auto hash = [&](std::string_view p) {
    uint64_t h = 0;
    for (char c : p) h = hasher.Step(h, static_cast<unsigned char>(c));
    return h;
  };
  {
    // Lives in its own block so that its memory is released before the second set is built.
    PathSet seen(files.size() + dirs.size() + symlinks.size());
    bool duplicate = false;
    ForEachEntry([&](const Entry& e) {
      duplicate = !seen.Insert(hash(e.GetPath()), e.GetPath());
      return duplicate ? ForEachBreak : ForEachContinue;
    });
    // Validate formats every entry for its report: only worth it once there is one.
    if (duplicate) return Validate();
  }

  PathSet leaves(files.size() + symlinks.size());
  // The results of Insert are not needed, as duplicates were ruled out above.
  for (const auto& f : files) leaves.Insert(hash(f.path), f.path);
  for (const auto& s : symlinks) leaves.Insert(hash(s.path), s.path);
  if (files.empty() && symlinks.empty()) return {};
  std::optional<errors::Error> err;
  ForEachEntry([&](const Entry& e) {
    const std::string_view p = e.GetPath();
    uint64_t h = 0;
    for (size_t i = 0; i < p.size(); ++i) {
      // Here h covers exactly the bytes before position i, so it must be tested before the slash
      // is mixed in below. For a/b/c the lookups are a at i = 1 and a/b at i = 3; if a is a file,
      // the first one fails the container.
      if (p[i] == '/' && leaves.Contains(h, p.substr(0, i))) {
        err = errors::New(strfmt::Sprintf("%s lies beneath %s, which is not a directory", strfmt::Quote(p),
                                          strfmt::Quote(p.substr(0, i))));
        return ForEachBreak;
      }
      h = hasher.Step(h, static_cast<unsigned char>(p[i]));
    }
    return ForEachContinue;
  });
  if (err) return errors::Fail(*err);
  return {};
}

// ---- comparison ----

namespace {

std::string JoinList(const std::vector<std::string_view>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    out += v[i];
  }
  return out;
}

// The sorted paths of `a` missing from sorted `b`.
std::vector<std::string_view> Missing(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::vector<std::string_view> out;
  // Needs both lists sorted. Repeats are counted: a path twice in the first list and once in the
  // second is reported once.
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// Returns pointers into the list, which must therefore not change while the result is in use. Only
// the pointers are sorted.
template <class T, class Keep>
std::vector<const T*> SortedEntries(const std::vector<T>& list, Keep keep) {
  std::vector<const T*> out;
  out.reserve(list.size());
  for (const auto& e : list)
    if (keep(e.path)) out.push_back(&e);
  std::sort(out.begin(), out.end(), [](const T* a, const T* b) { return a->path < b->path; });
  return out;
}

template <class T>
std::vector<std::string_view> Paths(const std::vector<const T*>& v) {
  std::vector<std::string_view> out;
  out.reserve(v.size());
  for (const T* e : v) out.push_back(e->path);
  return out;
}

// Compares the sorted lists; returns the count or position message, or nothing.
template <class T>
std::optional<errors::Error> CompareLists(std::string_view noun, const std::vector<const T*>& expected,
                                          const std::vector<const T*>& found) {
  // When the counts differ, the message lists the paths on either side only. When they agree, the
  // first differing position is reported, and that index is into the sorted, filtered lists and
  // not into the container.
  auto ep = Paths(expected), fp = Paths(found);
  if (ep.size() != fp.size()) {
    return errors::New(strfmt::Sprintf("expected %d %ss, got %d %ss (missing: [%s], extra: [%s])", ep.size(), noun,
                                       fp.size(), noun, JoinList(Missing(ep, fp)), JoinList(Missing(fp, ep))));
  }
  for (size_t i = 0; i < ep.size(); ++i) {
    if (ep[i] != fp[i]) {
      return errors::New(strfmt::Sprintf("expected %s %d to be %s, was %s", noun, i, ep[i], fp[i]));
    }
  }
  return std::nullopt;
}

// EnsureEqual leaves these out on both sides, so neither their presence nor their absence makes a
// difference.
bool KeepDir(std::string_view p) { return p != "Client/locales" && p != "Client/.sentry-native"; }

bool KeepFile(std::string_view p) {
  if (p == "Client/Coherent_UI.log" || p == "Client/msquic32.dll" ||
      p == "Client/Orlith.app/Contents/MacOS/msquic32.dll" || p == ".DS_Store") {
    return false;
  }
  // The leading slash limits this to a whole file name in some directory; the one at the top has
  // no slash and is matched above.
  return !p.ends_with("/.DS_Store");
}

bool KeepAny(std::string_view) { return true; }

}  // namespace

// Compares paths, symlink targets and file sizes, but not modes or offsets. Directories come
// first, then symlinks, then files, and the first difference is returned.
errors::Result<void> Container::EnsureEqual(const Container& found) const {
  {
    auto e = SortedEntries(dirs, KeepDir), f = SortedEntries(found.dirs, KeepDir);
    if (auto err = CompareLists("dir", e, f)) return errors::Fail(*err);
  }
  {
    auto e = SortedEntries(symlinks, KeepAny), f = SortedEntries(found.symlinks, KeepAny);
    if (auto err = CompareLists("symlink", e, f)) return errors::Fail(*err);
    // CompareLists has passed, so both lists have the same length and the same path at each index,
    // and entries can be compared pairwise.
    for (size_t i = 0; i < e.size(); ++i) {
      if (e[i]->dest != f[i]->dest) {
        return errors::Fail(errors::New(
            strfmt::Sprintf("expected symlink %s to point to %s, pointed to %s", e[i]->path, e[i]->dest, f[i]->dest)));
      }
    }
  }
  {
    auto e = SortedEntries(files, KeepFile), f = SortedEntries(found.files, KeepFile);
    if (auto err = CompareLists("file", e, f)) return errors::Fail(*err);
    for (size_t i = 0; i < e.size(); ++i) {
      if (e[i]->size != f[i]->size) {
        return errors::Fail(errors::New(
            strfmt::Sprintf("expected file %s to have size %d, had size %d", e[i]->path, e[i]->size, f[i]->size)));
      }
    }
  }
  return {};
}

// ---- laying out a tree ----

namespace {
mode_t Perm(uint32_t mode) { return static_cast<mode_t>(mode & io::kModePerm); }
}  // namespace

errors::Result<void> Container::Prepare(const std::string& base_path) const {
  // Downloaded containers are checked whole before the first write.
  TRY(ValidatePaths());
  // The base path is the caller's own and is created directly; everything below it goes through
  // the root opened next.
  TRY(io::MkdirAll(base_path, 0755));
  auto root = TRY(safepath::Root::Open(base_path));

  // Directories come first so that files have somewhere to go, and symlinks last so that no file
  // is opened through a link made here.
  for (const auto& d : dirs) {
    if (auto ok = root.MkdirAll(d.path, Perm(d.mode)); !ok) return ok;
    auto f = root.Open(d.path, O_RDONLY | O_DIRECTORY, 0);
    if (!f) return errors::Fail(f.error());
    // Set explicitly because a directory that was already there keeps its old mode, and the umask
    // can remove bits from a new one.
    if (auto ok = (*f)->Chmod(Perm(d.mode)); !ok) return ok;
  }
  for (const auto& file : files) {
    // Opened without O_TRUNC, so an existing file keeps its bytes up to the new size; Truncate
    // then cuts or extends it to the listed length.
    auto f = root.Open(file.path, O_WRONLY | O_CREAT, Perm(file.mode));
    if (!f) return errors::Fail(f.error());
    if (auto ok = (*f)->Truncate(file.size); !ok) return ok;
    if (auto ok = (*f)->Chmod(Perm(file.mode)); !ok) return ok;
    if (auto ok = (*f)->Close(); !ok) return ok;
  }
  for (const auto& s : symlinks) {
    // A symlink cannot be created over an existing name, so whatever is there, even a whole
    // directory, is removed first.
    if (auto ok = root.RemoveAll(s.path); !ok) return ok;
    if (auto ok = root.Symlink(s.path, s.dest); !ok) return ok;
  }
  return {};
}

// ---- executables ----

errors::Result<void> Container::FixPermissions(pools::Pool& pool) {
  // The loop sits in a lambda so that an early return from it still reaches the Close below.
  auto run = [&]() -> errors::Result<void> {
    for (size_t i = 0; i < files.size(); ++i) {
      File& f = files[i];
      // Four bytes are read below, and a shorter file could not fill the buffer.
      if (f.size <= 3) continue;
      auto r = TRY(pool.GetReader(static_cast<int64_t>(i)));
      std::array<char, 4> buf{};
      auto full = io::ReadFull(*r, buf);
      if (!full) return errors::Fail(full.error());
      // Compared as unsigned: where char is signed, a byte such as 0xCE would be negative and
      // never match.
      auto b = [&](int k) { return static_cast<uint8_t>(buf[k]); };
      bool exec = ((b(0) == 0xCE || b(0) == 0xCF) && b(1) == 0xFA && b(2) == 0xED && b(3) == 0xFE) ||
                  (b(0) == 0xCA && b(1) == 0xFE && b(2) == 0xBA && b(3) == 0xBE) ||
                  (b(0) == 0x7F && buf[1] == 'E' && buf[2] == 'L' && buf[3] == 'F') || (buf[0] == '#' && buf[1] == '!');
      // Only adds the execute bits; a file that does not match keeps the mode it had.
      if (exec) f.mode |= 0111;
    }
    return {};
  };
  auto res = run();
  auto closed = pool.Close();
  // A read error takes precedence over a close error, since it came first and explains more.
  if (!res) return res;
  return closed;
}

FilterResult KeepAll(std::string_view) { return FilterKeep; }

}  // namespace tlc
