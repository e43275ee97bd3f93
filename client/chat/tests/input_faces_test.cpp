// The input box's faces: typed codes become pictures, pictures go back out as the table's codes.
#include <gtest/gtest.h>

#include <QTextCursor>
#include <QTextDocument>
#include <QTextImageFormat>

#include "client/chat/faces.h"
#include "client/chat/input_faces.h"

using namespace mirelo::client;

TEST(InputFaces, TypedCodesBecomePicturesAndTravelAsCodes) {
  struct Case {
    const char* what;
    QString typed;
    int converted;
    QString sent;
  };
  const Case cases[] = {
      {"upper-case code travels as the table's code", QStringLiteral("hi :D and (H)"), 2, QStringLiteral("hi :d and (h)")},
      {"pictures side by side", QStringLiteral(":):)(bah)"), 3, QStringLiteral(":):)(bah)")},
      {"paragraphs join with CR LF", QStringLiteral("line1\nline2 ;)"), 1, QStringLiteral("line1\r\nline2 ;)")},
      {"no codes", QStringLiteral("plain"), 0, QStringLiteral("plain")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QTextDocument doc;
    registerFaceImages(&doc, QImage());
    doc.setPlainText(c.typed);
    EXPECT_EQ(ConvertTypedFaces(&doc), c.converted);
    EXPECT_EQ(ConvertTypedFaces(&doc), 0) << "a second pass finds nothing left";
    EXPECT_EQ(inputMessageText(&doc), c.sent);
    EXPECT_GT(inputDocumentBytes(&doc), 0);
  }
}

TEST(InputFaces, CaretStaysWithTheText) {
  QTextDocument doc;
  doc.setPlainText(QStringLiteral("ab:)cd(o)"));
  int caret = 4;  // after ":)"
  EXPECT_EQ(ConvertTypedFaces(&doc, &caret), 2);
  EXPECT_EQ(caret, 3);  // after the picture
  EXPECT_EQ(doc.characterCount() - 1, 6);  // a, b, picture, c, d, picture
  int inside = 3;  // between ':' and ')'
  doc.setPlainText(QStringLiteral("ab:)"));
  ConvertTypedFaces(&doc, &inside);
  EXPECT_EQ(inside, 3);
}

TEST(InputFaces, OtherPicturesAreLeftOutAndTheSheetIsUsed) {
  QTextDocument doc;
  doc.setPlainText(QStringLiteral("x"));
  QTextCursor c(&doc);
  c.movePosition(QTextCursor::End);
  QTextImageFormat pasted;
  pasted.setName(QStringLiteral("clipboard-image"));
  c.insertImage(pasted);
  c.insertText(QStringLiteral("y"));
  EXPECT_EQ(inputMessageText(&doc), QStringLiteral("xy"));

  EXPECT_EQ(faceFromImageName(faceImageName(70)), 70);
  EXPECT_EQ(faceFromImageName(QStringLiteral("mirelo-face:71")), 0);
  QImage sheet(kFaceSheetWidth, kFaceSheetHeight, QImage::Format_RGB32);
  sheet.fill(Qt::white);
  sheet.setPixel(faceSpriteRect(12).topLeft(), qRgb(255, 0, 0));
  const QImage face12 = faceInputImage(sheet, 12);
  EXPECT_EQ(face12.size(), QSize(19, 19));
  EXPECT_EQ(face12.pixel(0, 0), qRgb(255, 0, 0));
  EXPECT_EQ(faceInputImage(QImage(), 12).size(), QSize(19, 19));  // drawn stand-in
}
