// Text and records as HTML: the formatter's cases, colours, the font name in CSS, and the
// fragment of a record with every style flag.
#include <gtest/gtest.h>

#include "client/chat/composition.h"
#include "client/chat/rendering.h"
#include "protocol/des_str.h"
#include "protocol/text.h"

using namespace mirelo;
using namespace mirelo::client;

namespace {

const FaceSource kFaces{QStringLiteral("file:///opt/mirelo/")};
QString img(int n) {
  return QStringLiteral("<img src=\"file:///opt/mirelo/Face/%1.gif\" align=\"absMiddle\" hspace=\"1\" >").arg(n);
}
QString anchor(const QString& href, const QString& text) {
  return "<a href=\"" + href + "\" target=\"_blank\"><font color=\"#0000ff\">" + text + "</font></a>";
}

}  // namespace

TEST(Rendering, FormatMessageText) {
  struct Case {
    const char* what;
    QString in;
    QString out;
  };
  const Case cases[] = {
      {"entities and spaces", QStringLiteral("a <b> & c"), QStringLiteral("a&nbsp;&lt;b&gt;&nbsp;&amp;&nbsp;c")},
      {"quotes", QStringLiteral("say \"hi\""), QStringLiteral("say&nbsp;&quot;hi&quot;")},
      {"a space before ')' is no face", QStringLiteral("(a )"), QStringLiteral("(a&nbsp;)")},
      {"typed ;) is face 3", QStringLiteral("ok;)"), "ok" + img(3)},
      {"codes are case-sensitive in the pane", QStringLiteral(":d :D"), img(2) + "&nbsp;:D"},
      {"the lowest number wins where codes overlap", QStringLiteral(":'(:("), img(11) + img(10)},
      {"a code with '&' and a code with '<' brackets", QStringLiteral("(&)<(^)"), img(28) + "&lt;" + img(42)},
      {"line breaks", QStringLiteral("x\r\ny\nz\r"),
       QStringLiteral("x&nbsp;<br>\ny&nbsp;<br>\nz&nbsp;<br>\n")},
      {"a link ends at the space", QStringLiteral("see http://a.example/p?x=1 now"),
       "see&nbsp;" + anchor("http://a.example/p?x=1", "http://a.example/p?x=1") + "&nbsp;now"},
      {"upper-case scheme", QStringLiteral("HTTP://A.EXAMPLE"), anchor("HTTP://A.EXAMPLE", "HTTP://A.EXAMPLE")},
      {"https, ends at the line break", QStringLiteral("https://x.cn/a\r\nb"),
       anchor("https://x.cn/a", "https://x.cn/a") + "&nbsp;<br>\nb"},
      {"quotes and ampersands stay inside the attribute",
       QStringLiteral("http://x/?a=1&b=\"><script>"),
       anchor("http://x/?a=1&amp;b=&quot;&gt;&lt;script&gt;", "http://x/?a=1&amp;b=&quot;&gt;&lt;script&gt;")},
      {"no faces inside a link", QStringLiteral("http://x/(c):)"), anchor("http://x/(c):)", "http://x/(c):)")},
      {"other schemes are text", QStringLiteral("ftp://x javascript:alert(1)"),
       QStringLiteral("ftp://x&nbsp;javascript:alert(1)")},
      {"a scheme alone is a link", QStringLiteral("http://"), anchor("http://", "http://")},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatMessageText(c.in, kFaces), c.out) << c.what;

  // The pictures' place is an attribute value as well.
  EXPECT_EQ(FormatMessageText(QStringLiteral(":)"), FaceSource{QStringLiteral("file:///a\"b/")}),
            QStringLiteral("<img src=\"file:///a&quot;b/Face/1.gif\" align=\"absMiddle\" hspace=\"1\" >"));
}

TEST(Rendering, ColoursAndFontNames) {
  EXPECT_EQ(htmlColour(0x00804020), "#204080");
  EXPECT_EQ(htmlColour(0x000000FF), "#FF0000");
  EXPECT_EQ(htmlColour(0x00FFFFFF), "#FFFFFF");
  EXPECT_EQ(htmlColour(static_cast<std::int32_t>(0x80000008u)), "#000000");  // a system colour
  EXPECT_EQ(cssFontName(QStringLiteral("宋体")), QStringLiteral("宋体"));
  EXPECT_EQ(cssFontName(QStringLiteral("Noto Sans-CJK_SC")), QStringLiteral("Noto Sans-CJK_SC"));
  EXPECT_EQ(cssFontName(QStringLiteral("x;background:url(http://e/)\"")), QStringLiteral("xbackgroundurlhttpe"));
}

TEST(Rendering, MessageFragmentWithEveryStyleFlag) {
  TChatMessage m;
  m.SenderID = 7;
  m.FontName = "Arial";
  m.FontColor = 0x00336699;
  m.FontSize = 10;
  m.Bold = m.Italic = m.Underline = m.StrikeOut = true;
  m.Text = DesEncryptString(utf8ToGbk("你好 <i>:)"), ChatKey);
  m.TextLength = static_cast<std::int32_t>(m.Text.size());
  const QString html = chatMessageHtml(m, QStringLiteral("李四 & <王>"), QStringLiteral("2026-12-13 9:05:07"), kFaces);
  EXPECT_EQ(html,
            QStringLiteral("<DIV style=\"padding-bottom:2px;color:#545454\">李四&nbsp;&amp;&nbsp;&lt;王&gt;&nbsp;"
                           "2026-12-13&nbsp;9:05:07&nbsp;说：</DIV>"
                           "<DIV style=\"padding-left:9px;padding-bottom:2px;;font-family:Arial;color:#996633;"
                           "font-size:10pt;font-weight:bold;font-style:italic;text-decoration: underline  line-through \">"
                           "你好&nbsp;&lt;i&gt;") +
                img(1) + " </DIV>");

  // Without flags: only the empty text-decoration remains.
  m.Bold = m.Italic = m.Underline = m.StrikeOut = false;
  EXPECT_EQ(chatTextStyle(m), QStringLiteral("font-family:Arial;color:#996633;font-size:10pt;text-decoration:"));
  // A hostile font name cannot leave its declaration or the attribute.
  m.FontName = "A\";x:url(y)";
  EXPECT_TRUE(chatMessageHtml(m, "n", "t", kFaces).contains(QStringLiteral(";font-family:Axurly;color:#996633")));
}

TEST(Rendering, RecordTextIsCutToItsLengthAndField) {
  TChatMessage m;
  m.Text = DesEncryptString("abcdefgh12345678", ChatKey);
  m.TextLength = 8;
  EXPECT_EQ(chatMessageText(m), "abcdefgh");
  m.TextLength = 5000;  // past the field: cut to it
  EXPECT_EQ(chatMessageText(m), "abcdefgh12345678");
  m.TextLength = -3;
  EXPECT_EQ(chatMessageText(m), "");
  EXPECT_EQ(undeliveredHeaderName(QStringLiteral("王五")), QStringLiteral("【以下消息没有成功发送给收件人“王五”（等待反馈超时）】"));
  EXPECT_EQ(undeliveredHeaderName(QStringLiteral("x").repeated(200)).size(), 92);
}
