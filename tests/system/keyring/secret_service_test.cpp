// Keyring mode against a real Secret Service. Run through with-secret-service.sh, which starts
// a private D-Bus session with an unlocked gnome-keyring.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "support/env.h"
#include "system/build/build.h"
#include "system/crypto/crypto.h"
#include "system/crypto/encoding.h"
#include "system/keyring/keyring.h"

namespace {

// The item as another Secret Service client sees it: service and user attributes.
const SecretSchema* Schema() {
  // DONT_MATCH_NAME leaves the schema name out of the lookup, so an item is found by its two
  // attributes whatever schema it was stored under. The entry with the null name ends the
  // attribute list.
  static const SecretSchema s = {"org.example.Any",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}
// Looks an item up without going through the keyring code under test. The library allocates both
// results, so the error and the secret are each released with their own function after the secret
// has been copied.
std::optional<std::string> Stored(const std::string& id) {
  GError* err = nullptr;
  gchar* s = secret_password_lookup_sync(Schema(), nullptr, &err, "service", "com.norvane.orlith-launcher", "username",
                                         id.c_str(), nullptr);
  // A failed lookup also leaves the secret null, so an error and an absent item both come out as
  // nullopt.
  if (err) g_error_free(err);
  if (!s) return std::nullopt;
  std::string out(s);
  secret_password_free(s);
  return out;
}
// Plants a secret of the test's choosing under the attributes that Stored looks up. The message is
// only evaluated when the assertion fails, and then err is not null.
void Store(const std::string& id, const std::string& secret) {
  GError* err = nullptr;
  secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, "test", secret.c_str(), nullptr, &err, "service",
                             "com.norvane.orlith-launcher", "username", id.c_str(), nullptr);
  ASSERT_EQ(err, nullptr) << err->message;
}

// Keeps the keyring variable present, though empty, for the length of each test; ScopedEnv ends
// with the fixture object.
class SecretServiceTest : public ::testing::Test {
 protected:
  testsupport::ScopedEnv keyringMode_{"ORLITH_LAUNCHER_ENABLE_KEYRING", ""};
};

TEST_F(SecretServiceTest, CreatesOneKeyPerIdentifierAndFindsItAgain) {
  keyring::Key key{"11111111-2222-4333-8444-555555555555"};
  // The item must not exist yet, or the next call would find a key instead of generating one.
  ASSERT_FALSE(Stored(key.id));
  auto first = keyring::GetOrGenKey(key);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->size(), 32u);
  // Standard base64 with padding under (service, identifier).
  EXPECT_EQ(Stored(key.id), crypto::Base64Encode(*first, crypto::B64::Std));
  EXPECT_EQ(keyring::GetOrGenKey(key).value(), *first);
  auto other = keyring::GetOrGenKey(keyring::Key{"66666666-7777-4888-9999-AAAAAAAAAAAA"});
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
}

// Eight threads ask for a key that does not exist yet. Each must come back with the key that ended
// up stored, not with one of its own that another thread has since replaced.
TEST_F(SecretServiceTest, SimultaneousFirstRequestsEndWithOneStoredKey) {
  keyring::Key key{"BBBBBBBB-CCCC-4DDD-8EEE-FFFFFFFFFFFF"};
  std::vector<std::string> got(8);
  {
    // The jthreads join when the vector is destroyed at the end of this block, so got is complete
    // before it is read. Each thread writes only its own element, which needs no lock.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); i++)
      threads.emplace_back([&, i] { got[i] = keyring::GetOrGenKey(key).value_or("failed"); });
  }
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 1u);
  EXPECT_EQ(Stored(key.id), crypto::Base64Encode(got[0], crypto::B64::Std));
}

TEST_F(SecretServiceTest, FilesRoundTripAndModeSwitchMakesThemUnreadable) {
  build::OverrideForTest(build::Version(), "release");
  testsupport::TempDir dir("orlith-secret");
  std::string path = dir.Path() + "/account.dat";
  ASSERT_TRUE(crypto::WriteFile(path, keyring::AccountKey(), "{\"token\":{}}"));
  EXPECT_EQ(crypto::ReadFile(path, keyring::AccountKey()).value(), "{\"token\":{}}");
  {
    // Removes the variable for this block only. The same file and key identifier must then fail
    // authentication instead of yielding wrong text.
    testsupport::ScopedEnv deviceMode("ORLITH_LAUNCHER_ENABLE_KEYRING", std::nullopt);
    auto r = crypto::ReadFile(path, keyring::AccountKey());
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), crypto::ErrAuthentication()));
  }
  build::OverrideForTest(build::Version(), "dev");
}

TEST_F(SecretServiceTest, DamagedStoredSecrets) {
  Store("BAD-BASE64", "not base64!");
  auto bad = keyring::GetOrGenKey(keyring::Key{"BAD-BASE64"});
  ASSERT_FALSE(bad);
  // Only the start is compared, since the rest of the message is the decoder's own wording.
  EXPECT_TRUE(bad.error().Message().starts_with("failed to retrieve key 'BAD-BASE64': ")) << bad.error().Message();

  // A key of the wrong length is returned as stored; the cipher refuses it.
  Store("SHORT", crypto::Base64Encode("0123456789", crypto::B64::Std));
  auto shortKey = keyring::GetOrGenKey(keyring::Key{"SHORT"});
  ASSERT_TRUE(shortKey);
  // The ten characters come back as ten bytes, while AES takes keys of 16, 24 or 32 bytes; hence
  // the refusal below.
  EXPECT_EQ(shortKey->size(), 10u);
  build::OverrideForTest(build::Version(), "release");
  auto w = crypto::WriteFile("/tmp/orlith-never-written.dat", keyring::Key{"SHORT"}, "{}");
  // The branch is put back before the assertions, because a failing ASSERT leaves the test at
  // once.
  build::OverrideForTest(build::Version(), "dev");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(),
            "could not encrypt data for \"/tmp/orlith-never-written.dat\": crypto/aes: invalid key size 10");
  // Encryption has to fail before the file is opened, so that no empty file is left behind.
  EXPECT_FALSE(std::filesystem::exists("/tmp/orlith-never-written.dat"));
}

}  // namespace
