/*
 * Tests pin the byte layout of the pwr messages and the way patch, signature, wounds and overlay
 * streams open. The first group encodes structs through Enc and compares the result with literal
 * bytes, or decodes handmade bytes to check defaults, skipping, merging and buffer reuse. The
 * second group puts a magic and a header frame in front of a message body, writes that to a
 * temporary file and opens it through the layout functions. Expected values are spelled out byte
 * by byte, so a change in field numbers, default handling or error text shows up here.
 */
#include "engine/quarn/pwr/messages.h"

#include <gtest/gtest.h>

#include "../wire/testfile.h"
#include "base/io/filesource.h"
#include "engine/quarn/pwr/bsdiff_messages.h"
#include "engine/quarn/pwr/compression.h"
#include "engine/quarn/pwr/layout.h"
#include "engine/quarn/pwr/overlay_messages.h"
#include "engine/quarn/wire/sample.h"
#include "engine/velm/protowire/protowire.h"

namespace {

using namespace std::string_literals;

// Starts from an empty string because Encode takes the output by reference; the result has no
// length prefix, unlike the frames used further down.
template <class M>
std::string Enc(const M& m) {
  std::string out;
  m.Encode(out);
  return out;
}

// Zero and empty fields are not written, so a default message encodes to nothing. Tags are field
// number times 8 plus the wire type: the tag 80 01 is the varint 128, which is field 16 as a
// varint. The terminator value 81 10 is 1 + 16 * 128 = 2049, and the overlay one, f8 0f, is 120 +
// 15 * 128 = 2040. The row ending in a NUL byte needs the s suffix, since a plain literal would
// stop at that NUL.
TEST(PwrMessages, ByteFixtures) {
  using pwr::SyncHeader;
  using pwr::SyncOp;
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"rsync header for file 0", Enc(SyncHeader{}), ""},
      {"bsdiff header for file 3", Enc(SyncHeader{SyncHeader::Type::BSDIFF, 3}), "\x08\x01\x80\x01\x03"},
      {"empty data op", Enc(SyncOp{SyncOp::Type::DATA, 0, 0, 0, ""}), "\x08\x01"},
      {"terminator", Enc(SyncOp{SyncOp::Type::HEY_YOU_DID_IT, 0, 0, 0, ""}), "\x08\x81\x10"},
      {"block range from block 0", Enc(SyncOp{SyncOp::Type::BLOCK_RANGE, 2, 0, 5, ""}), "\x10\x02\x20\x05"},
      {"negative seek takes ten bytes", Enc(pwr::BsdiffControl{"", "", -1, false}),
       "\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
      {"overlay terminator", Enc(pwr::OverlayOp{pwr::OverlayOp::Type::HEY_YOU_DID_IT, 0, ""}), "\x08\xf8\x0f"},
      {"brotli q1 header", Enc(pwr::PatchHeader{pwr::CompressionSettings{pwr::CompressionAlgorithm::BROTLI, 1}}),
       "\x0a\x04\x08\x01\x10\x01"},
      {"empty settings are still written", Enc(pwr::SignatureHeader{pwr::CompressionSettings{}}), "\x0a\x00"s},
      {"absent settings", Enc(pwr::PatchHeader{}), ""},
      {"wound", Enc(pwr::Wound{7, 0, 65536, pwr::WoundKind::CLOSED_FILE}), "\x08\x07\x18\x80\x80\x04\x20\x03"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Every message survives a round trip, and decoding into a used instance forgets what it held.
template <class M>
void RoundTrip(const M& m) {
  // The second decode, from no bytes at all, must succeed and leave a default instance. It reuses
  // the object filled by the first decode, so a field that Decode failed to reset would still hold
  // its old value and break the comparison.
  std::string bytes = Enc(m);
  M back;
  ASSERT_TRUE(protowire::Decode(back, bytes)) << m.String();
  EXPECT_EQ(back, m) << m.String();
  ASSERT_TRUE(protowire::Decode(back, ""));
  EXPECT_EQ(back, M{});
}

TEST(PwrMessages, RoundTrips) {
  RoundTrip(pwr::PatchHeader{pwr::CompressionSettings{pwr::CompressionAlgorithm::ZSTD, -3}});
  RoundTrip(pwr::SignatureHeader{pwr::CompressionSettings{}});
  RoundTrip(pwr::SyncHeader{pwr::SyncHeader::Type::BSDIFF, 1234567});
  RoundTrip(pwr::BsdiffHeader{-9});
  // The s suffix keeps the bytes after the embedded NUL, so the payload checks that data is
  // carried by length and not cut at a terminator.
  RoundTrip(pwr::SyncOp{pwr::SyncOp::Type::DATA, 1, 2, 3, "payload\0with nul"s});
  RoundTrip(pwr::BlockHash{0xfedcba98, std::string(16, '\x11')});
  RoundTrip(
      pwr::ManifestHeader{pwr::CompressionSettings{pwr::CompressionAlgorithm::BROTLI, 9}, pwr::HashAlgorithm::CRC32C});
  RoundTrip(pwr::ManifestBlockHash{"abc"});
  RoundTrip(pwr::Wound{1, 2, 3, pwr::WoundKind::DIR});
  RoundTrip(pwr::OverlayOp{pwr::OverlayOp::Type::FRESH, 42, "fresh"});
  RoundTrip(pwr::BsdiffControl{"add", "copy", -77, true});
  RoundTrip(wire::Sample{"s", 5, true});
}

// The decoder must use the wire type to step over what it can't use; a wrong skip length would
// misalign the fields that follow. Fields 4 and 1 therefore come last, and reading them as 6 and
// DATA proves that the skips landed correctly.
TEST(PwrMessages, UnknownFieldsAndWireTypeMismatchesAreSkipped) {
  std::string bytes;
  protowire::AppendVarintField(bytes, 99, 5);             // unknown varint
  bytes += "\x35\x01\x02\x03\x04"s;                       // field 6, fixed32
  bytes += "\x39\x01\x02\x03\x04\x05\x06\x07\x08"s;       // field 7, fixed64
  // Field 3 arrives length-delimited where a varint is expected, so it is dropped and blockIndex
  // keeps its 0 instead of failing the decode.
  protowire::AppendBytesField(bytes, 3, "not a varint");  // blockIndex as bytes
  protowire::AppendVarintField(bytes, 4, 6);
  protowire::AppendVarintField(bytes, 1, 1);
  pwr::SyncOp op;
  ASSERT_TRUE(protowire::Decode(op, bytes));
  EXPECT_EQ(op, (pwr::SyncOp{pwr::SyncOp::Type::DATA, 0, 0, 6, ""}));

  // A skipped file's bsdiff controls are read as SyncOps; only field 1's type differs.
  pwr::SyncOp as_op;
  // Field 1 of the control holds the bytes "a", which don't fit SyncOp's varint type field, so
  // type stays at its zero value, BLOCK_RANGE. A control skipped this way is not mistaken for the
  // terminator.
  ASSERT_TRUE(protowire::Decode(as_op, Enc(pwr::BsdiffControl{"a", "b", 3, false})));
  EXPECT_EQ(as_op.type, pwr::SyncOp::Type::BLOCK_RANGE);
  // A BsdiffHeader is different: its field 1 is a varint, so target index 2049 reads as the
  // terminator. Code skipping a series has to consume this header separately before it looks for
  // the end.
  ASSERT_TRUE(protowire::Decode(as_op, Enc(pwr::BsdiffHeader{2049})));
  EXPECT_EQ(as_op.type, pwr::SyncOp::Type::HEY_YOU_DID_IT);
}

TEST(PwrMessages, LastScalarWinsAndNestedMessagesMerge) {
  std::string bytes = "\x0a\x02\x08\x01"s + "\x0a\x02\x10\x05"s;  // settings {BROTLI} then {quality 5}
  pwr::PatchHeader h;
  ASSERT_TRUE(protowire::Decode(h, bytes));
  ASSERT_TRUE(h.compression);
  EXPECT_EQ(*h.compression, (pwr::CompressionSettings{pwr::CompressionAlgorithm::BROTLI, 5}));
  pwr::SyncHeader s;
  // Field 16 appears twice, first as 2 and then as 7; the later value replaces the earlier one.
  ASSERT_TRUE(protowire::Decode(s, "\x80\x01\x02\x80\x01\x07"s));
  EXPECT_EQ(s.fileIndex, 7);
}

TEST(PwrMessages, NestedGarbageIsAnError) {
  pwr::PatchHeader h;
  // The nested message is one byte, ff, a varint whose continuation bit promises another byte that
  // never comes. The error has to name the nested type, so that the failing level can be found.
  auto r = protowire::Decode(h, "\x0a\x01\xff"s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("decoding CompressionSettings"), std::string::npos) << r.error().Message();
}

// Decoding must clear data without giving up its buffer. The two-byte value in the middle is the
// telling case: a freshly built string could keep it in another place, and the pointer comparison
// would fail. The last decode shows that the large buffer is still big enough to be filled again.
TEST(PwrMessages, ReusedInstanceKeepsCapacity) {
  pwr::SyncOp big{pwr::SyncOp::Type::DATA, 0, 0, 0, std::string(1000, 'x')};
  pwr::SyncOp small{pwr::SyncOp::Type::DATA, 0, 0, 0, "yy"};
  pwr::SyncOp op;
  ASSERT_TRUE(protowire::Decode(op, Enc(big)));
  const char* storage = op.data.data();
  ASSERT_TRUE(protowire::Decode(op, Enc(small)));
  EXPECT_EQ(op.data, "yy");
  EXPECT_EQ(op.data.data(), storage);
  ASSERT_TRUE(protowire::Decode(op, Enc(big)));
  EXPECT_EQ(op.data.data(), storage);
}

TEST(PwrMessages, TextForms) {
  EXPECT_EQ(pwr::ToString(pwr::CompressionAlgorithm::GZIP), "GZIP");
  // Values without a name print as their number. The same number can have a name in one enum and
  // none in another: 2040 ends an overlay but means nothing to SyncOp.
  EXPECT_EQ(pwr::ToString(static_cast<pwr::CompressionAlgorithm>(9)), "9");
  EXPECT_EQ(pwr::ToString(pwr::SyncOp::Type::HEY_YOU_DID_IT), "HEY_YOU_DID_IT");
  EXPECT_EQ(pwr::ToString(static_cast<pwr::SyncOp::Type>(2040)), "2040");
  EXPECT_EQ(pwr::ToString(pwr::OverlayOp::Type::HEY_YOU_DID_IT), "HEY_YOU_DID_IT");
  EXPECT_EQ((pwr::CompressionSettings{pwr::CompressionAlgorithm::BROTLI, 1}.ToString()), "BROTLI-q1");
  EXPECT_EQ((pwr::SyncOp{pwr::SyncOp::Type::DATA, 0, 0, 0, "hi"}.String()), "type:DATA data:\"hi\"");
}

TEST(PwrLayout, SignatureBlockCounts) {
  // Plain rounding up would give 0 + 1 + 2 = 3. The expected 4 requires an empty file to count as
  // one block.
  EXPECT_EQ(pwr::SignatureBlockCount(0) + pwr::SignatureBlockCount(65536) + pwr::SignatureBlockCount(65537), 4);
}

// ---- headers and DecompressWire over real files ----

std::string PatchFile(std::string_view header_frame, std::string_view rest) {
  // The magic begins with a NUL byte, so the s suffix is needed to keep the literal from becoming
  // an empty string.
  std::string out = "\x00\x5f\xef\x0f"s;
  out.append(header_frame);
  out.append(rest);
  return out;
}

TEST(DecompressWire, HeaderPresenceAndAlgorithms) {
  quarntest::TempDir dir;
  io::StringWriter body;
  wire::WriteContext w(&body);
  ASSERT_TRUE(w.WriteMessage(pwr::SyncHeader{pwr::SyncHeader::Type::BSDIFF, 3}));

  // A header frame is a length byte followed by that many message bytes. In 02 0a 00 the message
  // is field 1 with length 0, so settings are present but empty; the frame 00 is an empty message,
  // where settings are absent, and that is an error.
  struct Case {
    const char* name;
    std::string header_frame;
    std::string want_error;  // empty: reads the uncompressed remainder
  } cases[] = {
      {"empty settings mean none", "\x02\x0a\x00"s, ""},
      {"explicit NONE at quality 5", "\x04\x0a\x02\x10\x05"s, ""},
      {"no settings", "\x00"s, "no compression specified"},
      {"gzip", "\x04\x0a\x02\x08\x02"s, "no decompressor registered for GZIP"},
      {"zstd", "\x04\x0a\x02\x08\x03"s, "no decompressor registered for ZSTD"},
      {"unknown algorithm", "\x04\x0a\x02\x08\x07"s, "no decompressor registered for 7"},
  };
  for (const auto& c : cases) {
    auto src = io::FileSource::Open(dir.Write("p", PatchFile(c.header_frame, body.str())));
    ASSERT_TRUE(src);
    pwr::PatchHeader h;
    auto rctx = pwr::OpenPatchStream(**src, h);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(rctx) << c.name;
      EXPECT_EQ(rctx.error().Message(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(rctx) << c.name << ": " << rctx.error().Message();
    pwr::SyncHeader sh;
    ASSERT_TRUE((*rctx)->ReadMessage(sh)) << c.name;
    EXPECT_EQ(sh.fileIndex, 3) << c.name;
    // Offset counts from the start of the message stream, after magic and header, so having read
    // the only message it equals the body size and not the file size.
    EXPECT_EQ((*rctx)->Offset(), static_cast<int64_t>(body.str().size()));
    // Running out of input exactly between two messages must give plain EOF.
    EXPECT_TRUE(errors::Is((*rctx)->ReadMessage(sh).error(), io::ErrEOF())) << c.name;
  }

  // A patch magic handed to the signature opener must be refused as the wrong magic, even though
  // the header frame behind it is well formed.
  auto src = io::FileSource::Open(dir.Write("s", PatchFile("\x02\x0a\x00"s, "")));
  ASSERT_TRUE(src);
  pwr::SignatureHeader sh;
  auto r = pwr::OpenSignatureStream(**src, sh);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), wire::ErrWrongMagic()));
}

TEST(DecompressWire, NeedsASeekableSource) {
  // Implements just the ByteSource interface and offers no seeking. DecompressWire must refuse it
  // even with default settings, where nothing has to be decompressed.
  struct Plain final : io::ByteSource {
    errors::Result<int64_t> Resume(const io::ByteSourceCheckpoint*) override { return 0; }
    errors::Result<size_t> Read(std::span<char>) override { return errors::Fail(io::ErrEOF()); }
    errors::Result<uint8_t> ReadByte() override { return errors::Fail(io::ErrEOF()); }
    void WantSave() override {}
    void SetSourceSaveConsumer(io::SourceSaveConsumer) override {}
    double Progress() const override { return 0; }
  } plain;
  wire::ReadContext rctx(&plain);
  pwr::CompressionSettings none;
  auto r = pwr::DecompressWire(rctx, &none);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("seekable"), std::string::npos);
}

TEST(PwrLayout, UncompressedPreludes) {
  io::StringWriter w;
  wire::WriteContext wctx(&w);
  ASSERT_TRUE(pwr::WriteWoundsPrelude(wctx));
  // Four magic bytes are followed by 00, the length of an empty header message. The overlay
  // prelude has the same shape with another magic.
  EXPECT_EQ(w.str(), "\x03\x5f\xef\x0f\x00"s);
  io::StringWriter o;
  wire::WriteContext octx(&o);
  ASSERT_TRUE(pwr::WriteOverlayPrelude(octx));
  EXPECT_EQ(o.str(), "\x00\x6f\xef\x0f\x00"s);

  io::MemorySource src(o.str());
  wire::ReadContext rctx(&src);
  EXPECT_TRUE(pwr::ReadOverlayPrelude(rctx));
  // The first reader has consumed its source, so the mismatch check gets a new one over the same
  // overlay bytes.
  io::MemorySource src2(o.str());
  wire::ReadContext rctx2(&src2);
  EXPECT_TRUE(errors::Is(pwr::ReadWoundsPrelude(rctx2).error(), wire::ErrWrongMagic()));
}

}  // namespace
