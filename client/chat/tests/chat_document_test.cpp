// The conversation document: appending keeps what is there (only the end changes), fragments keep
// their own styles and links, the body style, and the new-message alert rule.
#include <gtest/gtest.h>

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
