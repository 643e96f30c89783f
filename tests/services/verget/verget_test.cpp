// Which released archives the launcher may download and run.
#include "services/verget/verget.h"

#include <gtest/gtest.h>

#include "system/build/build.h"

namespace {

TEST(RequireTrusted, OutsideDevelopmentBuildsOnlyHttpsWithAWellFormedChecksum) {
  // 64 hex digits, the length of a SHA-256 written out.
  const std::string sum(64, 'a');
  struct Case {
    const char* name;
    verget::Release rel;
    std::string error;  // "" when accepted
  };
  // Each rejected entry breaks one rule and keeps the others. The accepted checksum has 16 + 48 =
  // 64 digits; "00" is hex but too short; 63 letters plus "g" has the right length but a wrong
  // digit. The last two have a good checksum, so only the URL scheme can be the cause.
  const std::vector<Case> cases = {
      {"https with a checksum", {"https://launcher.example/jre.tar.gz", "0123456789abcdef" + std::string(48, 'f')}, ""},
      {"no checksum",
       {"https://launcher.example/jre.tar.gz", ""},
       "java version manifest has no valid sha256 checksum"},
      {"short checksum",
       {"https://launcher.example/jre.tar.gz", "00"},
       "java version manifest has no valid sha256 checksum"},
      {"upper-case checksum",
       {"https://launcher.example/jre.tar.gz", std::string(64, 'A')},
       "java version manifest has no valid sha256 checksum"},
      {"not hex",
       {"https://launcher.example/jre.tar.gz", std::string(63, 'a') + "g"},
       "java version manifest has no valid sha256 checksum"},
      {"plain http", {"http://launcher.example/jre.tar.gz", sum}, "java version manifest has an insecure release URL"},
      {"other scheme", {"file:///tmp/jre.tar.gz", sum}, "java version manifest has an insecure release URL"},
  };
  for (const char* branch : {"release", "stage"}) {
    // Keeps the version and changes the branch alone, which is what the rule depends on.
    build::OverrideForTest(build::Version(), branch);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(branch) + ": " + c.name);
      // The name given here becomes the first word of the expected messages.
      auto got = verget::RequireTrusted(c.rel, "java");
      EXPECT_EQ(got.has_value(), c.error.empty());
      if (!got) {
        EXPECT_EQ(got.error().Message(), c.error);
      }
    }
  }
  // Development builds play against local services with whatever they serve.
  build::OverrideForTest(build::Version(), "dev");
  // The same entries, including the empty checksum and the file URL, must all pass on this branch.
  for (const auto& c : cases) EXPECT_TRUE(verget::RequireTrusted(c.rel, "launcher").has_value()) << c.name;
}

}  // namespace
