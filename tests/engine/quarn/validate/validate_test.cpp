// Validation of real trees against signatures made from them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "base/strfmt/strfmt.h"
#include "engine/quarn/validate/validating_pool.h"
#include "engine/quarn/validate/validator.h"
#include "engine/velm/nullpool/nullpool.h"
#include "fixture.h"

namespace fs = std::filesystem;
using namespace validatetest;
using pwr::WoundKind;

namespace {

// Files by index: 0 Client/c.bin (70000), 1 a.txt (12), 2 big.bin (300000), 3 empty.dat (0).
// Dirs: 0 Client, 1 Client/deep. Links: 0 link -> a.txt.
patchtest::Tree BaseTree() {
  patchtest::Tree t;
  // 70000 bytes make two blocks, the second one 4464 bytes long.
  t.files["Client/c.bin"] = patchtest::RandomBytes(70000, 2);
  t.files["a.txt"] = "hello world\n";
  t.files["big.bin"] = patchtest::RandomBytes(300000, 1);
  t.files["empty.dat"] = "";
  // "Client/deep" holds no files, so its loss shows up as a directory wound alone.
  t.dirs = {"Client", "Client/deep"};
  t.links["link"] = "a.txt";
  return t;
}

// Each test starts with a signature of the intact tree in info_, then damages the tree or the
// signature and compares what the validator reports. The tree lives in a subdirectory of tmp_, so
// wounds files and moved directories can stand beside it without being part of it.
class ValidateTest : public ::testing::Test {
 public:
  std::string tree_dir() const { return tmp_ / "tree"; }
  // Public because the damage callbacks reach it through a plain ValidateTest reference, where
  // protected access from the derived test class would not compile.
  std::string at(const std::string& rel) const { return tree_dir() + "/" + rel; }

 protected:
  void SetUp() override {
    patchtest::WriteTree(tree_dir(), BaseTree());
    // Signing happens before any damage. A test that adds files it wants covered must sign again.
    info_ = Sign(tree_dir());
  }

  // Validates the tree as it stands now against info_, and returns the first wound as an error.
  errors::Result<void> FailFast() {
    validate::ValidatorContext vc;
    vc.fail_fast = true;
    return vc.Validate(ctx::Context::Background(), tree_dir(), info_);
  }

  struct Outcome {
    errors::Result<void> result;
    std::vector<std::string> wounds;
    int64_t total_corrupted = 0;
    bool file_written = false;
  };
  // Validates in the mode that records wounds in a file. Damage is then data and not an error, so
  // `result` stays successful while `wounds` lists the findings in the order they were written.
  Outcome ToWoundsFile() {
    Outcome o;
    const std::string path = tmp_ / "wounds.pww";
    std::error_code ec;
    // A file left by an earlier call in the same test would make file_written true for an intact
    // tree. The error_code overload keeps a missing file from throwing.
    fs::remove(path, ec);
    validate::ValidatorContext vc;
    vc.wounds_path = path;
    o.result = vc.Validate(ctx::Context::Background(), tree_dir(), info_);
    // Read after Validate, which sets up the consumer that does the counting.
    o.total_corrupted = vc.wounds_consumer->TotalCorrupted();
    o.file_written = fs::exists(path);
    if (o.file_written) {
      for (const auto& w : ReadWoundsFile(path).wounds) o.wounds.push_back(Describe(w));
    }
    return o;
  }

 public:
  // Changes one byte in place and keeps the file size. XOR with a non-zero value is bound to alter
  // the byte, for example 0x41 becomes 0x1b, and a second flip at the same offset would restore
  // it.
  static void Flip(const std::string& path, int64_t offset) {
    // Opening for both input and output keeps the existing content; output alone would truncate
    // the file.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(offset);
    char c = 0;
    f.get(c);
    // The get moved the position past the byte, and a file stream needs a seek between reading and
    // writing.
    f.seekp(offset);
    f.put(static_cast<char>(c ^ 0x5a));
  }

 protected:
  patchtest::TempDir tmp_;
  validate::SignatureInfo info_;
};

// Iterates as unsigned char so that bytes from 0x80 up give valid table indexes: 0xa7 yields d[10]
// and d[7], "a7".
std::string Hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Builds the expected text through the same Describe as the actual wounds, so failures print
// readable strings. The kind comes first here but last in MakeWound.
std::string W(WoundKind kind, int64_t index, int64_t start = 0, int64_t end = 0) {
  return Describe(MakeWound(index, start, end, kind));
}

TEST_F(ValidateTest, IntactTreePassesEveryMode) {
  ASSERT_EQ(info_.container.files.size(), 4u);
  EXPECT_EQ(info_.container.files[2].path, "big.bin");
  // In container order: 70000 bytes need two blocks, 12 need one, 300000 need five, and the empty
  // file still has one hash. Tests below that index info_.hashes rely on this layout.
  EXPECT_EQ(info_.hashes.size(), 2u + 1u + 5u + 1u);

  // The second FailFast call runs only if the first one failed, since gtest evaluates the streamed
  // message on failure alone.
  EXPECT_TRUE(FailFast()) << FailFast().error().Message();
  EXPECT_TRUE(validate::AssertNoGhosts(tree_dir(), info_));

  auto o = ToWoundsFile();
  EXPECT_TRUE(o.result);
  // The wounds file is created when there is a wound to write, so its absence means that the tree
  // is intact.
  EXPECT_FALSE(o.file_written) << "no wounds file for an intact tree";
  EXPECT_EQ(o.total_corrupted, 0);
}

TEST_F(ValidateTest, ChangedByteInBlockThreeNamesThatBlock) {
  // Offset 197842 lies in block 3, which spans 196608 to 262144. The report covers the whole
  // block, hence "192.00 KiB into" and not the exact byte.
  Flip(at("big.bin"), 3 * 65536 + 1234);
  auto r = FailFast();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "~64.00 KiB wound 192.00 KiB into big.bin");
  // The error carries the wound and the container as typed data, so callers can act on it without
  // parsing the message.
  const auto* hw = errors::As<wounds::ErrHasWound>(r.error());
  ASSERT_NE(hw, nullptr);
  EXPECT_EQ(Describe(hw->wound), W(WoundKind::FILE, 2, 196608, 262144));
  ASSERT_NE(hw->container, nullptr);
  EXPECT_EQ(hw->container->files[2].path, "big.bin");
}

// Runs each kind of damage through both modes. The order in `want` matters: the wounds file must
// match it entry by entry, and fail-fast must stop at its first entry.
TEST_F(ValidateTest, DamageIsReportedAsWounds) {
  struct Case {
    const char* name;
    std::function<void(const ValidateTest&)> damage;
    std::vector<std::string> want;
  };
  // remove_all handles files, directories and links alike, and removes a link itself without
  // touching its target.
  auto rm = [](const std::string& p) { fs::remove_all(p); };
  const std::vector<Case> cases = {
      {"missing file", [&](const ValidateTest& t) { rm(t.at("Client/c.bin")); }, {W(WoundKind::FILE, 0, 0, 70000)}},
      {"missing empty file", [&](const ValidateTest& t) { rm(t.at("empty.dat")); }, {W(WoundKind::FILE, 3, 0, 0)}},
      // The shortfall first, then the now partial block when the file closes.
      {"truncated file",
       [](const ValidateTest& t) { fs::resize_file(t.at("big.bin"), 100000); },
       {W(WoundKind::FILE, 2, 100000, 300000), W(WoundKind::FILE, 2, 65536, 131072)}},
      {"longer file",
       [](const ValidateTest& t) { std::ofstream(t.at("a.txt"), std::ios::app) << "0123456789"; },
       {W(WoundKind::FILE, 1, 12, 22), W(WoundKind::FILE, 1, 0, 12)}},
      {"adjacent damaged blocks merge",
       [](const ValidateTest& t) {
         // Blocks 1 and 2 touch, so their wounds are joined into one range from 65536 to 196608.
         Flip(t.at("big.bin"), 65536 + 5);
         Flip(t.at("big.bin"), 2 * 65536 + 5);
       },
       {W(WoundKind::FILE, 2, 65536, 196608)}},
      {"separate damaged blocks stay apart",
       [](const ValidateTest& t) {
         // Block 1 between the two flips is intact, so the wounds for blocks 0 and 2 cannot be
         // joined.
         Flip(t.at("big.bin"), 5);
         Flip(t.at("big.bin"), 2 * 65536 + 5);
       },
       {W(WoundKind::FILE, 2, 0, 65536), W(WoundKind::FILE, 2, 131072, 196608)}},
      {"short last block",
       [](const ValidateTest& t) { Flip(t.at("big.bin"), 299999); },
       {W(WoundKind::FILE, 2, 262144, 300000)}},
      {"file replaced by a directory",
       [&](const ValidateTest& t) {
         // A directory in the file's place counts as a missing file: the wound covers all 12
         // bytes.
         rm(t.at("a.txt"));
         fs::create_directory(t.at("a.txt"));
       },
       {W(WoundKind::FILE, 1, 0, 12)}},
      {"file replaced by a link",
       [&](const ValidateTest& t) {
         rm(t.at("a.txt"));
         // The link leads to a regular file, but the validator must look at the entry itself. It
         // reports the full 12 bytes of a.txt without comparing against big.bin.
         fs::create_symlink("big.bin", t.at("a.txt"));
       },
       {W(WoundKind::FILE, 1, 0, 12)}},
      {"link with another target",
       [&](const ValidateTest& t) {
         rm(t.at("link"));
         fs::create_symlink("big.bin", t.at("link"));
       },
       {W(WoundKind::SYMLINK, 0)}},
      {"link replaced by a file",
       [&](const ValidateTest& t) {
         rm(t.at("link"));
         // The file's content equals the expected link target, which shows that the type of the
         // entry is checked and not just the text.
         patchtest::WriteFile(t.at("link"), "a.txt");
       },
       {W(WoundKind::SYMLINK, 0)}},
      {"link replaced by a directory",
       [&](const ValidateTest& t) {
         rm(t.at("link"));
         fs::create_directory(t.at("link"));
       },
       {W(WoundKind::SYMLINK, 0)}},
      {"missing link", [&](const ValidateTest& t) { rm(t.at("link")); }, {W(WoundKind::SYMLINK, 0)}},
      {"missing directory", [&](const ValidateTest& t) { rm(t.at("Client/deep")); }, {W(WoundKind::DIR, 1)}},
      {"directory replaced by a file",
       [&](const ValidateTest& t) {
         rm(t.at("Client/deep"));
         patchtest::WriteFile(t.at("Client/deep"), "x");
       },
       {W(WoundKind::DIR, 1)}},
      {"directory replaced by a link to a directory",
       [&](const ValidateTest& t) {
         rm(t.at("Client/deep"));
         // "." resolves to Client, a real directory, so a check that followed links would wrongly
         // accept this entry.
         fs::create_symlink(".", t.at("Client/deep"));
       },
       {W(WoundKind::DIR, 1)}},
      {"missing subtree",
       [&](const ValidateTest& t) { rm(t.at("Client")); },
       {W(WoundKind::DIR, 0), W(WoundKind::DIR, 1), W(WoundKind::FILE, 0, 0, 70000)}},
      // Everything beneath a link is looked up beneath the root, never through the link.
      {"directory replaced by a link to an intact copy outside",
       [&](const ValidateTest& t) {
         const std::string outside = tmp_ / "outside";
         rm(outside);
         // The moved copy keeps its content, so a validator that went through the link would find
         // nothing wrong beneath it. The expected wounds equal those of the missing subtree.
         fs::rename(t.at("Client"), outside);
         fs::create_symlink(outside, t.at("Client"));
       },
       {W(WoundKind::DIR, 0), W(WoundKind::DIR, 1), W(WoundKind::FILE, 0, 0, 70000)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Damage from one case must not leak into the next. info_ stays valid because BaseTree gives
    // the same content on each call.
    fs::remove_all(tree_dir());
    patchtest::WriteTree(tree_dir(), BaseTree());
    c.damage(*this);

    auto o = ToWoundsFile();
    // Finding wounds is a success in this mode; an error here would mean that the validation
    // itself broke.
    ASSERT_TRUE(o.result) << o.result.error().Message();
    EXPECT_EQ(o.wounds, c.want);
    EXPECT_TRUE(o.file_written);

    // Fail-fast stops at the first of them, and names it.
    auto r = FailFast();
    ASSERT_FALSE(r);
    const auto* hw = errors::As<wounds::ErrHasWound>(r.error());
    ASSERT_NE(hw, nullptr) << r.error().Message();
    EXPECT_EQ(Describe(hw->wound), c.want.front());
    // The error text is the pretty-printed wound, with names looked up in the container by index.
    EXPECT_EQ(r.error().Message(), wounds::PrettyString(hw->wound, info_.container));
  }
}

TEST_F(ValidateTest, PresentEmptyFileIsNeverHashed) {
  // Its hash in the signature is nonsense, yet the tree is intact.
  info_.hashes[1 + 2 + 5].weak_hash ^= 1;
  // Index 8 follows two hashes for Client/c.bin, one for a.txt and five for big.bin, so it belongs
  // to empty.dat. The fake strong hash has the regular 16 bytes, so its length cannot be what gets
  // noticed.
  info_.hashes[1 + 2 + 5].strong_hash = "0123456789abcdef";
  EXPECT_TRUE(FailFast());
}

// A run of adjacent bad blocks is cut into wounds of at most 4 MiB. The 10486760 bytes give two
// full wounds and a last one of 2098152 bytes.
TEST_F(ValidateTest, LongRunsOfDamageAggregateUpToFourMiB) {
  const int64_t size = 10 * 1024 * 1024 + 1000;
  patchtest::WriteFile(at("huge.bin"), patchtest::RandomBytes(static_cast<size_t>(size), 7));
  // The signature from SetUp does not know huge.bin, so the tree is signed again before the
  // content changes.
  info_ = Sign(tree_dir());
  // The same length with other bytes: there is no size wound, and the whole file is one run of
  // mismatched blocks.
  patchtest::WriteFile(at("huge.bin"), patchtest::RandomBytes(static_cast<size_t>(size), 8));
  const int64_t huge = 4;  // after Client/c.bin, a.txt, big.bin, empty.dat
  ASSERT_EQ(info_.container.files[huge].path, "huge.bin");
  auto o = ToWoundsFile();
  ASSERT_TRUE(o.result);
  const int64_t mib4 = 4 * 1024 * 1024;
  EXPECT_EQ(o.wounds,
            (std::vector<std::string>{W(WoundKind::FILE, huge, 0, mib4), W(WoundKind::FILE, huge, mib4, 2 * mib4),
                                      W(WoundKind::FILE, huge, 2 * mib4, size)}));
  // The last block counts with its real length, so the total equals the file size and is not
  // rounded up to whole blocks.
  EXPECT_EQ(o.total_corrupted, size);
}

TEST_F(ValidateTest, WoundsFileLayout) {
  fs::remove(at("a.txt"));
  auto o = ToWoundsFile();
  ASSERT_TRUE(o.result);
  const std::string bytes = patchtest::ReadFileOrEmpty(tmp_ / "wounds.pww");

  std::string want;
  // The expected file is put together frame by frame: magic, header, container, then one message
  // per wound with nothing after the last. The literal bytes checked further down pin the encoding
  // without relying on WriteContext.
  io::StringWriter sw;
  wire::WriteContext wctx(&sw);
  ASSERT_TRUE(wctx.WriteMagic(pwr::WoundsMagic));
  ASSERT_TRUE(wctx.WriteMessage(pwr::WoundsHeader{}));
  ASSERT_TRUE(wctx.WriteMessage(info_.container));
  ASSERT_TRUE(wctx.WriteMessage(MakeWound(1, 0, 12, WoundKind::FILE)));
  EXPECT_EQ(bytes, sw.str());
  // Magic 0x0FEF5F03 little-endian, then the empty header frame.
  EXPECT_EQ(bytes.substr(0, 5), std::string("\x03\x5f\xef\x0f\x00", 5));
  // The wound: index 1 (field 1), end 12 (field 3); start and kind are at their defaults.
  EXPECT_EQ(bytes.substr(bytes.size() - 5), std::string("\x04\x08\x01\x18\x0c", 5));
}

TEST_F(ValidateTest, ExtraFilesPassValidationButNotTheGhostCheck) {
  patchtest::WriteFile(at("extra.txt"), "boo");
  // Validation goes through the entries of the signature, so a file that the signature does not
  // list goes unnoticed.
  EXPECT_TRUE(FailFast());
  auto r = validate::AssertNoGhosts(tree_dir(), info_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "expected 4 files, got 5 files (missing: [], extra: [extra.txt])");

  fs::remove(at("extra.txt"));
  // The ghost check lets this file pass although the signature does not list it, unlike extra.txt.
  patchtest::WriteFile(at("Client/Coherent_UI.log"), "log");
  EXPECT_TRUE(FailFast());
  EXPECT_TRUE(validate::AssertNoGhosts(tree_dir(), info_));
}

TEST_F(ValidateTest, HashCountMismatch) {
  validate::SignatureInfo info;
  info.container.files = {tlc::File("x", 0644, 70000, 0), tlc::File("y", 0644, 70000, 70000)};
  info.container.size = 140000;
  // Each 70000-byte file needs two hashes, so three is one short of the four expected.
  info.hashes.resize(3);
  auto hi = validate::ComputeHashInfo(info);
  ASSERT_FALSE(hi);
  EXPECT_EQ(hi.error().Message(), "expected to have 4 hashes in signature, had 3");

  // A signature file that ends early reads fine; validating with it fails on the count.
  info_.hashes.pop_back();
  io::StringWriter sw;
  ASSERT_TRUE(validate::WriteSignature(sw, info_, pwr::CompressionSettings{}));
  auto read = ReadSignatureBytes(sw.str());
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->hashes.size(), 8u);
  // The signature read back replaces the fixture's own, so FailFast validates with eight hashes
  // where the four files need nine.
  info_ = *read;
  auto r = FailFast();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "expected to have 9 hashes in signature, had 8");
}

TEST_F(ValidateTest, ModeConflictsAndPrinter) {
  // Each round sets one of the two paths together with fail_fast, and the message must name the
  // path in conflict.
  for (auto [wounds, heal, text] :
       {std::tuple{"w.pww", "", "ValidatorContext: FailFast is not compatible with WoundsPath"},
        std::tuple{"", "archive,x.zip", "ValidatorContext: FailFast is not compatible with HealPath"}}) {
    validate::ValidatorContext vc;
    vc.fail_fast = true;
    vc.wounds_path = wounds;
    vc.heal_path = heal;
    auto r = vc.Validate(ctx::Context::Background(), tree_dir(), info_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), text);
  }

  wounds::WoundChannel ch(1);
  // The channel is closed and carries no wounds, so the null consumer is the sole reason for the
  // error.
  ch.Close();
  wounds::WoundsPrinter bare(nullptr);
  auto r = bare.Do(ctx::Context::Background(), info_.container, ch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Missing Consumer in WoundsPrinter");

  // Without a mode, wounds are printed as debug messages and the validation succeeds.
  Flip(at("big.bin"), 10);
  fs::remove(at("link"));
  fs::remove(at("a.txt"));
  // Messages may arrive from more than one worker, so the callback locks before it appends. The
  // checks below read the list after Validate has returned.
  std::mutex mu;
  std::vector<std::string> messages;
  io::ProgressConsumer pc;
  pc.on_message = [&](std::string_view level, std::string_view text) {
    std::lock_guard lk(mu);
    EXPECT_EQ(level, "debug");
    messages.emplace_back(text);
  };
  validate::ValidatorContext vc;
  vc.consumer = &pc;
  ASSERT_TRUE(vc.Validate(ctx::Context::Background(), tree_dir(), info_));
  EXPECT_TRUE(vc.wounds_consumer->HasWounds());
  // One whole block of big.bin plus the 12 bytes of a.txt. The link wound adds no bytes.
  EXPECT_EQ(vc.wounds_consumer->TotalCorrupted(), 65536 + 12);
  // Searches the whole list, because the order of messages from different workers is not part of
  // the test.
  auto has = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) != messages.end(); };
  EXPECT_TRUE(has("(link) expected symlink, was missing"));
  EXPECT_TRUE(has("symlink wound (link should point to a.txt)"));
  EXPECT_TRUE(has("~64.00 KiB wound 0 B into big.bin"));
  EXPECT_TRUE(has("~12 B wound 0 B into a.txt"));
  // Matches on the prefix because the rest of the message holds the system's error text.
  auto open_error = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
    return m.rfind("(a.txt) expected file, got error ", 0) == 0;
  });
  ASSERT_NE(open_error, messages.end());
  EXPECT_NE(open_error->find("no such file or directory"), std::string::npos) << *open_error;
}

TEST_F(ValidateTest, ProgressGoesByBytesUpToOne) {
  std::vector<double> seen;
  io::ProgressConsumer pc;
  pc.on_progress = [&](double p) { seen.push_back(p); };  // only the file worker reports
  validate::ValidatorContext vc;
  vc.fail_fast = true;
  vc.consumer = &pc;
  ASSERT_TRUE(vc.Validate(ctx::Context::Background(), tree_dir(), info_));
  ASSERT_FALSE(seen.empty());
  // Equal neighbours are allowed: progress may stand still but must not go back.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_DOUBLE_EQ(seen.back(), 1.0);
}

TEST_F(ValidateTest, UnsafeSignaturePathsAreRefused) {
  // Only the path in the signature changes. The sizes and hash count still agree, so the path
  // check is what must fail.
  info_.container.files[1].path = "../outside.txt";
  auto r = FailFast();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("unsafe path"), std::string::npos) << r.error().Message();
}

// Calls the block validator directly, with the same mismatches reported once as an error and once
// as a wound.
TEST_F(ValidateTest, BlockErrors) {
  auto hi = validate::ComputeHashInfo(info_);
  ASSERT_TRUE(hi);
  auto shared = std::make_shared<validate::HashInfo>(*hi);
  const std::string big = patchtest::ReadFileOrEmpty(at("big.bin"));
  // A view into `big`, which has to stay alive and unchanged while block0 is in use.
  std::string_view block0(big.data(), 65536);
  auto v = validate::NewBlockValidator(shared);
  EXPECT_EQ(v->BlockSize(2, 0), 65536);
  // The last block holds the remainder: 300000 - 262144 = 37856 bytes.
  EXPECT_EQ(v->BlockSize(2, 4), 300000 - 4 * 65536);
  EXPECT_TRUE(v->ValidateAsError(2, 0, block0));
  // An intact block also yields a wound value, of kind CLOSED_FILE and covering the block's range.
  // Callers must look at the kind and not take any wound as damage.
  auto w = v->ValidateAsWound(2, 0, block0);
  ASSERT_TRUE(w);
  EXPECT_EQ(Describe(*w), W(WoundKind::CLOSED_FILE, 2, 0, 65536));

  std::string bad(block0);
  bad[3] ^= 1;
  wsync::Context hc;
  // Hashing the damaged block here supplies the "got" value that the error message must contain.
  auto got = hc.HashBlock(bad);
  ASSERT_TRUE(got);
  const auto& want = shared->groups.at(2)[0];
  auto r = v->ValidateAsError(2, 0, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            strfmt::Sprintf("(big.bin) at block 0, expected weak hash %x, got %x", want.weak_hash, got->first));

  // Same weak hash, different strong hash.
  validate::SignatureInfo altered = info_;
  // Index 3 follows the two hashes of Client/c.bin and the one of a.txt.
  const std::string good_strong = altered.hashes[3].strong_hash;  // big.bin, block 0
  altered.hashes[3].strong_hash = std::string(16, '\x11');
  auto alt = validate::NewBlockValidator(std::make_shared<validate::HashInfo>(*validate::ComputeHashInfo(altered)));
  // block0 is intact, so its weak hash matches and the check goes on to the altered strong hash.
  // Sixteen bytes of 0x11 print as 32 ones.
  r = alt->ValidateAsError(2, 0, block0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), strfmt::Sprintf("(big.bin) at block 0, expected strong hash %s, got %s",
                                                 std::string(32, '1'), Hex(good_strong)));

  // big.bin has blocks 0 to 4, so index 5 is the first one past the end.
  r = v->ValidateAsError(2, 5, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "big.bin: too large (5 blocks, tried to look up hash 5)");
  // The same lookup that gives an error above gives a FILE wound here: surplus data counts as
  // damage to the file.
  w = v->ValidateAsWound(2, 5, "x");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->kind, WoundKind::FILE);
}

TEST_F(ValidateTest, ValidatingPoolWithoutWoundsFailsTheWrite) {
  validate::ValidatingPool vp;
  vp.pool = std::make_shared<nullpool::NullPool>(info_.container);
  // A plain pointer: the signature must outlive the pool, which holds here because info_ belongs
  // to the fixture.
  vp.signature = &info_;
  std::vector<int64_t> closed;
  vp.on_close = [&](int64_t i) { closed.push_back(i); };

  const std::string big = patchtest::ReadFileOrEmpty(at("big.bin"));
  auto good = vp.GetWriter(2);
  ASSERT_TRUE(good);
  // The whole file goes in with one call, so the writer has to cut it into blocks by itself.
  ASSERT_TRUE((*good)->Write(big));
  ASSERT_TRUE((*good)->Close());
  EXPECT_EQ(closed, std::vector<int64_t>{2});

  std::string bad = big;
  // Offset 70000 lies in block 1, which spans 65536 to 131072.
  bad[70000] ^= 1;
  auto w = vp.GetWriter(2);
  ASSERT_TRUE(w);
  // With no destination for wounds set, the mismatch comes back from Write itself.
  auto r = (*w)->Write(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("(big.bin) at block 1, expected weak hash ", 0), 0u) << r.error().Message();
}

}  // namespace
