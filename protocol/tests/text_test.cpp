#include <gtest/gtest.h>

#include "protocol/text.h"

using namespace mirelo;

namespace {
const std::string kReplacement = "\xEF\xBF\xBD";
}

TEST(Gbk, ConvertsBothWays) {
  EXPECT_EQ(utf8ToGbk("联机"), "\xC1\xAA\xBB\xFA");
  EXPECT_EQ(gbkToUtf8("\xC1\xAA\xBB\xFA"), "联机");
  EXPECT_EQ(utf8ToGbk("abc 断开"), "abc \xB6\xCF\xBF\xAA");
  EXPECT_EQ(gbkToUtf8(utf8ToGbk("你的程序太老了，请从服务器下载最新版程序！")),
            "你的程序太老了，请从服务器下载最新版程序！");
  EXPECT_EQ(utf8ToGbk(""), "");
}

TEST(Gbk, InvalidInputNeverThrows) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\x81", kReplacement},                     // lead byte at the end
      {"a\xFF" "b", "a" + kReplacement + "b"},    // never a GBK byte
      {"\x81\x20x", kReplacement + " x"},         // lead byte with an impossible trail
      {"\xC1\xAA\xFF", "联" + kReplacement},
      {"\x80", "€"},  // code page 936 maps 0x80 to the euro sign
  };
  for (const auto& c : cases) EXPECT_EQ(gbkToUtf8(c.in), c.out) << c.in;
  // Characters GBK cannot hold and broken UTF-8 become '?'.
  EXPECT_EQ(utf8ToGbk("a\xF0\x9F\x98\x80z"), "a?z");
  EXPECT_EQ(utf8ToGbk("a\xE4z"), "a?z");
}

TEST(Gbk, CutsOnCharacterBoundaries) {
  std::string name45(45, 'x');
  EXPECT_EQ(utf8ToGbkCut(name45, 40), std::string(40, 'x'));

  std::string chinese;
  for (int i = 0; i < 21; ++i) chinese += "汉";  // 42 GBK bytes
  EXPECT_EQ(utf8ToGbkCut(chinese, 40).size(), 40u);
  // One ASCII letter in front: 41 bytes would split the 20th character, so it is dropped.
  std::string g = utf8ToGbkCut("a" + chinese, 40);
  EXPECT_EQ(g.size(), 39u);
  EXPECT_EQ(gbkToUtf8(g).find(kReplacement), std::string::npos);
  EXPECT_EQ(fitGbk("a" + chinese, 40), "a" + chinese.substr(0, 19 * 3));

  EXPECT_EQ(gbkPrefixLength("\xC1\xAA\xBB", 3), 2u);  // a trailing lead byte without its trail
  EXPECT_EQ(gbkPrefixLength("ab", 10), 2u);
}
