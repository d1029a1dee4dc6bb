/*
 * Checks that secrets survive protection and come back unchanged, and that altered text or a
 * missing key yields nullopt. XDG_CONFIG_HOME points into a temporary folder, so the key is not
 * made in the user's own configuration.
 */
#include "suite/platform/secret.h"

#include <gtest/gtest.h>

#include "suite/testing/testing.h"

using namespace tess::platform;
using tess::testing::ScopedEnv;
using tess::testing::TempDir;

TEST(Secret, RoundTripAndTamper) {
  TempDir conf;
  ScopedEnv xdg("XDG_CONFIG_HOME", conf.path().string());
  for (const std::string& plain :
       std::vector<std::string>{"", "a", "sk-1234567890", "pässwörd ✓", std::string(1000, 'z')}) {
    auto p = protect_secret(plain);
    ASSERT_TRUE(p);
    if (plain.empty()) {
      EXPECT_EQ(*p, "");
      continue;
    }
    EXPECT_TRUE(is_protected(*p));
    // The plain text "a" already occurs in the marker, so a search for something that short would
    // prove nothing.
    if (plain.size() > 3) {
      EXPECT_EQ(p->find(plain), std::string::npos);
    }
    EXPECT_EQ(unprotect_secret(*p), plain);
  }
  auto p = *protect_secret("secret");
  EXPECT_NE(p, *protect_secret("secret"));  // fresh nonce each time
  std::string tampered = p;
  const size_t at = std::string(SECRET_MARKER).size() + 20;  // inside the ciphertext
  // Choosing between two letters guarantees a real change whatever character stood there.
  tampered[at] = tampered[at] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(unprotect_secret(tampered));
  EXPECT_FALSE(unprotect_secret(std::string(SECRET_MARKER) + "not base64!"));
  EXPECT_EQ(unprotect_secret("plain value"), "plain value");

  // Without the key (another machine) nothing can be turned back.
  ScopedEnv other("XDG_CONFIG_HOME", (conf / "elsewhere").string());
  EXPECT_FALSE(unprotect_secret(p));
}
