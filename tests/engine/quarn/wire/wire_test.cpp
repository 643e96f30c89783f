/*
 * Checks the message framing from single varints up to resuming in the middle of a stream. Small
 * helpers build streams of frames, which a ReadContext then reads back from memory, from a file or
 * through a source that delays its checkpoints. The test messages are computed from their index,
 * so a test can tell which frame it landed on. In the checkpoint tests WantSave asks for a
 * checkpoint, PopCheckpoint hands it out once, and Resume puts a context back on that frame
 * boundary.
 */
#include "engine/quarn/wire/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/io/filesource.h"
#include "engine/quarn/pwr/messages.h"
#include "engine/velm/protowire/protowire.h"
#include "testfile.h"

namespace {

using pwr::SyncOp;
using wire::ReadContext;

// Frames a body by hand, so tests can wrap bytes that do not decode as a message. The two bytes 08
// 01 become 02 08 01.
std::string Frame(std::string_view body) {
  std::string out;
  protowire::AppendVarint(out, body.size());
  out.append(body);
  return out;
}

// Lowest byte first: 0x0FEF5F00 becomes 00 5f ef 0f. The cast to unsigned keeps the shift free of
// sign extension.
std::string Magic(int32_t m) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(static_cast<uint32_t>(m) >> (8 * i));
  return out;
}

// Each index gives a different message because fileIndex is the index itself. The data length
// varies from 0 to 36, so frames differ in size: index 40 holds three bytes of 'o'.
SyncOp DataOp(int i) {
  SyncOp op;
  op.type = SyncOp::Type::DATA;
  op.data = std::string(static_cast<size_t>(i % 37), static_cast<char>('a' + i % 26));
  op.fileIndex = i;
  return op;
}

// A stream of n framed ops after a magic, written with WriteContext.
std::string OpStream(int n, int32_t magic = 0x1234) {
  io::StringWriter w;
  wire::WriteContext wctx(&w);
  EXPECT_TRUE(wctx.WriteMagic(magic));
  for (int i = 0; i < n; ++i) EXPECT_TRUE(wctx.WriteMessage(DataOp(i)));
  return w.str();
}

// Wraps a source and delivers a requested checkpoint only on the next read, the way a
// decompressing source does; counts the requests it sees.
class LateCheckpointSource final : public io::ByteSource {
 public:
  // The callback registered with the inner source captures `this`, so the object must stay at its
  // address, and the inner source must outlive it.
  explicit LateCheckpointSource(io::ByteSource& inner) : inner_(inner) {
    inner_.SetSourceSaveConsumer([this](const io::ByteSourceCheckpoint& c) { pending_ = c; });
  }
  errors::Result<int64_t> Resume(const io::ByteSourceCheckpoint* c) override { return inner_.Resume(c); }
  errors::Result<size_t> Read(std::span<char> b) override {
    // Delivery comes before the inner read, so the checkpoint marks the position ahead of the
    // bytes this call returns.
    Deliver();
    return inner_.Read(b);
  }
  errors::Result<uint8_t> ReadByte() override {
    Deliver();
    return inner_.ReadByte();
  }
  // Just notes the request; nothing reaches the inner source until the next read.
  void WantSave() override {
    ++want_save_calls;
    want_ = true;
  }
  void SetSourceSaveConsumer(io::SourceSaveConsumer c) override { consumer_ = std::move(c); }
  double Progress() const override { return inner_.Progress(); }
  int want_save_calls = 0;

 private:
  // The flag is cleared first, so one request leads to one delivery. The inner source is expected
  // to answer within WantSave, which fills pending_ through the constructor's callback before it
  // is passed on.
  void Deliver() {
    if (!want_) return;
    want_ = false;
    inner_.WantSave();
    if (consumer_ && pending_) consumer_(*pending_);
  }
  io::ByteSource& inner_;
  bool want_ = false;
  std::optional<io::ByteSourceCheckpoint> pending_;
  io::SourceSaveConsumer consumer_;
};

// ---- protowire ----

TEST(WireProtowire, VarintEncoding) {
  // Seven bits go into each byte, lowest first, with the top bit set while more follow. 2049 is 16
  // * 128 + 1 and so gives 0x81 0x10; the largest value needs ten bytes, the last holding a single
  // bit.
  struct Case {
    uint64_t v;
    std::string bytes;
  } cases[] = {
      {0, std::string(1, '\0')}, {1, "\x01"},        {127, "\x7f"},
      {128, "\x80\x01"},         {2049, "\x81\x10"}, {~uint64_t{0}, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
  };
  for (const auto& c : cases) {
    std::string out;
    protowire::AppendVarint(out, c.v);
    EXPECT_EQ(out, c.bytes) << c.v;
    protowire::Reader r(out);
    auto back = r.Varint();
    ASSERT_TRUE(back) << c.v;
    EXPECT_EQ(*back, c.v);
    EXPECT_TRUE(r.Done());
  }
  std::string tag;
  // The tag is the field number shifted left by three plus the wire type, so field 16 gives 128,
  // the smallest tag that needs two bytes.
  protowire::AppendTag(tag, 16, protowire::WireType::Varint);
  EXPECT_EQ(tag, "\x80\x01");
}

TEST(WireProtowire, MalformedInputIsAnError) {
  // The first byte of most cases is a tag for field 1: 0x0a announces a length, 0x0d four fixed
  // bytes and 0x09 eight. Nine varint bytes carry 63 bits, so a tenth byte above 1 overflows.
  // "abc" is a separate literal because the letters would otherwise be taken as part of the hex
  // escape.
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"truncated varint", "\x80", "truncated varint"},
      {"eleven-byte varint", std::string(10, '\x80') + "\x01", "longer than 10 bytes"},
      {"tenth byte overflows", std::string(9, '\xff') + "\x02", "overflows 64 bits"},
      {"field number 0", std::string("\x00\x01", 2), "invalid field number 0"},
      {"group wire type", "\x0b", "unsupported wire type 3"},
      {"length beyond buffer",
       "\x0a\x05"
       "abc",
       "exceeds the 3 bytes left"},
      {"truncated fixed32", "\x0d\x01\x02", "truncated fixed32"},
      {"truncated fixed64", "\x09\x01", "truncated fixed64"},
  };
  for (const auto& c : cases) {
    SyncOp op;
    auto r = protowire::Decode(op, c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << c.name << ": " << r.error().Message();
    // The error also names the message type that was being decoded.
    EXPECT_NE(r.error().Message().find("decoding SyncOp"), std::string::npos) << c.name;
  }
}

// ---- framing ----

TEST(WireReadContext, EmptyMessageIsOneZeroByte) {
  io::StringWriter w;
  wire::WriteContext wctx(&w);
  ASSERT_TRUE(wctx.WriteMagic(0x0FEF5F03));
  ASSERT_TRUE(wctx.WriteMessage(pwr::WoundsHeader{}));
  EXPECT_EQ(w.str(), std::string("\x03\x5f\xef\x0f\x00", 5));

  io::MemorySource src(w.str());
  ReadContext rctx(&src);
  ASSERT_TRUE(rctx.ExpectMagic(0x0FEF5F03));
  EXPECT_EQ(rctx.Offset(), 4);
  // Filled in beforehand, to show that reading an empty frame resets the message and leaves no old
  // field values behind.
  SyncOp op = DataOp(5);
  ASSERT_TRUE(rctx.ReadMessage(op));
  EXPECT_EQ(op, SyncOp{});
  EXPECT_EQ(rctx.Offset(), 5);
}

TEST(WireReadContext, BufferGrowsToPowerOfTwoAndIsReused) {
  SyncOp big;
  big.type = SyncOp::Type::DATA;
  // 40000 bytes do not fit the initial 32768, so the buffer grows to the next power of two, 65536.
  big.data.assign(40000, 'x');
  io::StringWriter w;
  wire::WriteContext wctx(&w);
  ASSERT_TRUE(wctx.WriteMessage(big));
  ASSERT_TRUE(wctx.WriteMessage(DataOp(3)));
  ASSERT_TRUE(wctx.WriteMessage(big));

  io::MemorySource src(w.str());
  ReadContext rctx(&src);
  EXPECT_EQ(rctx.BufferCapacity(), 32768u);
  SyncOp op;
  ASSERT_TRUE(rctx.ReadMessage(op));
  EXPECT_EQ(op, big);
  EXPECT_EQ(rctx.BufferCapacity(), 65536u);
  ASSERT_TRUE(rctx.ReadMessage(op));
  // The buffer still holds bytes of the large frame, and none of them may show up in the small
  // message.
  EXPECT_EQ(op, DataOp(3));
  EXPECT_EQ(rctx.BufferCapacity(), 65536u);
  ASSERT_TRUE(rctx.ReadMessage(op));
  EXPECT_EQ(op, big);
  EXPECT_EQ(rctx.BufferCapacity(), 65536u);
}

TEST(WireReadContext, EndOfStreamVersusTruncation) {
  // A complete frame precedes each ending, so the first read succeeds and the second one meets the
  // end of the stream.
  std::string one = Frame(std::string("\x08\x01", 2));
  // 0x85 has its top bit set and so promises another length byte. In the last case the length says
  // five bytes, but one follows.
  struct Case {
    const char* name;
    std::string bytes;
    bool clean_eof;
  } cases[] = {
      {"at frame boundary", one, true},
      {"inside the length varint", one + "\x85", false},
      {"inside the body", one + "\x05\x08", false},
  };
  for (const auto& c : cases) {
    io::MemorySource src(c.bytes);
    ReadContext rctx(&src);
    SyncOp op;
    ASSERT_TRUE(rctx.ReadMessage(op)) << c.name;
    auto r = rctx.ReadMessage(op);
    ASSERT_FALSE(r) << c.name;
    // The two errors must not overlap: callers take ErrEOF as the regular end of the messages.
    EXPECT_EQ(errors::Is(r.error(), io::ErrEOF()), c.clean_eof) << c.name << ": " << r.error().Message();
    EXPECT_EQ(errors::Is(r.error(), io::ErrUnexpectedEOF()), !c.clean_eof) << c.name;
  }
}

TEST(WireReadContext, HostileFramesAreRefused) {
  // In the first case the length bytes decode to 32 * 2^21 + 1 = 67108865, one more than the
  // limit.
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"length over the frame limit", "\x81\x80\x80\x20", "exceeds the limit of 67108864 bytes"},
      {"length of 2^63", std::string(9, '\xff') + "\x01", "exceeds the limit"},
      {"eleven-byte length", std::string(10, '\xff') + "\x01", "overflows"},
      {"ten continuation bytes", std::string(10, '\x80') + "\x00", "overflows"},
      {"garbage after a valid prefix", Frame(std::string("\x08\x01\xff", 3)), "truncated varint"},
  };
  for (const auto& c : cases) {
    io::MemorySource src(c.bytes);
    ReadContext rctx(&src);
    SyncOp op;
    auto r = rctx.ReadMessage(op);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << c.name << ": " << r.error().Message();
    // The length is checked before the buffer grows, so a false length cannot cause a large
    // allocation.
    EXPECT_LE(rctx.BufferCapacity(), 32768u) << c.name;
  }
}

TEST(WireReadContext, FailedDecodeLeavesContextAfterTheFrame) {
  // The first body announces nine bytes of data and then ends, so the framing is sound while the
  // decoding fails.
  std::string bytes = Frame("\x0a\x09") + Frame(std::string("\x08\x01", 2));
  io::MemorySource src(bytes);
  ReadContext rctx(&src);
  SyncOp op;
  ASSERT_FALSE(rctx.ReadMessage(op));
  // One length byte and two body bytes are consumed despite the error, which leaves the context at
  // the start of the next frame.
  EXPECT_EQ(rctx.Offset(), 3);
  ASSERT_TRUE(rctx.ReadMessage(op));
  EXPECT_EQ(op.type, SyncOp::Type::DATA);
}

TEST(WireReadContext, Magic) {
  quarntest::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    bool wrong_magic;
    bool ok;
  } cases[] = {
      {"right", Magic(0x0FEF5F00), false, true},
      {"wrong", Magic(0x0FEF5F01), true, false},
      {"three bytes", Magic(0x0FEF5F00).substr(0, 3), false, false},
      {"empty", "", false, false},
  };
  for (const auto& c : cases) {
    // The same file name is written anew for each case, and the previous content is truncated
    // away.
    auto src = io::FileSource::Open(dir.Write("magic", c.bytes));
    ASSERT_TRUE(src);
    ReadContext rctx(src->get());
    auto r = rctx.ExpectMagic(0x0FEF5F00);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (r) continue;
    // Input that is too short must fail with some other error, so that it can be told apart from a
    // file of the wrong type.
    EXPECT_EQ(errors::Is(r.error(), wire::ErrWrongMagic()), c.wrong_magic) << c.name;
    if (c.wrong_magic) {
      EXPECT_EQ(r.error().Message(), "wrong magic (invalid input file)");
    }
  }
}

// ---- checkpoints ----

TEST(WireReadContext, FileSourceCheckpointsAtOnce) {
  quarntest::TempDir dir;
  std::string path = dir.Write("ops", OpStream(10));
  auto src = io::FileSource::Open(path);
  ASSERT_TRUE(src);
  ReadContext rctx(src->get());
  ASSERT_TRUE(rctx.ExpectMagic(0x1234));
  SyncOp op;
  ASSERT_TRUE(rctx.ReadMessage(op));
  EXPECT_FALSE(rctx.PopCheckpoint());
  // A file source answers the request at once, so the checkpoint is ready without another read.
  rctx.WantSave();
  auto cp = rctx.PopCheckpoint();
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->offset, rctx.Offset());
  ASSERT_TRUE(cp->source_checkpoint);
  // The source stands exactly at the frame boundary, so both offsets agree and a resume has
  // nothing to skip.
  EXPECT_EQ(cp->source_checkpoint->offset, rctx.Offset());
  // Popping hands the checkpoint over, so a second call finds none.
  EXPECT_FALSE(rctx.PopCheckpoint());
}

TEST(WireReadContext, LateCheckpointAndSingleRequest) {
  io::MemorySource inner(OpStream(10));
  LateCheckpointSource src(inner);
  ReadContext rctx(&src);
  ASSERT_TRUE(rctx.ExpectMagic(0x1234));
  rctx.WantSave();
  // A request is already open, so this one must not reach the source again.
  rctx.WantSave();
  EXPECT_EQ(src.want_save_calls, 1);
  EXPECT_FALSE(rctx.PopCheckpoint());
  SyncOp op;
  ASSERT_TRUE(rctx.ReadMessage(op));
  // The checkpoint has arrived but has not been popped, and until then further requests are still
  // held back.
  rctx.WantSave();
  EXPECT_EQ(src.want_save_calls, 1);
  auto cp = rctx.PopCheckpoint();
  ASSERT_TRUE(cp);
  // The context's offset lies after the frame while the source's lies before it; Resume has to
  // skip the difference.
  EXPECT_EQ(cp->offset, rctx.Offset());
  EXPECT_EQ(cp->source_checkpoint->offset, 4);  // taken before the frame was read
  rctx.WantSave();
  EXPECT_EQ(src.want_save_calls, 2);
}

TEST(WireReadContext, ResumeFromEveryFrameBoundary) {
  quarntest::TempDir dir;
  const int n = 200;
  std::string path = dir.Write("ops", OpStream(n));
  auto src = io::FileSource::Open(path);
  ASSERT_TRUE(src);
  ReadContext rctx(src->get());
  ASSERT_TRUE(rctx.ExpectMagic(0x1234));
  SyncOp op;
  // Runs up to and including n, so the end of the stream is tested as a place to resume from too.
  for (int i = 0; i <= n; ++i) {
    rctx.WantSave();
    auto cp = rctx.PopCheckpoint();
    ASSERT_TRUE(cp) << i;

    // A fresh source and context, as after a restart.
    auto src2 = io::FileSource::Open(path);
    ASSERT_TRUE(src2);
    ReadContext r2(src2->get());
    ASSERT_TRUE(r2.Resume(&*cp)) << i;
    EXPECT_EQ(r2.Offset(), cp->offset);
    SyncOp got;
    // Three messages are enough to show that the position is right; near the end the limit n cuts
    // the loop short.
    for (int j = i; j < std::min(n, i + 3); ++j) {
      ASSERT_TRUE(r2.ReadMessage(got)) << i;
      EXPECT_EQ(got, DataOp(j)) << i;
    }
    if (i == n) {
      EXPECT_TRUE(errors::Is(r2.ReadMessage(got).error(), io::ErrEOF()));
    }
    if (i < n) {
      ASSERT_TRUE(rctx.ReadMessage(op));
      EXPECT_EQ(op, DataOp(i));
    }
  }
}

TEST(WireReadContext, ResumeDropsBytesBeforeOffset) {
  quarntest::TempDir dir;
  std::string stream = OpStream(60);
  auto src = io::FileSource::Open(dir.Write("ops", stream));
  ASSERT_TRUE(src);
  ReadContext rctx(src->get());
  ASSERT_TRUE(rctx.ExpectMagic(0x1234));
  SyncOp op;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(rctx.ReadMessage(op));
  const int64_t boundary = rctx.Offset();
  // Makes sure that the source offset of boundary - 100 used below is positive.
  ASSERT_GT(boundary, 100);

  ReadContext r2(src->get());
  // The source restarts 100 bytes early, and Resume must read and drop those bytes to reach the
  // boundary.
  wire::MessageReaderCheckpoint cp{boundary, io::ByteSourceCheckpoint{boundary - 100, {}}};
  ASSERT_TRUE(r2.Resume(&cp));
  EXPECT_EQ((*src)->Tell(), boundary);
  ASSERT_TRUE(r2.ReadMessage(op));
  EXPECT_EQ(op, DataOp(50));

  // Resume can skip forward but not back, so a source even one byte ahead is refused.
  struct Case {
    const char* name;
    wire::MessageReaderCheckpoint cp;
    std::string want;
  } cases[] = {
      {"source ahead",
       {boundary, io::ByteSourceCheckpoint{boundary + 1, {}}},
       "wire.ReadContext: source (" + std::to_string(boundary + 1) + ") resumed after our offset (" +
           std::to_string(boundary) + "), can't recover from that"},
      {"no source checkpoint", {boundary, std::nullopt}, "wire.ReadContext: missing sourceCheckpoint"},
      {"offset past the end",
       {static_cast<int64_t>(stream.size()) + 10, io::ByteSourceCheckpoint{0, {}}},
       "skipping to checkpoint: unexpected EOF"},
  };
  for (const auto& c : cases) {
    ReadContext r3(src->get());
    auto r = r3.Resume(&c.cp);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

TEST(WireReadContext, ResumeWithoutCheckpointRewinds) {
  io::MemorySource src(OpStream(3));
  ReadContext rctx(&src);
  ASSERT_TRUE(rctx.ExpectMagic(0x1234));
  SyncOp op;
  ASSERT_TRUE(rctx.ReadMessage(op));
  // Leaves a request open on purpose: Resume must discard it, so the pop below finds nothing.
  rctx.WantSave();
  ASSERT_TRUE(rctx.Resume(nullptr));
  EXPECT_EQ(rctx.Offset(), 0);
  EXPECT_FALSE(rctx.PopCheckpoint());
  // The rewind goes to the very start, so the magic has to be read again before the first message.
  ASSERT_TRUE(rctx.ExpectMagic(0x1234));
  ASSERT_TRUE(rctx.ReadMessage(op));
  EXPECT_EQ(op, DataOp(0));
}

// ---- sources ----

TEST(WireFileSource, SectionsAreIndependentWindows) {
  quarntest::TempDir dir;
  std::string bytes;
  // Multiplying by the odd number 7 gives a pattern that repeats after 256 bytes, so a read that
  // is off by a few bytes shows up.
  for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<char>(i * 7));
  auto src = io::FileSource::Open(dir.Write("f", bytes));
  ASSERT_TRUE(src);
  io::FileSource& f = **src;
  EXPECT_EQ(f.Size(), 200000);
  std::string head(10, '\0');
  ASSERT_TRUE(io::ReadFull(f, head));
  EXPECT_EQ(head, bytes.substr(0, 10));

  // The section begins at byte 10 of the file but counts its own position from 0.
  auto sec = f.Section(f.Tell(), f.Size() - f.Tell());
  ASSERT_TRUE(sec);
  EXPECT_EQ((*sec)->Size(), 199990);
  EXPECT_EQ((*sec)->Tell(), 0);
  // A large read (past our buffer) and small byte reads agree with the file.
  std::string big(100000, '\0');
  ASSERT_TRUE(io::ReadFull(**sec, big));
  EXPECT_EQ(big, bytes.substr(10, 100000));
  auto b = (*sec)->ReadByte();
  ASSERT_TRUE(b);
  EXPECT_EQ(static_cast<char>(*b), bytes[100010]);
  EXPECT_NEAR((*sec)->Progress(), 100001.0 / 199990.0, 1e-9);
  // Reading from the section must leave the position of the parent source alone.
  EXPECT_EQ(f.Tell(), 10);

  // Resuming exactly at the section's end is valid and gives ErrEOF on the next read, while one
  // byte further is refused.
  io::ByteSourceCheckpoint cp{199990, {}};
  ASSERT_TRUE((*sec)->Resume(&cp));
  EXPECT_TRUE(errors::Is((*sec)->ReadByte().error(), io::ErrEOF()));
  cp.offset = 199991;
  EXPECT_FALSE((*sec)->Resume(&cp));
  // Starting at 5, 200000 bytes would run five past the end of the file.
  EXPECT_FALSE(f.Section(5, 200000));
  EXPECT_FALSE(io::FileSource::Open((dir.path() / "missing").string()));
}

// Implements both interfaces and counts the Close calls, to show that WriteContext passes Close on
// to a writer that supports it.
class ClosingWriter final : public io::Writer, public io::Closer {
 public:
  errors::Result<size_t> Write(std::string_view d) override { return d.size(); }
  errors::Result<void> Close() override {
    ++closed;
    return {};
  }
  int closed = 0;
};

TEST(WireWriteContext, CloseClosesOnlyClosableWriters) {
  ClosingWriter cw;
  wire::WriteContext a(&cw);
  ASSERT_TRUE(a.Close());
  EXPECT_EQ(cw.closed, 1);
  io::StringWriter sw;
  wire::WriteContext b(&sw);
  // A writer that cannot be closed is no error; Close then simply succeeds.
  EXPECT_TRUE(b.Close());
}

}  // namespace
