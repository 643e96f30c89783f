// Reading signature files.
#include <gtest/gtest.h>

#include "base/strfmt/strfmt.h"
#include "engine/quarn/brotli/brotli.h"
#include "fixture.h"

using namespace validatetest;

namespace {

// The file sizes sit on the edges of the 64 KiB block: "a" fills one block exactly, "b" runs one
// byte into a second block and "e" is empty.
class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registration comes first because the tests below write and read a BROTLI signature.
    brotli::Register();
    patchtest::Tree t;
    t.files["a"] = patchtest::RandomBytes(65536, 1);
    t.files["b"] = patchtest::RandomBytes(65537, 2);
    t.files["e"] = "";
    t.dirs = {"d"};
    patchtest::WriteTree(tmp_.path(), t);
  }
  patchtest::TempDir tmp_;
};

TEST_F(SignatureTest, ReadsWhatWasWrittenWithAndWithoutCompression) {
  auto plain = ReadSignatureBytes(SignBytes(tmp_.path(), pwr::CompressionAlgorithm::NONE));
  ASSERT_TRUE(plain) << plain.error().Message();
  // Of the eleven bytes compared below, four are the magic, 0x06 is the frame length, 0x0a 0x04
  // opens field 1 with a four-byte body, and that body sets its own fields 1 and 2 to 1 each.
  const std::string compressed_bytes = SignBytes(tmp_.path(), pwr::CompressionAlgorithm::BROTLI);
  // Magic, then the header frame asking for BROTLI at quality 1.
  EXPECT_EQ(compressed_bytes.substr(0, 11), std::string("\x01\x5f\xef\x0f\x06\x0a\x04\x08\x01\x10\x01", 11));
  auto compressed = ReadSignatureBytes(compressed_bytes);
  ASSERT_TRUE(compressed) << compressed.error().Message();

  for (const auto* info : {&*plain, &*compressed}) {
    ASSERT_EQ(info->container.files.size(), 3u);
    // 65536 → 1 hash, 65537 → 2, empty → 1.
    ASSERT_EQ(info->hashes.size(), 4u);
    const auto& h = info->hashes;
    // short_size is 0 for a full block and holds the length of a partial one, so the tail of "b"
    // gives 65537 - 65536 = 1. The empty file also gets 0, so 0 alone does not mean a full block.
    EXPECT_EQ(std::tuple(h[0].file_index, h[0].block_index, h[0].short_size), std::tuple(0, 0, 0));
    EXPECT_EQ(std::tuple(h[1].file_index, h[1].block_index, h[1].short_size), std::tuple(1, 0, 0));
    EXPECT_EQ(std::tuple(h[2].file_index, h[2].block_index, h[2].short_size), std::tuple(1, 1, 1));
    EXPECT_EQ(std::tuple(h[3].file_index, h[3].block_index, h[3].short_size), std::tuple(2, 0, 0));
    EXPECT_EQ(h[0].strong_hash.size(), 16u);
  }
  EXPECT_EQ(plain->container, compressed->container);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(plain->hashes[i].weak_hash, compressed->hashes[i].weak_hash);
    EXPECT_EQ(plain->hashes[i].strong_hash, compressed->hashes[i].strong_hash);
  }
  // The empty file has an entry in the flat hash list but gets no group, so code that uses groups
  // must accept an empty result for a file index.
  auto hi = validate::ComputeHashInfo(*plain);
  ASSERT_TRUE(hi);
  EXPECT_EQ(hi->Group(0).size(), 1u);
  EXPECT_EQ(hi->Group(1).size(), 2u);
  EXPECT_TRUE(hi->Group(2).empty()) << "empty files have no run";
}

TEST_F(SignatureTest, Failures) {
  const std::string good = SignBytes(tmp_.path());

  std::string wrong = good;
  wrong[0] = 0x02;
  auto r = ReadSignatureBytes(wrong);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "wrong magic (invalid input file)");

  // A header without compression settings.
  r = ReadSignatureBytes(std::string("\x01\x5f\xef\x0f\x00", 5));
  // The zero-length header frame decodes to a message with no fields set, so the error concerns
  // the absent setting and not a broken frame.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("no compression specified"), std::string::npos) << r.error().Message();

  // Nothing after the header: an empty tree.
  r = ReadSignatureBytes(std::string("\x01\x5f\xef\x0f\x02\x0a\x00", 7));
  // Here the header frame is two bytes, 0x0a 0x00: field 1 is present with an empty body. That
  // counts as settings at their defaults, unlike the case above.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->container.files.empty());
  EXPECT_TRUE(r->hashes.empty());

  // A frame cut in the middle is an error, unlike a clean end.
  r = ReadSignatureBytes(good.substr(0, good.size() - 3));
  ASSERT_FALSE(r);

  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  // The context is cancelled before the first byte is read, and the input is otherwise good, so
  // cancellation is the one possible cause of the failure.
  cancel();
  r = ReadSignatureBytes(good, c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ctx::ErrCanceled())) << r.error().Message();
}

// Cancels once more than `at` bytes of the source have been read.
class CancellingSource final : public io::SeekableByteSource {
 public:
  // Takes ownership of the wrapped source. The position in `at` is counted from the start of this
  // source.
  CancellingSource(std::unique_ptr<io::SeekableByteSource> src, int64_t at, ctx::CancelFunc cancel)
      : src_(std::move(src)), at_(at), cancel_(std::move(cancel)) {}
  errors::Result<int64_t> Resume(const io::ByteSourceCheckpoint* cp) override { return src_->Resume(cp); }
  errors::Result<size_t> Read(std::span<char> buf) override {
    auto n = src_->Read(buf);
    // The check follows the read, so the bytes that cross the mark are still delivered and the
    // reader has to notice the cancel by itself.
    Check();
    return n;
  }
  errors::Result<uint8_t> ReadByte() override {
    auto b = src_->ReadByte();
    Check();
    return b;
  }
  void WantSave() override { src_->WantSave(); }
  void SetSourceSaveConsumer(io::SourceSaveConsumer c) override { src_->SetSourceSaveConsumer(std::move(c)); }
  double Progress() const override { return src_->Progress(); }
  int64_t Tell() const override { return src_->Tell(); }
  int64_t Size() const override { return src_->Size(); }
  // A section counts its position from 0, so the mark moves by the start offset: with at_ 100 and
  // start 40, the section cancels after its own byte 60. Without the wrapper, reads through a
  // section would not trigger the cancel.
  errors::Result<std::unique_ptr<io::SeekableByteSource>> Section(int64_t start, int64_t length) override {
    auto s = src_->Section(start, length);
    if (!s) return s;
    return std::unique_ptr<io::SeekableByteSource>(
        std::make_unique<CancellingSource>(std::move(*s), at_ - start, cancel_));
  }

 private:
  void Check() {
    // Runs after each read, so cancel_ is called again for every further read past the mark and
    // must tolerate repeated calls.
    if (src_->Tell() > at_) cancel_();
  }
  std::unique_ptr<io::SeekableByteSource> src_;
  int64_t at_;
  ctx::CancelFunc cancel_;
};

// One file of `blocks` blocks, every strong hash `strong_size` bytes long.
std::string OneFileSignature(int64_t blocks, size_t strong_size) {
  validate::SignatureInfo info;
  // The size is a whole number of blocks, which makes `blocks` the exact number of hashes the
  // reader expects.
  info.container.files = {tlc::File("big", 0644, blocks * 65536, 0)};
  info.container.size = blocks * 65536;
  for (int64_t k = 0; k < blocks; ++k) {
    wsync::BlockHash h;
    h.weak_hash = static_cast<uint32_t>(k);
    h.strong_hash = std::string(strong_size, 's');
    info.hashes.push_back(h);
  }
  io::StringWriter sw;
  // EXPECT is used because gtest's ASSERT macros cannot return from a function with a non-void
  // result.
  EXPECT_TRUE(validate::WriteSignature(sw, info, pwr::CompressionSettings{}));
  return sw.str();
}

TEST_F(SignatureTest, HashesAreCheckedOneByOne) {
  EXPECT_TRUE(ReadSignatureBytes(OneFileSignature(3, 16)));
  // All three hashes have the wrong size, yet the message names hash 0: the reader stops at the
  // first bad one.
  for (size_t bad : {0, 15, 17, 64}) {
    auto r = ReadSignatureBytes(OneFileSignature(3, bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(),
              strfmt::Sprintf("invalid signature: hash 0 of big has a strong hash of %d bytes, expected 16", bad));
  }

  // A cancel in the middle of one file's hashes ends the reading there.
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  const std::string bytes = OneFileSignature(4000, 16);
  // The header and container take up a small part at the front, while 4000 hashes of 16 bytes or
  // more fill the rest, so the halfway mark falls among the hashes.
  CancellingSource src(std::make_unique<io::MemorySource>(bytes), static_cast<int64_t>(bytes.size()) / 2, cancel);
  auto r = validate::ReadSignature(c, src);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ctx::ErrCanceled())) << r.error().Message();
}

TEST_F(SignatureTest, NegativeSizesAreRefused) {
  validate::SignatureInfo info;
  info.container.files = {tlc::File("x", 0644, -5, 0)};
  info.hashes.resize(1);
  io::StringWriter sw;
  // The writer accepts the negative size, so the refusal has to come from the reader.
  ASSERT_TRUE(validate::WriteSignature(sw, info, pwr::CompressionSettings{}));
  auto r = ReadSignatureBytes(sw.str());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid signature: file x has negative size -5");
}

}  // namespace
