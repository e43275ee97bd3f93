// The conversation document: appending keeps what is there (only the end changes), fragments keep
// their own styles and links, the body style, and the new-message alert rule.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextFrame>
#include <QTextCursor>
#include <QTextDocument>

#include "client/chat/chat_document.h"
#include "client/chat/rendering.h"
#include "protocol/des_str.h"
#include "protocol/text.h"

using namespace mirelo;
using namespace mirelo::client;

namespace {

QString messageHtml(const std::string& text, bool bold) {
  TChatMessage m;
  m.FontName = "Arial";
  m.FontSize = 10;
  m.Bold = bold;
  m.Text = DesEncryptString(utf8ToGbk(text), ChatKey);
  m.TextLength = static_cast<std::int32_t>(m.Text.size());
  return chatMessageHtml(m, QStringLiteral("张三"), QStringLiteral("2026-12-13 9:05:07"), FaceSource{QStringLiteral("file:///x/")});
}

}  // namespace

TEST(ChatDocument, AppendingChangesOnlyTheEnd) {
  ChatDocument d;
  QSignalSpy appended(&d, &ChatDocument::appended);
  d.appendHtml(messageHtml("第一条 bold", true));
  d.appendHtml(messageHtml("second see http://a.example/x", false));
  const QString before = d.document()->toPlainText();
  int from = -1, removed = -1;
  QObject::connect(d.document(), &QTextDocument::contentsChange, [&](int pos, int rem, int) {
    if (from < 0) from = pos, removed = rem;
  });
  d.appendHtml(messageHtml("third", false));
  EXPECT_EQ(appended.count(), 3);
  EXPECT_EQ(d.fragmentCount(), 3);
  EXPECT_GE(from, before.size() - 1) << "the change starts at the old end";
  EXPECT_EQ(removed, 0);
  const QString text = d.document()->toPlainText();
  EXPECT_TRUE(text.startsWith(before));
  EXPECT_TRUE(text.contains(QStringLiteral("third")));

  // The first message's bold does not run into the next one; the link is a link.
  const QTextCursor bold = d.document()->find(QStringLiteral("bold"));
  ASSERT_FALSE(bold.isNull());
  EXPECT_EQ(bold.charFormat().fontWeight(), QFont::Bold);
  const QTextCursor second = d.document()->find(QStringLiteral("second"));
  ASSERT_FALSE(second.isNull());
  EXPECT_NE(second.charFormat().fontWeight(), QFont::Bold);
  const QTextCursor link = d.document()->find(QStringLiteral("a.example"));
  ASSERT_FALSE(link.isNull());
  EXPECT_EQ(link.charFormat().anchorHref(), QStringLiteral("http://a.example/x"));

  d.setBodyHtml(QStringLiteral("<p>only</p>"));
  EXPECT_EQ(d.document()->toPlainText(), QStringLiteral("only"));
}

TEST(ChatDocument, BodyStyle) {
  EXPECT_EQ(chatBodyStyle(0x00E0C0A0, QString()),
            QStringLiteral("SCROLLBAR-FACE-COLOR:#A0C0E0;SCROLLBAR-HIGHLIGHT-COLOR: ButtonHighLight;"
                           "SCROLLBAR-SHADOW-COLOR:ButtonShadow;SCROLLBAR-ARROW-COLOR: #333333;"
                           "SCROLLBAR-3DLIGHT-COLOR:#A0C0E0;SCROLLBAR-TRACK-COLOR:#A0C0E0;"
                           "SCROLLBAR-DARKSHADOW-COLOR:#A0C0E0;word-break:break-all;background-attachment: fixed;"
                           "background-repeat: no-repeat;background-position: left top;overflow:auto;"
                           "border:0px solid;margin:2px;font-family:宋体;font-size:9pt;background-image:url(\"\");"));
  EXPECT_TRUE(chatBodyStyle(0, QStringLiteral("file:///b/a\").png"))
                  .endsWith(QStringLiteral("background-image:url(\"file:///b/a\\\").png\");")));
}

TEST(ChatDocument, NewMessageAlertRule) {
  struct Case {
    bool foreground, announced, visible, dontPlay, alert;
  };
  const Case cases[] = {
      {true, true, true, false, false},     // in front: never
      {false, false, false, false, true},   // a new hidden window not yet announced
      {false, true, true, false, true},     // an announced window on the screen, behind another
      {false, true, false, false, false},   // announced and hidden: the tray alerts instead
      {false, false, true, false, false},   // not announced but visible
      {false, false, false, true, false},   // sounds off
  };
  for (const Case& c : cases)
    EXPECT_EQ(shouldAlertNewMessage(c.foreground, c.announced, c.visible, c.dontPlay), c.alert)
        << c.foreground << c.announced << c.visible << c.dontPlay;
}

// Pictures (faces, file icons) stay inline images in their place: no frame per picture, which
// would make every later append rescan the whole conversation.
TEST(ChatDocument, PicturesAreInlineImagesWithoutFrames) {
  ChatDocument pane;
  const FaceSource faces{QStringLiteral("file:///app/")};
  for (int i = 0; i < 3; ++i)
    pane.appendHtml(FormatMessageText(QStringLiteral("a :) b (y) \uE000 c"), faces) +
                    QStringLiteral("<img src=\"file:///x/icon&amp;1.png\" width=\"32\" height=\"16\">"));
  EXPECT_TRUE(pane.document()->rootFrame()->childFrames().isEmpty());
  std::vector<QString> names;
  QTextImageFormat sized;
  for (QTextBlock b = pane.document()->begin(); b.isValid(); b = b.next())
    for (auto it = b.begin(); !it.atEnd(); ++it)
      if (it.fragment().charFormat().isImageFormat()) {
        const QTextImageFormat f = it.fragment().charFormat().toImageFormat();
        names.push_back(f.name());
        if (f.width() > 0) sized = f;
      }
  ASSERT_EQ(names.size(), 9u);
  EXPECT_EQ(names[0], QStringLiteral("file:///app/Face/1.gif"));
  EXPECT_EQ(names[1], QStringLiteral("file:///app/Face/63.gif"));
  EXPECT_EQ(names[2], QStringLiteral("file:///x/icon&1.png"));
  EXPECT_EQ(sized.width(), 32);
  EXPECT_EQ(sized.height(), 16);
  // A private-use character in the text cannot pass for a picture.
  EXPECT_FALSE(pane.document()->toPlainText().contains(QChar(0xE000)));
  EXPECT_TRUE(pane.document()->toPlainText().contains(QChar(0xFFFD)));
}

// ---- elements of shown fragments, changed in place ----

namespace {

// An invitation as the flows show it: a picture and an action element with two links, inside a
// table, between two messages.
const QString kInvitation = QStringLiteral(
    "<table width=\"100%\"><tr><td><img id=\"Image_7\" src=\"file:///x/Audio.gif\"> "
    "<span id=\"Action7\" style=\"color:#545454\">同事2 邀请您开始音频对话，您可以选择 <a href=\"AHAccept_7\">接受</a> 或 "
    "<a href=\"AHdecline_7\">拒绝</a> 该邀请。</span></td></tr></table>");

QStringList hrefs(const QTextDocument& d) {
  QStringList all;
  for (QTextBlock b = d.begin(); b.isValid(); b = b.next())
    for (auto it = b.begin(); !it.atEnd(); ++it)
      if (!it.fragment().charFormat().anchorHref().isEmpty()) all << it.fragment().charFormat().anchorHref();
  all.removeDuplicates();
  return all;
}

}  // namespace

TEST(ChatDocument, ElementChangesInPlaceAndItsLinksGo) {
  ChatDocument d;
  d.appendHtml(messageHtml("before", false));
  d.appendHtml(kInvitation);
  d.appendHtml(messageHtml("after", false));
  ASSERT_TRUE(d.hasElement(QStringLiteral("Action7")));
  EXPECT_EQ(d.elementText(QStringLiteral("Action7")), QStringLiteral("同事2 邀请您开始音频对话，您可以选择 接受 或 拒绝 该邀请。"));
  EXPECT_EQ(hrefs(*d.document()), (QStringList{"AHAccept_7", "AHdecline_7"}));
  EXPECT_EQ(d.imageSource(QStringLiteral("Image_7")), QStringLiteral("file:///x/Audio.gif"));
  const QString text = d.document()->toPlainText();
  const qsizetype head = text.indexOf(QStringLiteral("同事2")), tail = text.indexOf(QStringLiteral("after"));

  int removedFrom = -1;
  QObject::connect(d.document(), &QTextDocument::contentsChange, [&](int pos, int, int) {
    if (removedFrom < 0) removedFrom = pos;
  });
  ASSERT_TRUE(d.setElementHtml(QStringLiteral("Action7"),
                               QStringLiteral("同事2 邀请您开始音频对话 <font color=\"#990000\">（已拒绝）</font>")));
  ASSERT_TRUE(d.setImageSource(QStringLiteral("Image_7"), QStringLiteral("file:///x/AudioClose.gif")));
  EXPECT_EQ(removedFrom, head) << "only the element changed, not the whole document";
  EXPECT_EQ(d.fragmentCount(), 3) << "no line was added";
  EXPECT_EQ(d.elementText(QStringLiteral("Action7")), QStringLiteral("同事2 邀请您开始音频对话 （已拒绝）"));
  EXPECT_TRUE(hrefs(*d.document()).isEmpty()) << "the invitation's links no longer act";
  EXPECT_EQ(d.imageSource(QStringLiteral("Image_7")), QStringLiteral("file:///x/AudioClose.gif"));
  const QString now = d.document()->toPlainText();
  EXPECT_EQ(now.left(head), text.left(head));
  EXPECT_EQ(now.mid(now.indexOf(QStringLiteral("after"))), text.mid(tail));

  // The element's own colour stays under the new markup; the markup's own colour wins inside it.
  const QTextCursor plain = d.document()->find(QStringLiteral("邀请您"));
  EXPECT_EQ(plain.charFormat().foreground().color(), QColor(0x54, 0x54, 0x54));
  const QTextCursor red = d.document()->find(QStringLiteral("已拒绝"));
  EXPECT_EQ(red.charFormat().foreground().color(), QColor(0x99, 0x00, 0x00));
  EXPECT_FALSE(red.charFormat().isAnchor());

  // Later fragments move it; it is still found and changed again.
  for (int i = 0; i < 5; ++i) d.appendHtml(messageHtml("more", false));
  ASSERT_TRUE(d.setElementHtml(QStringLiteral("Action7"), QStringLiteral("结束")));
  EXPECT_EQ(d.elementText(QStringLiteral("Action7")), QStringLiteral("结束"));
  EXPECT_TRUE(d.document()->toPlainText().startsWith(text.left(head) + QStringLiteral("结束")));
}

TEST(ChatDocument, ElementsOfOneFragmentStayApart) {
  // A transfer's fragment: text, cell and action elements in nested tables, one after another.
  ChatDocument d;
  d.appendHtml(QStringLiteral(
      "<table><tr><td><img id=\"Image_T\" src=\"a.gif\"> 文件：a.txt<br><span id=\"Percent_T\">等待对方回应...</span><br>"
      "<table><tr><td><table><tr><td id=\"Completed_T\" width=\"0%\"></td><td id=\"Undone_T\" width=\"100%\" ></td>"
      "</tr></table></td></tr></table><span id=\"ActionT\"><a href=\"TFCancel_T\">取消</a> </span><span id=\"After\">尾</span>"
      "</td></tr></table>"));
  for (const char* id : {"Percent_T", "Completed_T", "Undone_T", "ActionT", "After"})
    EXPECT_TRUE(d.hasElement(QString::fromLatin1(id))) << id;
  EXPECT_EQ(d.elementText(QStringLiteral("Completed_T")), QString());
  ASSERT_TRUE(d.setElementHtml(QStringLiteral("ActionT"), QStringLiteral("<a href=\"TFStop_T\">中断</a>")));
  ASSERT_TRUE(d.setElementHtml(QStringLiteral("Percent_T"), QStringLiteral("已传输 10 K")));
  ASSERT_TRUE(d.setElementHtml(QStringLiteral("ActionT"), QStringLiteral("<font color=\"#990000\">已中断</font>")));
  EXPECT_EQ(d.elementText(QStringLiteral("Percent_T")), QStringLiteral("已传输 10 K"));
  EXPECT_EQ(d.elementText(QStringLiteral("ActionT")), QStringLiteral("已中断"));
  EXPECT_EQ(d.elementText(QStringLiteral("After")), QStringLiteral("尾")) << "the neighbour right behind is untouched";
  EXPECT_TRUE(hrefs(*d.document()).isEmpty());
  EXPECT_TRUE(d.document()->toPlainText().contains(QStringLiteral("已中断尾")));
}

// A transfer's bar: two cells whose widths follow the progress. Drawn, the done part (green)
// spans about that share of the bar, also after the text around it changed.
TEST(ChatDocument, ABarCellTakesItsShareOfTheTable) {
  ChatDocument d;
  d.appendHtml(QStringLiteral(
      "<span id=\"Percent_T\">等待对方回应...</span><br>"
      "<table width=\"288\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\" height=\"18\"><tr>"
      "<td id=\"Completed_T\" width=\"0%\" bgcolor=\"#5FFF3F\"></td><td id=\"Undone_T\" width=\"100%\" ></td>"
      "</tr></table><span id=\"ActionT\">中断</span>"));
  auto greenShare = [&] {
    d.document()->setTextWidth(400);
    QImage img(400, static_cast<int>(d.document()->size().height()) + 1, QImage::Format_RGB32);
    img.fill(Qt::white);
    {
      QPainter p(&img);
      d.document()->drawContents(&p);
    }
    int best = 0;  // the longest green run of any row
    for (int y = 0; y < img.height(); ++y) {
      int run = 0;
      for (int x = 0; x < img.width(); ++x) run += QColor(img.pixel(x, y)) == QColor(0x5F, 0xFF, 0x3F);
      best = std::max(best, run);
    }
    return best / 288.0;
  };
  EXPECT_LT(greenShare(), 0.05);
  ASSERT_TRUE(d.setCellWidth(QStringLiteral("Completed_T"), 40));
  EXPECT_EQ(d.cellWidth(QStringLiteral("Completed_T")), 40);
  EXPECT_NEAR(greenShare(), 0.40, 0.05);
  ASSERT_TRUE(d.setElementHtml(QStringLiteral("Percent_T"), QStringLiteral("已传输 100 K，速度 1.0 M/秒")));
  ASSERT_TRUE(d.setCellWidth(QStringLiteral("Completed_T"), 100));
  EXPECT_NEAR(greenShare(), 1.0, 0.05);
  EXPECT_FALSE(d.setCellWidth(QStringLiteral("ActionT"), 50)) << "not a table cell";
  EXPECT_FALSE(d.setCellWidth(QStringLiteral("Nobody"), 50));
}

TEST(ChatDocument, UnknownElementsAndMarkCharactersInText) {
  ChatDocument d;
  // Text that happens to hold the characters used as marks does not confuse the tracking.
  d.appendHtml(QStringLiteral("a") + QChar(0xE001) + QStringLiteral(" b <span id=\"S\">x") + QChar(0xE002) +
               QStringLiteral("</span> c"));
  EXPECT_EQ(d.elementText(QStringLiteral("S")), QStringLiteral("x") + QChar(0xFFFD));
  EXPECT_FALSE(d.setElementHtml(QStringLiteral("nope"), QStringLiteral("y")));
  EXPECT_FALSE(d.setImageSource(QStringLiteral("S"), QStringLiteral("y.gif"))) << "not a picture";
  d.setBodyHtml(QStringLiteral("<p>new</p>"));
  EXPECT_FALSE(d.setElementHtml(QStringLiteral("S"), QStringLiteral("y"))) << "gone with the content";
  EXPECT_EQ(d.document()->toPlainText(), QStringLiteral("new"));
}
