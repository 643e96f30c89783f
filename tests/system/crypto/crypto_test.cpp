// The encrypted small files: envelope, bad input, file names, atomic owner-only writes and the
// device key.
#include "system/crypto/crypto.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/io/io.h"
#include "support/env.h"
#include "system/build/build.h"
#include "system/crypto/encoding.h"
#include "system/keyring/keyring.h"

namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "crypto-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why it needs the writable buffer of a
    // local string.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void Spit(const std::string& path, std::string_view data) { std::ofstream(path, std::ios::binary) << data; }
mode_t Mode(const std::string& path) {
  // Zeroed first, so a failed stat yields mode 0 instead of stray stack contents.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Encryption happens only in builds whose branch is not "dev".
class BranchGuard {
 public:
  // Only the branch changes; the version is passed back as it was. The old branch is saved before
  // the override, so nested guards unwind in the right order.
  explicit BranchGuard(std::string branch) : old_(build::Branch()) {
    build::OverrideForTest(build::Version(), std::move(branch));
  }
  ~BranchGuard() { build::OverrideForTest(build::Version(), old_); }

 private:
  std::string old_;
};

// 32 bytes, the key size of AES-256.
const std::string kKey(32, '\x42');

TEST(EnvelopeTest, SealsWithFreshNonceAndOpensAgain) {
  BranchGuard release("release");
  std::string plain = R"({"profiles":[]})";
  auto a = crypto::Encrypt(plain, kKey);
  auto b = crypto::Encrypt(plain, kKey);
  ASSERT_TRUE(a && b);
  // 0x45 is the letter E, the marker by which Decrypt tells sealed data from plain text.
  EXPECT_EQ(static_cast<unsigned char>((*a)[0]), 0x45);
  // Marker, nonce, ciphertext of the same length as the plain text, and tag: for these 15 bytes, 1
  // + 12 + 15 + 16 = 44.
  EXPECT_EQ(a->size(), 1 + 12 + plain.size() + 16);
  EXPECT_NE(*a, *b);  // fresh nonce every time
  EXPECT_EQ(crypto::Decrypt(*a, kKey).value(), plain);
  EXPECT_EQ(crypto::Decrypt(*b, kKey).value(), plain);
}

TEST(EnvelopeTest, DevBuildsWritePlainAndReadBoth) {
  std::string sealed;
  {
    BranchGuard release("release");
    // Sealed under the release branch in its own scope, so that guard is undone before the dev one
    // starts.
    sealed = crypto::Encrypt("{\"x\":1}", kKey).value();
  }
  BranchGuard dev("dev");
  EXPECT_EQ(crypto::Encrypt("{\"x\":1}", kKey).value(), "{\"x\":1}");
  // Reading depends on the marker and not on the branch, so a dev build still opens sealed files.
  EXPECT_EQ(crypto::Decrypt(sealed, kKey).value(), "{\"x\":1}");
}

TEST(EnvelopeTest, BadInput) {
  BranchGuard release("release");
  std::string good = crypto::Encrypt("secret text", kKey).value();
  std::string flipped = good;
  // Byte 0 is the marker and bytes 1 to 12 the nonce, so with 11 bytes of text the ciphertext
  // fills 13 to 23 and index 20 falls inside it.
  flipped[20] ^= 1;
  std::string flippedTag = good;
  // The tag comes last, so this damages the tag alone.
  flippedTag.back() ^= 0x80;
  struct Case {
    std::string name, data, key;
    // When set, decryption must succeed with this text, which may be empty; when not set, `error`
    // holds the exact message expected.
    std::optional<std::string> plain;  // passes through unchanged
    std::string error;
  };
  // The cases around 13 bytes probe the length check: 12 bytes cannot hold marker and nonce and
  // are too short, while 13 pass that check and fail authentication because no tag follows. Data
  // without the marker is returned as it is.
  std::vector<Case> cases = {
      {"empty", "", kKey, "", ""},
      {"plain json", "{\"a\":1}", kKey, "{\"a\":1}", ""},
      {"garbage not starting with E", "\x01\x02garbage", kKey, "\x01\x02garbage", ""},
      {"marker only", "E", kKey, std::nullopt, "ciphertext too short"},
      {"under 13 bytes", "E" + std::string(11, 'n'), kKey, std::nullopt, "ciphertext too short"},
      {"exactly 13 bytes", "E" + std::string(12, 'n'), kKey, std::nullopt, "cipher: message authentication failed"},
      {"truncated", good.substr(0, good.size() - 5), kKey, std::nullopt, "cipher: message authentication failed"},
      {"altered body", flipped, kKey, std::nullopt, "cipher: message authentication failed"},
      {"altered tag", flippedTag, kKey, std::nullopt, "cipher: message authentication failed"},
      {"other key", good, std::string(32, '\x43'), std::nullopt, "cipher: message authentication failed"},
      {"key of wrong length", good, std::string(7, 'k'), std::nullopt, "crypto/aes: invalid key size 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = crypto::Decrypt(c.data, c.key);
    if (c.plain) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.plain);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  // Callers can also recognise this failure by its error value, without comparing message text.
  EXPECT_TRUE(errors::Is(crypto::Decrypt(flipped, kKey).error(), crypto::ErrAuthentication()));
  // 16- and 24-byte keys are AES-128/192; anything else is refused before sealing.
  EXPECT_TRUE(crypto::Encrypt("x", std::string(16, 'k')));
  EXPECT_EQ(crypto::Encrypt("x", std::string(31, 'k')).error().Message(), "crypto/aes: invalid key size 31");
}

TEST(DatFileTest, PrefersAJsonFileButNotAJsonDirectory) {
  TempDir dir;
  // With neither file present, the answer is the .dat name.
  EXPECT_EQ(crypto::DatFile(dir / "account"), dir / "account.dat");
  Spit(dir / "account.json", "{}");
  EXPECT_EQ(crypto::DatFile(dir / "account"), dir / "account.json");
  // A directory of that name must not be taken for the plain file.
  fs::create_directory(dir / "env.json");
  EXPECT_EQ(crypto::DatFile(dir / "env"), dir / "env.dat");
}

TEST(FileTest, WritesAtomicallyOwnerOnlyAndReadsBack) {
  BranchGuard release("release");
  // Unsetting the variable selects the device key, so the test needs no running keyring.
  testsupport::ScopedEnv deviceMode("ORLITH_LAUNCHER_ENABLE_KEYRING", std::nullopt);
  TempDir dir;
  std::string path = dir / "account.dat";
  // The file exists beforehand with wider permissions, so the 0600 check below proves that a
  // rewrite does not keep the old mode.
  Spit(path, "old content");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(crypto::WriteFile(path, keyring::AccountKey(), "{\"token\":{}}"));
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(static_cast<unsigned char>(Slurp(path)[0]), 0x45);
  EXPECT_EQ(crypto::ReadFile(path, keyring::AccountKey()).value(), "{\"token\":{}}");
  // An explicit mode replaces the owner-only default.
  ASSERT_TRUE(crypto::WriteFile(dir / "env.dat", keyring::StateKey(), "{}", 0644));
  EXPECT_EQ(Mode(dir / "env.dat"), 0644u);
  // Only the two files: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  // A plain JSON file is read unchanged, and an empty one as empty.
  Spit(dir / "plain.json", "{\"a\":1}");
  EXPECT_EQ(crypto::ReadFile(dir / "plain.json", keyring::AccountKey()).value(), "{\"a\":1}");
  Spit(dir / "empty.dat", "");
  EXPECT_EQ(crypto::ReadFile(dir / "empty.dat", keyring::AccountKey()).value(), "");
}

TEST(FileTest, MissingFileAndFailedWrite) {
  TempDir dir;
  auto missing = crypto::ReadFile(dir / "nope.dat", keyring::AccountKey());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(io::IsNotExist(missing.error()));
  // The parent directories are missing on purpose: the write has to fail without creating them.
  auto w = crypto::WriteFile(dir / "no/such/dir/account.dat", keyring::AccountKey(), "{}");
  ASSERT_FALSE(w);
  EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST(FileTest, UnreachableKeyringFailsWithoutGeneratingAKey) {
  // Keyring mode is on even for an empty value; with no session bus the keyring is unreachable.
  testsupport::ScopedEnv keyringMode("ORLITH_LAUNCHER_ENABLE_KEYRING", "");
  testsupport::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orlith-test-bus");
  testsupport::ScopedEnv display("DISPLAY", std::nullopt);
  ASSERT_TRUE(keyring::KeyringMode());
  TempDir dir;
  // This content is plain and would need no key, yet the read below must fail: an unreachable
  // keyring is reported even then.
  Spit(dir / "account.dat", "{}");
  auto r = crypto::ReadFile(dir / "account.dat", keyring::AccountKey());
  ASSERT_FALSE(r);
  std::string id = keyring::AccountKey().String();
  EXPECT_TRUE(r.error().Message().starts_with("could not get encryption key \"" + id + "\": failed to retrieve key '" +
                                              id + "': "))
      << r.error().Message();
  auto w = crypto::WriteFile(dir / "account.dat", keyring::AccountKey(), "{}");
  ASSERT_FALSE(w);
  // The failed write must leave the earlier content untouched.
  EXPECT_EQ(Slurp(dir / "account.dat"), "{}");
}

TEST(DeviceKeyTest, HashesConstantAndTrimmedMachineId) {
  TempDir dir;
  // Blanks before and newlines after the id must not affect the hash; the expected value below
  // uses the bare id.
  Spit(dir / "machine-id", "  0123456789abcdef0123456789abcdef\n\n");
  std::string constant(32, 'c');
  EXPECT_EQ(keyring::DeriveDeviceKey(constant, dir / "machine-id"),
            crypto::Sha256(constant + "0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(keyring::AppConstant().size(), 32u);

  testsupport::LogCapture logs;
  // Without a machine id the constant itself is the key, unhashed, and a single warning is logged.
  // The warning names /etc/machine-id whichever path was passed.
  EXPECT_EQ(keyring::DeriveDeviceKey(constant, dir / "missing"), constant);
  EXPECT_EQ(logs.Matching({"level=WARN", "error reading /etc/machine-id", "no such file"}).size(), 1u);
}

TEST(DeviceKeyTest, OneKeyForEveryIdentifier) {
  testsupport::ScopedEnv deviceMode("ORLITH_LAUNCHER_ENABLE_KEYRING", std::nullopt);
  auto a = keyring::GetOrGenKey(keyring::AccountKey());
  auto b = keyring::GetOrGenKey(keyring::StateKey());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // In device mode the identifier does not enter into the key, so different names share one.
  EXPECT_EQ(*a, *b);
}

TEST(EncodingTest, Forms) {
  // The bits of fb ff split into the six-bit groups 62, 63 and 60, which gives "+/8" and one
  // padding sign. The URL alphabet differs only in 62 and 63.
  EXPECT_EQ(crypto::Base64Encode("\xfb\xff", crypto::B64::Std), "+/8=");
  EXPECT_EQ(crypto::Base64Encode("\xfb\xff", crypto::B64::Url), "-_8=");
  EXPECT_EQ(crypto::Base64Encode("\xfb\xff", crypto::B64::UrlNoPad), "-_8");
  EXPECT_EQ(crypto::Base64Decode("-_8=", crypto::B64::Url).value(), "\xfb\xff");
  // The padded URL form insists on its padding, and the next line shows that it refuses the
  // standard alphabet.
  EXPECT_FALSE(crypto::Base64Decode("-_8", crypto::B64::Url));
  EXPECT_FALSE(crypto::Base64Decode("+/8=", crypto::B64::Url));
  // 128 bits at five per character need 26 characters; padding would make it 32.
  EXPECT_EQ(crypto::Base32Encode(std::string(16, '\0')).size(), 26u);
  EXPECT_TRUE(crypto::ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(crypto::ConstantTimeEqual("abc", "abd"));
  // Inputs of different length compare as unequal, even when one is a prefix of the other.
  EXPECT_FALSE(crypto::ConstantTimeEqual("abc", "ab"));
}

}  // namespace
