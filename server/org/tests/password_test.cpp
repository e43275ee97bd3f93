/*
 * Checks password hashing and verification without a database. hashPassword makes the stored form,
 * and checkPassword compares it with the entered text. On success it may also return a replacement
 * to store, when the stored value is clear text or a hash of another cost.
 */
#include <gtest/gtest.h>

#include "server/org/password.h"

using namespace mirelo::server;

namespace {

TEST(Password, HashIsSaltedAndVerifies) {
  std::string a = hashPassword("pass"), b = hashPassword("pass");
  EXPECT_NE(a, b) << "salted";
  EXPECT_TRUE(isPasswordHash(a));
  EXPECT_EQ(a.find("pass"), std::string::npos);
  auto ok = checkPassword(a, "pass");
  EXPECT_TRUE(ok.ok);
  EXPECT_FALSE(ok.replacement) << "a hash of the current cost stays";
  EXPECT_FALSE(checkPassword(a, "pass ").ok);
  EXPECT_FALSE(checkPassword(a, "").ok);
  EXPECT_TRUE(checkPassword(hashPassword("中文密码"), "中文密码").ok);
}

TEST(Password, ClearTextFromAnOlderDatabase) {
  struct Case {
    std::string stored, entered;
    bool ok;
  };
  // The 26-letter value is accepted with its first 20 letters, a to t. The last entry also matches
  // on exactly 20 bytes.
  const Case cases[] = {
      {"secret", "secret", true},
      {"secret", "Secret", false},
      {"secret", "secre", false},
      {"", "", true},  // an empty password was accepted before, and still is (once)
      {"", "x", false},
      // The old server compared the first 20 bytes (the record's field).
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrst", true},
      {"$argon2i$v=19$m=4096,t=3,p=1$c2FsdA$aGFzaA", "$argon2i$v=19$m=4096", true},  // not our hash: clear text,
  };
  for (const auto& c : cases) {
    auto r = checkPassword(c.stored, c.entered);
    EXPECT_EQ(r.ok, c.ok) << c.stored << " / " << c.entered;
    // Accepted clear text must bring a replacement, refused text none.
    EXPECT_EQ(r.replacement.has_value(), c.ok);
    if (r.replacement) {
      EXPECT_TRUE(checkPassword(*r.replacement, c.entered).ok);
    }
  }
}

TEST(Password, HashOfAnotherCostIsRenewedOnSuccess) {
  HashCost old{3, 8u << 20};
  std::string stored = hashPassword("pass", old);
  auto r = checkPassword(stored, "pass");
  EXPECT_TRUE(r.ok);
  ASSERT_TRUE(r.replacement);
  // Renewal ends after one step: the new hash has the current cost.
  EXPECT_FALSE(checkPassword(*r.replacement, "pass").replacement);
  EXPECT_FALSE(checkPassword(stored, "wrong").replacement);
}

}  // namespace
