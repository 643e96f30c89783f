#include "engine/quarn/brotli/brotli.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <random>

#include "../wire/testfile.h"
#include "base/io/filesource.h"
#include "engine/quarn/pwr/compression.h"
#include "engine/quarn/pwr/layout.h"

namespace {

using namespace std::string_literals;
using pwr::SyncOp;

std::string Compress(std::string_view in, int quality = 1) {
  size_t out_size = BrotliEncoderMaxCompressedSize(in.size());
  std::string out(out_size, '\0');
  bool ok =
      BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, in.size(), reinterpret_cast<const uint8_t*>(in.data()),
                            &out_size, reinterpret_cast<uint8_t*>(out.data()));
  EXPECT_TRUE(ok);
  out.resize(out_size);
  return out;
}

// Ops of mixed sizes with some repetition, so the stream compresses but not trivially.
std::vector<SyncOp> MakeOps(size_t total_bytes) {
  std::mt19937_64 rng(42);
  std::vector<SyncOp> ops;
  size_t sum = 0;
  while (sum < total_bytes) {
    SyncOp op;
    op.type = rng() % 3 == 0 ? SyncOp::Type::BLOCK_RANGE : SyncOp::Type::DATA;
    op.fileIndex = static_cast<int64_t>(rng() % 100);
    op.blockIndex = static_cast<int64_t>(rng() % 5000);
    op.blockSpan = 1;
    if (op.type == SyncOp::Type::DATA) {
      size_t n = rng() % 3000;
      op.data.resize(n);
      for (size_t i = 0; i < n; ++i) op.data[i] = static_cast<char>(i % 7 == 0 ? rng() : 'a' + (i * 13 + n) % 26);
    }
    sum += op.data.size() + 12;
    ops.push_back(std::move(op));
  }
  return ops;
}

std::string Frames(const std::vector<SyncOp>& ops) {
  io::StringWriter w;
  wire::WriteContext wctx(&w);
  for (const auto& op : ops) EXPECT_TRUE(wctx.WriteMessage(op));
  return w.str();
}

std::string BrotliPatchFile(const std::string& frames) {
  io::StringWriter w;
  wire::WriteContext wctx(&w);
  EXPECT_TRUE(wctx.WriteMagic(pwr::PatchMagic));
  EXPECT_TRUE(wctx.WriteMessage(pwr::PatchHeader{pwr::CompressionSettings{pwr::CompressionAlgorithm::BROTLI, 1}}));
  return w.str() + Compress(frames);
}

class BrotliStream : public ::testing::Test {
 protected:
  void SetUp() override { brotli::Register(); }
  quarntest::TempDir dir_;
};

TEST_F(BrotliStream, PatchFileStartsWithMagicAndHeader) {
  std::string file = BrotliPatchFile(Frames({SyncOp{}}));
  EXPECT_EQ(file.substr(0, 11), "\x00\x5f\xef\x0f\x06\x0a\x04\x08\x01\x10\x01"s);
}

TEST_F(BrotliStream, StopAtCheckpointsAndResume) {
  const std::vector<SyncOp> ops = MakeOps(6 << 20);
  const std::string path = dir_.Write("patch", BrotliPatchFile(Frames(ops)));

  auto src = io::FileSource::Open(path);
  ASSERT_TRUE(src);
  pwr::PatchHeader header;
  auto opened = pwr::OpenPatchStream(**src, header);
  ASSERT_TRUE(opened) << opened.error().Message();
  wire::ReadContext& rctx = **opened;

  const size_t every = ops.size() / 100;
  SyncOp op;
  int resumes = 0;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (i % every == 0 || i + 1 == ops.size()) rctx.WantSave();
    auto cp = rctx.PopCheckpoint();
    if (cp) {
      // Checkpoints arrive during a read, at or before the frame boundary.
      ASSERT_LE(cp->source_checkpoint->offset, cp->offset);
      ++resumes;
      auto src2 = io::FileSource::Open(path);
      ASSERT_TRUE(src2);
      pwr::PatchHeader h2;
      auto r2 = pwr::OpenPatchStream(**src2, h2);
      ASSERT_TRUE(r2);
      ASSERT_TRUE((*r2)->Resume(&*cp)) << i;
      SyncOp got;
      const size_t check = (resumes == 2 || resumes == 50) ? ops.size() : std::min(ops.size(), i + 3);
      for (size_t j = i; j < check; ++j) {
        ASSERT_TRUE((*r2)->ReadMessage(got)) << "resumed at op " << i << ", reading op " << j;
        ASSERT_EQ(got, ops[j]) << "resumed at op " << i << ", reading op " << j;
      }
      if (check == ops.size()) {
        EXPECT_TRUE(errors::Is((*r2)->ReadMessage(got).error(), io::ErrEOF()));
      }
    }
    ASSERT_TRUE(rctx.ReadMessage(op)) << i;
    ASSERT_EQ(op, ops[i]) << i;
  }
  EXPECT_GE(resumes, 100);
  EXPECT_TRUE(errors::Is(rctx.ReadMessage(op).error(), io::ErrEOF()));
  EXPECT_DOUBLE_EQ(rctx.GetSource()->Progress(), 1.0);
}

TEST_F(BrotliStream, CheckpointIsDeliveredOnTheNextRead) {
  const std::vector<SyncOp> ops = MakeOps(100000);
  const std::string compressed = Compress(Frames(ops));
  auto* bs = new brotli::DecompressingSource(std::make_unique<io::MemorySource>(compressed));
  wire::ReadContext rctx{std::unique_ptr<io::ByteSource>(bs)};
  ASSERT_TRUE(rctx.Resume(nullptr));
  SyncOp op;
  ASSERT_TRUE(rctx.ReadMessage(op));
  rctx.WantSave();
  EXPECT_FALSE(rctx.PopCheckpoint());
  ASSERT_TRUE(rctx.ReadMessage(op));
  auto cp = rctx.PopCheckpoint();
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->offset, rctx.Offset());
  EXPECT_LT(cp->source_checkpoint->offset, cp->offset);
  EXPECT_EQ(brotli::DecodeCheckpointData(cp->source_checkpoint->data).value(), cp->source_checkpoint->offset);
}

TEST_F(BrotliStream, BadInputIsAnError) {
  const std::string frames = Frames(MakeOps(300000));
  const std::string good = Compress(frames, 5);
  struct Case {
    const char* name;
    std::string compressed;
    std::string want;
  } cases[] = {
      {"empty", "", "unexpected EOF"},
      {"cut in half", good.substr(0, good.size() / 2), "ends before its last block"},
      {"one byte short", good.substr(0, good.size() - 1), "unexpected EOF"},
      {"trailing garbage", good + "xyz", "trailing data"},
      {"not brotli", std::string(4096, '\xff'), "corrupt stream"},
  };
  for (const auto& c : cases) {
    brotli::DecompressingSource src(std::make_unique<io::MemorySource>(c.compressed));
    ASSERT_TRUE(src.Resume(nullptr)) << c.name;
    std::string out(1 << 16, '\0');
    std::optional<errors::Error> err;
    for (;;) {
      auto n = src.Read(out);
      if (!n) {
        err = n.error();
        break;
      }
    }
    EXPECT_FALSE(errors::Is(*err, io::ErrEOF())) << c.name << ": " << err->Message();
    EXPECT_NE(err->Message().find(c.want), std::string::npos) << c.name << ": " << err->Message();
    // The failure sticks.
    EXPECT_FALSE(src.ReadByte()) << c.name;
  }
}

TEST_F(BrotliStream, ForeignOrOutOfRangeCheckpoints) {
  const std::string compressed = Compress("hello, world");
  brotli::DecompressingSource src(std::make_unique<io::MemorySource>(compressed));
  struct Case {
    const char* name;
    io::ByteSourceCheckpoint cp;
    std::string want;
  } cases[] = {
      {"file source checkpoint", {3, ""}, "not made by this source"},
      {"offset disagrees", {3, brotli::EncodeCheckpointData(4)}, "disagrees"},
      {"beyond the end", {13, brotli::EncodeCheckpointData(13)}, "beyond the end of the stream (12 bytes)"},
  };
  for (const auto& c : cases) {
    auto r = src.Resume(&c.cp);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << c.name << ": " << r.error().Message();
  }
  io::ByteSourceCheckpoint at7{7, brotli::EncodeCheckpointData(7)};
  ASSERT_EQ(src.Resume(&at7).value(), 7);
  std::string rest(5, '\0');
  ASSERT_TRUE(io::ReadFull(src, rest));
  EXPECT_EQ(rest, "world");
}

}  // namespace
