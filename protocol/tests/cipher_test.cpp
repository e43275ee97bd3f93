/*
 * Checks DES encryption, hex parsing and MD5 against fixed answers and round trips. Binary data is
 * written as hex text, turned into bytes by unhex and back by hex, so a mismatch prints readably.
 * The block tests come first, and the string and hex tests then pin what is layered on top:
 * padding, key length, partial blocks and error texts. The cases share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include "protocol/des_str.h"
#include "protocol/md5.h"

using namespace mirelo;

namespace {

// Takes digits in pairs, so "85E8" gives the bytes 0x85 and 0xE8. The bound i + 1 < size drops an
// odd last digit, and zero bytes stay in the result because the string carries its own length.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

std::string hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: with a signed char, a byte such as 0xE8 would shift to a negative
  // index. Here it gives d[14] and d[8], "E8".
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

}  // namespace

// Single-DES known answers (FIPS 46 worked examples and the NIST SP 800-17 tables).
TEST(Des, KnownAnswers) {
  struct Kat {
    const char *key, *plain, *cipher;
  } kats[] = {
      {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
      {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
      // variable plaintext
      {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
      {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
      {"0101010101010101", "2000000000000000", "2E8653104F3834EA"},
      // variable key
      {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
      {"4001010101010101", "0000000000000000", "0EEC1487DD8C26D5"},
      // permutation operation
      {"1046913489980131", "0000000000000000", "88D55E54F54C97B4"},
      // substitution table
      {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
  };
  for (const auto& k : kats) {
    SCOPED_TRACE(k.key);
    // The last argument picks the direction, true to encrypt and false to decrypt. Each row is run
    // both ways, and hex yields uppercase, so the table must be uppercase too.
    EXPECT_EQ(hex(DesBlock(unhex(k.key), unhex(k.plain), true)), k.cipher);
    EXPECT_EQ(hex(DesBlock(unhex(k.key), unhex(k.cipher), false)), k.plain);
  }
}

TEST(DesString, LengthsAndPadding) {
  struct Case {
    std::string plain;
    std::size_t cipherLen;
  } cases[] = {{"", 0}, {"a", 8}, {"12345678", 8}, {"123456789", 16}, {std::string(180, 'z'), 184}};
  // Lengths round up to a multiple of 8: 9 bytes give 16 and 180 give 184. A full block gets no
  // extra one, so the ciphertext carries no record of how much padding was added.
  for (const auto& c : cases) {
    std::string enc = DesEncryptString(c.plain, ChatKey);
    EXPECT_EQ(enc.size(), c.cipherLen) << c.plain;
    EXPECT_EQ(DesDecryptString(enc, ChatKey), c.plain);
  }
  // GBK text and embedded NULs survive, a trailing NUL is refused.
  std::string gbk("\xC4\xE3\xBA\xC3\x00x", 6);
  // The explicit length 6 keeps the inner NUL and the x after it; building from a plain C string
  // would stop at four bytes.
  EXPECT_EQ(DesDecryptString(DesEncryptString(gbk, ChatKey), ChatKey), gbk);
  try {
    DesEncryptString(std::string("ab\0", 3), ChatKey);
    FAIL();
  } catch (const EDesStringError& e) {
    EXPECT_STREQ(e.what(), "Error: the last char is NULL char.");
  }
}

TEST(DesString, KeyHandling) {
  const std::string text = "hello, 世界";
  auto enc = [&](std::string_view key) { return DesEncryptString(text, key); };
  EXPECT_EQ(enc("wexlomTro"), enc("wexlomTr"));           // only eight characters count
  EXPECT_EQ(enc("wexlomTr-anything"), enc("wexlomTr"));
  // The length 8 is passed because the literal would otherwise end at its first NUL and equal
  // plain "abc".
  EXPECT_EQ(enc("abc"), enc(std::string("abc\0\0\0\0\0", 8)));  // short keys are NUL-padded
  EXPECT_EQ(enc(""), enc(std::string(8, '\0')));
  // DES ignores the lowest bit of each key byte, so the pair must differ higher up. 'c' (0x63) and
  // 'd' (0x64) do; 'b' (0x62) and 'c' would give equal ciphertexts.
  EXPECT_NE(enc("abc"), enc("abd"));
  // The block routine matches a direct single-block encryption under the padded key.
  EXPECT_EQ(DesEncryptString("12345678", "k"), DesBlock(std::string("k\0\0\0\0\0\0\0", 8), "12345678", true));
}

TEST(DesString, DecryptIgnoresAPartialBlock) {
  std::string enc = DesEncryptString("abcdefgh", "key");
  // 8 + 7 = 15 bytes: one whole block is decrypted and the seven left over are dropped without an
  // error.
  std::string fifteen = enc + "1234567";
  EXPECT_EQ(DesDecryptString(fifteen, "key"), "abcdefgh");
  EXPECT_EQ(DesDecryptString("short", "key"), "");
}

TEST(DesHex, FormAndErrors) {
  std::string h = DesEncryptHex("password", ChatKey);
  EXPECT_EQ(h.size(), 16u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(DesDecryptHex(h, ChatKey), "password");
  std::string upper = h;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(DesDecryptHex(upper, ChatKey), "password");
  EXPECT_EQ(DesDecryptHex(h + "7", ChatKey), "password");  // an odd last digit is ignored
  EXPECT_EQ(DesEncryptHex("", ChatKey), "");

  try {
    // Swapping the first two digits keeps the length at 16, so the bad characters are the sole
    // cause of the error.
    DesDecryptHex("zz" + h.substr(2), ChatKey);
    FAIL();
  } catch (const EDesStringError& e) {
    EXPECT_STREQ(e.what(), "Error: not a Hex String");
  }
}

TEST(HexToInt, Values) {
  struct Case {
    const char* in;
    std::int64_t v;
  } cases[] = {{"", 0}, {"0", 0}, {"ff", 255}, {"FF", 255}, {"0a", 10}, {"7FFFFFFF", 0x7FFFFFFF}, {"1234", 0x1234}};
  for (const auto& c : cases) EXPECT_EQ(HexToInt(c.in), c.v) << c.in;
  EXPECT_THROW(HexToInt("12g"), EDesStringError);
  // A leading space is refused, unlike with strtol or std::stoi, which skip it.
  EXPECT_THROW(HexToInt(" 1"), EDesStringError);
}

// RFC 1321, appendix A.5.
TEST(Md5, TestSuite) {
  struct Case {
    std::string in;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Md5ToHex(Md5OfString(c.in), false), c.digest) << c.in;
    // The pointer-and-length form and the string form must agree, also for length 0.
    EXPECT_TRUE(Md5Same(Md5OfBuffer(c.in.data(), c.in.size()), Md5OfString(c.in)));
  }
  EXPECT_FALSE(Md5Same(Md5OfString("a"), Md5OfString("b")));
  // A transfer's identity: file name followed by the decimal size, 32 uppercase digits.
  EXPECT_EQ(Md5ToHex(Md5OfString("")), "D41D8CD98F00B204E9800998ECF8427E");
}
