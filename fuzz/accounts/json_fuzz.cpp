// The account file, the launcher-data answer, the state file and the envelope on arbitrary
// bytes: no crash, and whatever parses writes back to a text that parses to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "install/appstate/appstate.h"
#include "services/account/account.h"
#include "system/crypto/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  account::Account a;
  if (a.Unmarshal(text)) {
    std::string once = a.Marshal();
    account::Account b;
    if (!b.Unmarshal(once) || b.Marshal() != once) std::abort();
  }
  try {
    account::LauncherData d = nlohmann::json::parse(text);
    (void)d;
  } catch (const std::exception&) {
  }
  appstate::State s("release");
  if (s.Unmarshal(text)) {
    std::string once = s.Marshal();
    appstate::State t("release");
    if (!t.Unmarshal(once) || t.Marshal() != once) std::abort();
  }
  (void)account::ParseRFC3339(text);
  (void)crypto::Decrypt(text, std::string(32, 'k'));
  return 0;
}
