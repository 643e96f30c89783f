/*
 * Tests a writer that compares new content with an old file and emits SKIP and FRESH ops, and a
 * patcher that replays those ops over the old file in place. MakeOverlay runs the writer from
 * start to finish, Ops decodes its output for comparison, and ApplyInPlace replays a staged
 * overlay on a real file. Framed assembles streams by hand for the malformed cases. Writes are
 * buffered, so offsets are taken after Flush or Finalize, and Finalize has to come last because it
 * adds the terminator the patcher needs.
 */
#include "engine/quarn/overlay/overlay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "base/io/filesource.h"
#include "engine/quarn/pwr/layout.h"
#include "engine/quarn/wire/wire.h"

namespace {

namespace fs = std::filesystem;
using pwr::OverlayOp;
using Type = OverlayOp::Type;

std::string Random(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

// Flips the bytes of [from, to) so every one of them differs.
std::string Flip(std::string s, size_t from, size_t to) {
  // The range must satisfy from <= to <= size, as subspan does not check it. Complementing a byte
  // can never give the same byte back.
  std::span<char> bytes(s.data(), s.size());
  for (char& b : bytes.subspan(from, to - from)) b = static_cast<char>(~b);
  return s;
}

OverlayOp Skip(int64_t n) {
  OverlayOp op;
  op.type = Type::SKIP;
  op.len = n;
  return op;
}
OverlayOp Fresh(std::string data) {
  OverlayOp op;
  op.type = Type::FRESH;
  op.data = std::move(data);
  return op;
}
OverlayOp Done() {
  OverlayOp op;
  op.type = Type::HEY_YOU_DID_IT;
  return op;
}

// Prints lengths instead of contents, so a failed comparison of random data stays readable. The
// terminator has no case of its own and appears as its number, "type 2040". Callers that care
// about the bytes compare the ops themselves as well.
std::string Describe(const std::vector<OverlayOp>& ops) {
  std::ostringstream s;
  for (const auto& op : ops) {
    switch (op.type) {
      case Type::SKIP:
        s << "SKIP " << op.len << "; ";
        break;
      case Type::FRESH:
        s << "FRESH " << op.data.size() << "; ";
        break;
      default:
        s << "type " << static_cast<int>(op.type) << "; ";
    }
  }
  return s.str();
}

// Writes `new_data` against `old_data` in writes of `chunk` bytes (0: one write), then finalizes.
std::string MakeOverlay(const std::string& old_data, const std::string& new_data, size_t chunk = 0) {
  io::BytesReader old(old_data);
  io::StringWriter out;
  auto w = overlay::NewOverlayWriter(&old, 0, &out, 0);
  EXPECT_TRUE(w.has_value());
  // Keeps the step above zero. With empty new data the loop does not run, and Finalize alone
  // completes the overlay.
  if (chunk == 0) chunk = std::max<size_t>(new_data.size(), 1);
  for (size_t at = 0; at < new_data.size(); at += chunk) {
    auto n = (*w)->Write(std::string_view(new_data).substr(at, chunk));
    EXPECT_TRUE(n.has_value());
  }
  EXPECT_TRUE((*w)->Finalize().has_value());
  // ReadOffset counts new content, even past the end of the old file, while OverlayOffset counts
  // the bytes emitted, prelude included.
  EXPECT_EQ((*w)->ReadOffset(), static_cast<int64_t>(new_data.size()));
  EXPECT_EQ((*w)->OverlayOffset(), static_cast<int64_t>(out.str().size()));
  return out.str();
}

// The prelude must be consumed before the first op can be decoded. Reading goes on until
// ReadMessage fails, so ops placed after a terminator would show up here too, unlike in Patch.
std::vector<OverlayOp> Ops(const std::string& overlay_file) {
  io::MemorySource src(overlay_file);
  wire::ReadContext rctx(&src);
  EXPECT_TRUE(pwr::ReadOverlayPrelude(rctx).has_value());
  std::vector<OverlayOp> ops;
  OverlayOp op;
  while (rctx.ReadMessage(op).has_value()) ops.push_back(op);
  return ops;
}

TEST(OverlayWriter, OpsForEachShapeOfChange) {
  const std::string base = Random(30000, 1);
  const std::string r = Random(20000, 2);
  // One differing byte, 8192 equal, one differing, 8193 equal, one differing.
  const std::string old_mixed = Random(1 + 8192 + 1 + 8193 + 1, 3);
  // The differing bytes are at 0, 8193 and 16387. The 8192 equal bytes between the first two do
  // not exceed the threshold and join the fresh data, giving FRESH 8194. The next run is 8193 long
  // and becomes a SKIP, leaving one byte for the last FRESH.
  std::string new_mixed = Flip(Flip(Flip(old_mixed, 0, 1), 8193, 8194), 16387, 16388);
  // Every other byte of [10001, 10100) differs: equal bytes inside the changed stretch, none
  // of which may start the skip that follows it.
  std::string new_sparse = base;
  // The last changed index is 10099, so the fresh stretch is [10001, 10100), 99 bytes, and the
  // skip after it covers the remaining 19900.
  for (size_t i = 10001; i < 10100; i += 2) new_sparse[i] = static_cast<char>(~new_sparse[i]);
  struct Case {
    const char* name;
    std::string old_data, new_data;
    std::vector<OverlayOp> want;
  };
  // Lengths add up to the new file: 10000 + 100 + 19900 = 30000 in the first case. A shorter new
  // file gets no op for the removed tail; whoever applies the overlay has to truncate.
  const std::vector<Case> cases = {
      {"a changed stretch in the middle",
       base,
       Flip(base, 10000, 10100),
       {Skip(10000), Fresh(Flip(base, 10000, 10100).substr(10000, 100)), Skip(19900), Done()}},
      {"a stretch where every other byte changed",
       base,
       new_sparse,
       {Skip(10001), Fresh(new_sparse.substr(10001, 99)), Skip(19900), Done()}},
      {"8192 equal bytes stay fresh", r.substr(0, 8192), r.substr(0, 8192), {Fresh(r.substr(0, 8192)), Done()}},
      {"8193 equal bytes are skipped", r.substr(0, 8193), r.substr(0, 8193), {Skip(8193), Done()}},
      {"runs at the threshold inside a piece",
       old_mixed,
       new_mixed,
       {Fresh(new_mixed.substr(0, 8194)), Skip(8193), Fresh(new_mixed.substr(16387)), Done()}},
      {"longer than the old file", r, r + "tail", {Skip(20000), Fresh("tail"), Done()}},
      {"shorter than the old file", r, r.substr(0, 9000), {Skip(9000), Done()}},
      {"old file empty", "", "abc", {Fresh("abc"), Done()}},
      {"new file empty", r, "", {Done()}},
  };
  for (const auto& c : cases) {
    auto ops = Ops(MakeOverlay(c.old_data, c.new_data));
    EXPECT_EQ(Describe(ops), Describe(c.want)) << c.name;
    // Describe shows sizes only, so this comparison is what checks the fresh bytes.
    EXPECT_TRUE(ops == c.want) << c.name;
  }
}

// 300000 = 2 * 131072 + 37856, and neighbouring skips are not merged across pieces. In the second
// run, 131 writes give 131000 bytes, so the first piece is completed by 72 bytes of the 132nd
// write.
TEST(OverlayWriter, RunsNeverSpanPieces) {
  const std::string same = Random(300000, 4);
  // One write: pieces of 128 KiB each become their own SKIP.
  EXPECT_EQ(Describe(Ops(MakeOverlay(same, same))), "SKIP 131072; SKIP 131072; SKIP 37856; type 2040; ");
  // Writes of 1000 bytes are gathered by the buffer into the same pieces.
  EXPECT_EQ(Describe(Ops(MakeOverlay(same, same, 1000))), "SKIP 131072; SKIP 131072; SKIP 37856; type 2040; ");
}

TEST(OverlayWriter, PreludeOnlyAtOffsetZero) {
  const std::string data = Random(100, 5);
  {
    io::BytesReader old(data);
    io::StringWriter out;
    auto w = overlay::NewOverlayWriter(&old, 0, &out, 0);
    ASSERT_TRUE(w.has_value());
    // The length is passed explicitly because the text starts with a zero byte, where a plain C
    // string would end.
    EXPECT_EQ(out.str(), std::string("\x00\x6f\xef\x0f\x00", 5));
    EXPECT_EQ((*w)->OverlayOffset(), 5);
  }
  {
    io::BytesReader old(data);
    io::StringWriter out;
    // A non-zero overlay offset marks a resumed overlay whose prelude is already in place. Both
    // offsets serve as starting counts: 40 plus the three bytes written gives the 43 checked
    // below.
    auto w = overlay::NewOverlayWriter(&old, 40, &out, 1234);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(out.str(), "");
    ASSERT_TRUE((*w)->Write("xyz").has_value());
    EXPECT_EQ(out.str(), "") << "writes are buffered until a flush";
    ASSERT_TRUE((*w)->Flush().has_value());
    EXPECT_EQ((*w)->ReadOffset(), 43);
    EXPECT_EQ((*w)->OverlayOffset(), 1234 + static_cast<int64_t>(out.str().size()));
  }
}

TEST(OverlayWriter, OldFileReadErrorsAreReturned) {
  class Failing final : public io::Reader {
   public:
    errors::Result<size_t> Read(std::span<char>) override { return errors::Fail(errors::New("bad sector")); }
  } old;
  io::StringWriter out;
  auto w = overlay::NewOverlayWriter(&old, 0, &out, 0);
  ASSERT_TRUE(w.has_value());
  // Three bytes stay in the buffer, so the old file is not touched yet and the error appears at
  // Flush.
  ASSERT_TRUE((*w)->Write("abc").has_value());
  auto f = (*w)->Flush();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Message(), "reading old file: bad sector");
  // Finalize must not report success after a failed comparison, or an incomplete overlay would
  // pass for a finished one.
  EXPECT_FALSE((*w)->Finalize().has_value());
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in the buffer it is given, which is why the template is a
    // mutable local string.
    std::string tmpl = (fs::temp_directory_path() / "overlay-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  // Tests declare the directory before the files they open in it, so the handles are closed by the
  // time it is removed.
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before anyone reads it.
void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Applies the staged overlay to `target` in place and cuts it where the overlay ends.
errors::Result<void> ApplyInPlace(const std::string& overlay_path, const std::string& target) {
  auto src = io::FileSource::Open(overlay_path);
  if (!src) return errors::Fail(src.error());
  // Opened without O_TRUNC: skipped ranges are not in the overlay, so the old bytes have to
  // survive in the target.
  auto out = io::File::Open(target, O_WRONLY);
  if (!out) return errors::Fail(out.error());
  overlay::OverlayPatchContext pc;
  if (auto ok = pc.Patch(**src, **out); !ok) return ok;
  // After a successful Patch the position is the end of the new content, since skips and writes
  // both advance it. Cutting there removes what is left of a longer old file; for the "shrunk"
  // case that is everything from 300001 on. A failed patch returns earlier, without truncating.
  auto end = (*out)->Seek(0, io::Whence::Current);
  if (!end) return errors::Fail(end.error());
  return (*out)->Truncate(*end);
}

TEST(OverlayPatch, RewritesFilesInPlace) {
  const std::string old_data = Random(1 << 20, 6);
  std::string edited = Flip(old_data, 5000, 5100);
  edited = Flip(edited, 400000, 400001);
  // Replaces 50000 bytes with as many others, so the length and the later offsets stay the same.
  edited.replace(700000, 50000, Random(50000, 7));
  struct Case {
    const char* name;
    std::string new_data;
    size_t chunk;
  };
  // The write sizes vary how input meets the 128 KiB pieces: 4096 divides a piece evenly, 77777
  // straddles its boundaries, 131072 matches it and 0 sends everything at once. The "emptied"
  // overlay contains no data ops, so the truncation does all the work.
  const std::vector<Case> cases = {
      {"scattered edits", edited, 4096},       {"grown", edited + Random(100000, 8), 77777},
      {"shrunk", edited.substr(0, 300001), 0}, {"emptied", "", 0},
      {"unchanged", old_data, 131072},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "target", old_data);
    WriteFile(dir / "staged", MakeOverlay(old_data, c.new_data, c.chunk));
    auto ok = ApplyInPlace(dir / "staged", dir / "target");
    // The streamed message is evaluated only if the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(ok.has_value()) << c.name << ": " << ok.error().Message();
    EXPECT_TRUE(ReadFile(dir / "target") == c.new_data) << c.name;
  }
}

// Simulates a stop and restart: the first block saves a checkpoint, writes on and ends without
// Finalize, and the second continues from the saved offsets with new handles. The result must
// equal an uninterrupted run.
TEST(OverlayPatch, ResumesFromSavedOffsets) {
  TempDir dir;
  const std::string old_data = Random(600000, 9);
  std::string new_data = Flip(old_data, 100, 200);
  new_data = Flip(new_data, 350000, 350500);
  new_data += "appended";
  WriteFile(dir / "old", old_data);

  int64_t read_offset = 0, overlay_offset = 0;
  {
    auto old = io::File::Open(dir / "old", O_RDONLY);
    auto staged = io::File::Open(dir / "staged", O_WRONLY | O_CREAT, 0644);
    ASSERT_TRUE(old && staged);
    auto w = overlay::NewOverlayWriter(old->get(), 0, staged->get(), 0);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE((*w)->Write(std::string_view(new_data).substr(0, 250000)).has_value());
    // The flush must precede reading the offsets. Otherwise they would not account for bytes still
    // in the buffer, and the resumed run could not line up with them.
    ASSERT_TRUE((*w)->Flush().has_value());
    read_offset = (*w)->ReadOffset();
    overlay_offset = (*w)->OverlayOffset();
    EXPECT_EQ(read_offset, 250000);
    // Work done after the checkpoint and lost with the stop: it left bytes behind.
    ASSERT_TRUE((*w)->Write(std::string_view(new_data).substr(250000, 200000)).has_value());
    ASSERT_TRUE((*w)->Flush().has_value());
  }
  {
    auto old = io::File::Open(dir / "old", O_RDONLY);
    // No O_TRUNC here either, as the ops before the checkpoint are still needed. Output from after
    // the checkpoint is overwritten from overlay_offset on.
    auto staged = io::File::Open(dir / "staged", O_WRONLY);
    ASSERT_TRUE(old && staged);
    // New descriptors start at 0, so the test moves both files itself to match the offsets it
    // hands to the writer.
    ASSERT_TRUE((*old)->Seek(read_offset, io::Whence::Start).has_value());
    ASSERT_TRUE((*staged)->Seek(overlay_offset, io::Whence::Start).has_value());
    auto w = overlay::NewOverlayWriter(old->get(), read_offset, staged->get(), overlay_offset);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ((*w)->OverlayOffset(), overlay_offset) << "no second prelude";
    // Input resumes at byte 250000 of the new content, exactly where the checkpoint was taken, so
    // the edit at 350000 is written again.
    ASSERT_TRUE((*w)->Write(std::string_view(new_data).substr(static_cast<size_t>(read_offset))).has_value());
    ASSERT_TRUE((*w)->Finalize().has_value());
    EXPECT_EQ((*w)->ReadOffset(), static_cast<int64_t>(new_data.size()));
  }
  WriteFile(dir / "target", old_data);
  ASSERT_TRUE(ApplyInPlace(dir / "staged", dir / "target").has_value());
  EXPECT_TRUE(ReadFile(dir / "target") == new_data);
}

// Produces the same layout as the writer, magic then header then ops, but accepts combinations the
// writer tests never produce, such as a foreign magic, a negative skip or no terminator.
std::string Framed(int32_t magic, const std::vector<OverlayOp>& ops) {
  io::StringWriter out;
  wire::WriteContext wctx(&out);
  EXPECT_TRUE(wctx.WriteMagic(magic).has_value());
  EXPECT_TRUE(wctx.WriteMessage(pwr::OverlayHeader{}).has_value());
  for (const auto& op : ops) EXPECT_TRUE(wctx.WriteMessage(op).has_value());
  return out.str();
}

TEST(OverlayPatch, BadOverlays) {
  OverlayOp unknown = Fresh("ignored");
  // A type value the patcher does not handle. Its data must not reach the target, nor may it move
  // the position: the following Skip(1) still puts "Q" at index 1.
  unknown.type = static_cast<Type>(7);
  struct Case {
    const char* name;
    std::string file;
    std::string want_error;  // empty: success
    std::string want_target;
  };
  // The expected targets also show that ops take effect as they are read. With the terminator
  // missing, "XY" has already replaced "cd" when the error comes, so a failed patch can leave the
  // target partly changed. Cutting the last stream to 9 bytes ends it inside its first op, and
  // nothing is written.
  const std::vector<Case> cases = {
      {"missing terminator", Framed(pwr::OverlayMagic, {Skip(2), Fresh("XY")}), "EOF", "abXYefgh"},
      {"wrong magic", Framed(pwr::PatchMagic, {Done()}), "wrong magic (invalid input file)", "abcdefgh"},
      {"negative skip", Framed(pwr::OverlayMagic, {Fresh("Z"), Skip(-1), Done()}), "invalid overlay skip of -1 bytes",
       "Zbcdefgh"},
      {"unknown op ignored", Framed(pwr::OverlayMagic, {unknown, Skip(1), Fresh("Q"), Done()}), "", "aQcdefgh"},
      {"nothing after the terminator is read", Framed(pwr::OverlayMagic, {Done(), Fresh("NO")}), "", "abcdefgh"},
      {"truncated frame", Framed(pwr::OverlayMagic, {Fresh("abc")}).substr(0, 9), "unexpected EOF", "abcdefgh"},
  };
  for (const auto& c : cases) {
    io::MemorySource src(c.file);
    // An in-memory target: a string written and sought like a file.
    class Target final : public io::Writer, public io::Seeker {
     public:
      std::string data = "abcdefgh";
      int64_t pos = 0;
      errors::Result<size_t> Write(std::string_view d) override {
        // Grows the string only when the write passes its end. Otherwise the bytes are overwritten
        // and those after them stay, as in a file.
        if (data.size() < pos + d.size()) data.resize(pos + d.size());
        data.replace(static_cast<size_t>(pos), d.size(), d);
        pos += static_cast<int64_t>(d.size());
        return d.size();
      }
      errors::Result<int64_t> Seek(int64_t off, io::Whence w) override {
        // Skips have to be relative moves; an absolute seek would ignore where the preceding
        // writes ended.
        EXPECT_EQ(w, io::Whence::Current);
        pos += off;
        return pos;
      }
    } target;
    overlay::OverlayPatchContext pc;
    // The same object serves as writer and seeker, because both must share one position.
    auto ok = pc.Patch(src, target, target);
    if (c.want_error.empty()) {
      EXPECT_TRUE(ok.has_value()) << c.name << ": " << ok.error().Message();
    } else {
      ASSERT_FALSE(ok.has_value()) << c.name;
      EXPECT_NE(ok.error().Message().find(c.want_error), std::string::npos) << c.name << ": " << ok.error().Message();
    }
    EXPECT_EQ(target.data, c.want_target) << c.name;
  }
}

TEST(OverlayPatch, MissingTerminatorIsEndOfStream) {
  std::string file = Framed(pwr::OverlayMagic, {Skip(1)});
  io::MemorySource src(file);
  TempDir dir;
  WriteFile(dir / "t", "xyz");
  auto out = io::File::Open(dir / "t", O_WRONLY);
  ASSERT_TRUE(out.has_value());
  overlay::OverlayPatchContext pc;
  auto ok = pc.Patch(src, **out);
  ASSERT_FALSE(ok.has_value());
  // Checks the identity of the error rather than its text, so callers can recognise an overlay
  // that stops before its terminator.
  EXPECT_TRUE(errors::Is(ok.error(), io::ErrEOF())) << ok.error().Message();
}

// Kept stretches (block ranges in place) are neither read nor compared: a SKIP each,
// between the pieces written around them, and the patched file is the new content.
TEST(OverlayWriter, KeptStretchesBecomeSkips) {
  const std::string old_data = Random(300000, 4);
  std::string new_data = Flip(old_data, 100, 110);
  new_data.append("tail");
  io::BytesReader old(old_data);
  io::StringWriter out;
  auto w = overlay::NewOverlayWriter(&old, 0, &out, 0);
  ASSERT_TRUE(w);
  // Bytes 100 to 109 differ, but the equal runs around them are 100 and 90 bytes, far below the
  // threshold, so the whole piece becomes FRESH 200.
  ASSERT_TRUE((*w)->Write(std::string_view(new_data).substr(0, 200)));
  // Covers [200, 200200), where old and new are identical here. The caller must guarantee that,
  // since nothing is compared. The buffered 200 bytes come out first, and the kept range is one
  // SKIP even though it is longer than a piece.
  ASSERT_TRUE((*w)->Keep(200000));
  // What remains is 99804 bytes: 99800 equal to the old file, then the four of "tail" beyond its
  // end.
  ASSERT_TRUE((*w)->Write(std::string_view(new_data).substr(200200)));
  ASSERT_TRUE((*w)->Finalize());
  EXPECT_EQ((*w)->ReadOffset(), static_cast<int64_t>(new_data.size()));
  EXPECT_EQ(Describe(Ops(out.str())), "FRESH 200; SKIP 200000; SKIP 99800; FRESH 4; type 2040; ");

  TempDir dir;
  const std::string target = dir / "f";
  std::ofstream(target, std::ios::binary) << old_data;
  auto f = io::File::Open(target, O_RDWR);
  ASSERT_TRUE(f);
  io::MemorySource src(out.str());
  // No truncation is needed, because the new content is longer than the old and the last write
  // extends the file.
  ASSERT_TRUE(overlay::OverlayPatchContext().Patch(src, **f));
  EXPECT_TRUE(ReadFile(target) == new_data);

  // Implements Reader alone. Keep has to move the old file past the kept range without reading it,
  // which takes a seek.
  class Plain final : public io::Reader {
   public:
    errors::Result<size_t> Read(std::span<char>) override { return errors::Fail(io::ErrEOF()); }
  } plain;
  auto nw = overlay::NewOverlayWriter(&plain, 0, &out, 0);
  ASSERT_TRUE(nw);
  EXPECT_FALSE((*nw)->Keep(10)) << "an old file that cannot seek cannot be kept";
}

}  // namespace
