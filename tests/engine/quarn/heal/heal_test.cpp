// Healing damaged trees from a zip of the intact tree, read from a file or over HTTP by
// byte ranges (the quarn tool's reader, installed as the healer's remote opener), until a
// second validation passes.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "../validate/fixture.h"
#include "engine/quarn/heal/archive_healer.h"
#include "engine/quarn/heal/location.h"
#include "engine/quarn/validate/validator.h"
#include "rangereader.h"

namespace fs = std::filesystem;
using namespace validatetest;

namespace {

// Files: 0 Client/c.bin, 1 a.txt, 2 big.bin, 3 empty.dat. Dirs: Client, Client/deep,
// data. Links: link -> a.txt, data/up -> ../big.bin.
patchtest::Tree GoodTree() {
  patchtest::Tree t;
  t.files["Client/c.bin"] = patchtest::RandomBytes(70000, 2);
  t.files["a.txt"] = "hello world\n";
  t.files["big.bin"] = patchtest::RandomBytes(3 * 1024 * 1024 + 17, 1);
  t.files["empty.dat"] = "";
  t.dirs = {"Client", "Client/deep", "data"};
  t.links["link"] = "a.txt";
  t.links["data/up"] = "../big.bin";
  return t;
}

void Flip(const std::string& path, int64_t offset) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(offset);
  char c = 0;
  f.get(c);
  f.seekp(offset);
  f.put(static_cast<char>(c ^ 0x5a));
}

class HealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    heal::SetRemoteOpener(quarntool::OpenRemote);
    patchtest::WriteTree(tmp_ / "good", GoodTree());
    info_ = Sign(tmp_ / "good");
    ZipTree(tmp_ / "good", tmp_ / "good.zip");
    patchtest::WriteTree(tree(), GoodTree());
  }
  std::string tree() const { return tmp_ / "tree"; }
  std::string at(const std::string& rel) const { return tree() + "/" + rel; }

  // Every kind of damage at once; `outside` must come through untouched.
  void DamageEverything(const std::string& outside) {
    Flip(at("big.bin"), 5);
    Flip(at("big.bin"), 2 * 1024 * 1024);  // a second wound in the same file
    fs::resize_file(at("Client/c.bin"), 1000);
    fs::remove(at("a.txt"));
    fs::remove(at("empty.dat"));
    fs::remove_all(at("Client/deep"));
    fs::remove(at("link"));
    fs::create_symlink("big.bin", at("link"));
    // A directory swapped for a link to somewhere else: healing must not write there.
    fs::remove_all(at("data"));
    fs::create_directories(outside);
    patchtest::WriteFile(outside + "/up", "not yours");
    fs::create_symlink(outside, at("data"));
  }

  struct Healed {
    errors::Result<void> result;
    std::shared_ptr<heal::ArchiveHealer> healer;
    std::vector<std::string> messages;
    std::vector<std::string> labels;
    double last_progress = -1;
    double min_progress = 2, max_progress = -1;
  };
  Healed Heal(const std::string& location) {
    Healed h;
    std::mutex mu;
    io::ProgressConsumer pc;
    pc.on_message = [&](std::string_view, std::string_view text) {
      std::lock_guard lk(mu);
      h.messages.emplace_back(text);
    };
    pc.on_progress_label = [&](std::string_view l) {
      std::lock_guard lk(mu);
      h.labels.emplace_back(l);
    };
    pc.on_progress = [&](double p) {
      std::lock_guard lk(mu);
      h.last_progress = p;
      h.min_progress = std::min(h.min_progress, p);
      h.max_progress = std::max(h.max_progress, p);
    };
    validate::ValidatorContext vc;
    vc.heal_path = "archive," + location;
    vc.consumer = &pc;
    h.result = vc.Validate(ctx::Context::Background(), tree(), info_);
    h.healer = std::dynamic_pointer_cast<heal::ArchiveHealer>(vc.wounds_consumer);
    return h;
  }

  void ExpectHealed(const std::string& outside) {
    validate::ValidatorContext vc;
    vc.fail_fast = true;
    auto r = vc.Validate(ctx::Context::Background(), tree(), info_);
    EXPECT_TRUE(r) << r.error().Message();
    auto g = validate::AssertNoGhosts(tree(), info_);
    EXPECT_TRUE(g) << g.error().Message();
    EXPECT_EQ(patchtest::DiffTrees(GoodTree(), ReadTreeExact(tree())), "");
    if (!outside.empty()) {
      EXPECT_EQ(patchtest::ReadFileOrEmpty(outside + "/up"), "not yours");
    }
  }

  patchtest::TempDir tmp_;
  validate::SignatureInfo info_;
};

TEST_F(HealTest, SpecParsing) {
  struct Case {
    std::string spec;
    std::string error;     // empty: succeeds
    std::string location;  // of the archive healer made
  };
  for (const auto& c : std::vector<Case>{
           {"archive", "Invalid healer spec: expected 'type,url' but got 'archive'", ""},
           {"archive,/some/where,with,commas.zip", "", "/some/where,with,commas.zip"},
           {"archive,https://h/x.zip", "", "https://h/x.zip"},
           {"manifest,/x", "Manifest healer: stub", ""},
           {"rsync,/x", "Unknown healer type rsync", ""},
       }) {
    SCOPED_TRACE(c.spec);
    auto h = heal::NewHealer(c.spec, "/target");
    if (!c.error.empty()) {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(h);
    auto* ah = dynamic_cast<heal::ArchiveHealer*>(h->get());
    ASSERT_NE(ah, nullptr);
    EXPECT_EQ(ah->archive_path, c.location);
    EXPECT_EQ(ah->target, "/target");
  }
}

TEST_F(HealTest, HealsFromALocalZip) {
  const std::string outside = tmp_ / "outside";
  DamageEverything(outside);
  auto h = Heal(tmp_ / "good.zip");
  ASSERT_TRUE(h.result) << h.result.error().Message();
  ExpectHealed(outside);

  ASSERT_NE(h.healer, nullptr);
  EXPECT_TRUE(h.healer->HasWounds());
  EXPECT_TRUE(h.healer->ArchiveOpened());
  // big.bin is queued once for its two wounds, and every wounded file is rewritten whole.
  const std::string big = GoodTree().files.at("big.bin");
  const int64_t rewritten = static_cast<int64_t>(big.size()) + 70000 + 12;
  EXPECT_EQ(h.healer->TotalHealing(), rewritten);
  EXPECT_EQ(h.healer->TotalHealed(), rewritten);
  EXPECT_EQ(std::count(h.labels.begin(), h.labels.end(), "big.bin"), 1);
  EXPECT_EQ(std::count_if(h.messages.begin(), h.messages.end(),
                          [](const std::string& m) { return m.rfind("Healing (big.bin) ", 0) == 0; }),
            1);
  EXPECT_DOUBLE_EQ(h.last_progress, 1.0);
  auto has = [&](const std::string& m) {
    return std::find(h.messages.begin(), h.messages.end(), m) != h.messages.end();
  };
  EXPECT_TRUE(has("For symlink wound, found file/symlink (link), doing Remove"));
  EXPECT_TRUE(has("For symlink wound, doing Symlink (link) => (a.txt)"));
  EXPECT_TRUE(has("For dir wound, doing MkdirAll (Client/deep)"));
  EXPECT_TRUE(has("For dir wound, found file/symlink (data), removing"));
}

TEST_F(HealTest, DirectoriesAndLinksNeedNoArchive) {
  fs::remove_all(at("Client/deep"));
  fs::remove(at("link"));
  fs::create_directories(at("link/inside"));
  auto h = Heal(tmp_ / "no-such.zip");
  ASSERT_TRUE(h.result) << h.result.error().Message();
  EXPECT_FALSE(h.healer->ArchiveOpened());
  ExpectHealed("");

  // An intact tree opens no archive either.
  h = Heal(tmp_ / "no-such.zip");
  ASSERT_TRUE(h.result);
  EXPECT_FALSE(h.healer->HasWounds());
  EXPECT_FALSE(h.healer->ArchiveOpened());
}

TEST_F(HealTest, MissingArchiveFailsOnlyWhenAFileNeedsIt) {
  fs::remove(at("a.txt"));
  auto h = Heal(tmp_ / "no-such.zip");
  ASSERT_FALSE(h.result);
  EXPECT_NE(h.result.error().Message().find("no-such.zip"), std::string::npos) << h.result.error().Message();
  EXPECT_TRUE(h.healer->ArchiveOpened());
}

TEST_F(HealTest, MissingTreeIsCreatedAndHealed) {
  fs::remove_all(tree());
  auto h = Heal(tmp_ / "good.zip");
  ASSERT_TRUE(h.result) << h.result.error().Message();
  ExpectHealed("");
}

// The archive is as untrusted as the tree: what it holds for a file is copied up to the
// file's listed size and no further, and anything but exactly that size fails the heal.
TEST_F(HealTest, ArchiveEntryOfAnotherSizeFailsTheHeal) {
  struct Case {
    const char* name;
    std::string content;  // a.txt in the archive; the signature lists 12 bytes
    std::string error;
  };
  const std::string big = GoodTree().files.at("big.bin");
  for (const auto& c : std::vector<Case>{
           {"longer", "hello world\n" + big, "entry holds more than its listed 12 bytes"},
           {"shorter", "hello", "healing a.txt: the archive holds 5 of its 12 bytes"},
       }) {
    SCOPED_TRACE(c.name);
    patchtest::Tree other = GoodTree();
    other.files["a.txt"] = c.content;
    fs::remove_all(tmp_ / "other");
    patchtest::WriteTree(tmp_ / "other", other);
    ZipTree(tmp_ / "other", tmp_ / "other.zip");
    Flip(at("a.txt"), 3);
    auto h = Heal(tmp_ / "other.zip");
    ASSERT_FALSE(h.result);
    EXPECT_NE(h.result.error().Message().find(c.error), std::string::npos) << h.result.error().Message();
    EXPECT_LE(fs::file_size(at("a.txt")), 12u);
    EXPECT_GE(h.min_progress, 0.0);
    EXPECT_LE(h.max_progress, 1.0);
  }
}

// Progress stays within [0, 1] when a file is both counted intact and rewritten: here
// a file one block long whose tree copy has grown, so its listed block is intact and the
// extra bytes are a wound.
TEST_F(HealTest, ProgressStaysWithinOne) {
  patchtest::Tree t = GoodTree();
  t.files["block.bin"] = patchtest::RandomBytes(65536, 9);
  patchtest::WriteTree(tmp_ / "good2", t);
  info_ = Sign(tmp_ / "good2");
  ZipTree(tmp_ / "good2", tmp_ / "good2.zip");
  patchtest::WriteFile(at("block.bin"), t.files.at("block.bin"));
  std::ofstream(at("block.bin"), std::ios::app) << "grown";
  auto h = Heal(tmp_ / "good2.zip");
  ASSERT_TRUE(h.result) << h.result.error().Message();
  EXPECT_LE(h.max_progress, 1.0);
  EXPECT_DOUBLE_EQ(h.last_progress, 1.0);
  EXPECT_EQ(patchtest::ReadFileOrEmpty(at("block.bin")), t.files.at("block.bin"));
}

// A loopback server for the zip; it answers range requests (or refuses them).
class ZipServer {
 public:
  ZipServer(const std::string& dir, bool ranges) {
    if (ranges) {
      srv_.set_mount_point("/", dir);
    } else {
      srv_.Get("/good.zip", [dir](const httplib::Request& req, httplib::Response& res) {
        // Answer with the whole file, as a server that knows nothing of ranges would.
        const_cast<httplib::Request&>(req).ranges.clear();
        res.set_content(patchtest::ReadFileOrEmpty(dir + "/good.zip"), "application/zip");
      });
    }
    srv_.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      std::lock_guard lk(mu_);
      ranges_.push_back(req.get_header_value("Range"));
      statuses_.push_back(res.status);
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ZipServer() {
    srv_.stop();
    thread_.join();
  }
  std::string Url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }
  std::vector<std::string> Ranges() {
    std::lock_guard lk(mu_);
    return ranges_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> ranges_;
  std::vector<int> statuses_;
};

TEST_F(HealTest, HealsOverHttpByRanges) {
  ZipServer server(tmp_.path(), true);
  const std::string outside = tmp_ / "outside";
  DamageEverything(outside);
  auto h = Heal(server.Url("good.zip"));
  ASSERT_TRUE(h.result) << h.result.error().Message();
  ExpectHealed(outside);
  auto ranges = server.Ranges();
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges.front(), "bytes=-65536") << "the first request reads the end of the archive";
  for (const auto& r : ranges) EXPECT_EQ(r.rfind("bytes=", 0), 0u) << "every request asks for a range";
}

TEST_F(HealTest, RangeReaderReadsLikeTheFile) {
  ZipServer server(tmp_.path(), true);
  const std::string want = patchtest::ReadFileOrEmpty(tmp_ / "good.zip");
  auto r = quarntool::HttpRangeReader::Open(server.Url("good.zip"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->Size(), static_cast<int64_t>(want.size()));
  // Jump around, then read everything sequentially in odd pieces.
  for (int64_t off : {int64_t{0}, static_cast<int64_t>(want.size()) - 10, int64_t{12345}}) {
    ASSERT_TRUE((*r)->Seek(off, io::Whence::Start));
    char buf[100];
    auto n = (*r)->Read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), want.substr(static_cast<size_t>(off), *n));
  }
  ASSERT_TRUE((*r)->Seek(0, io::Whence::Start));
  std::string got;
  std::vector<char> buf(7777);
  for (;;) {
    auto n = (*r)->Read(buf);
    if (!n) {
      EXPECT_TRUE(errors::Is(n.error(), io::ErrEOF()));
      break;
    }
    got.append(buf.data(), *n);
  }
  EXPECT_EQ(got, want);
  // The read-ahead grows: far fewer requests than reads.
  EXPECT_LT((*r)->Requests(), 20);

  // Error texts leave out what a signed link carries.
  std::string url = server.Url("nope.zip?token=s3cret");
  url.insert(url.find("127.0.0.1"), "user:pw@");
  auto missing = quarntool::HttpRangeReader::Open(url);
  ASSERT_FALSE(missing);
  const std::string& text = missing.error().Message();
  EXPECT_NE(text.find("unexpected status 404"), std::string::npos) << text;
  EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("pw@"), std::string::npos) << text;
}

TEST_F(HealTest, ServerWithoutRangesIsRefused) {
  ZipServer server(tmp_.path(), false);
  fs::remove(at("a.txt"));
  auto h = Heal(server.Url("good.zip"));
  ASSERT_FALSE(h.result);
  EXPECT_NE(h.result.error().Message().find("server does not support range requests"), std::string::npos)
      << h.result.error().Message();
}

}  // namespace
