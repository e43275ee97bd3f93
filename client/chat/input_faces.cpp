/*
 * Swaps typed face codes for inline pictures in the input document and writes the pictures back as
 * codes for sending. The image name links the steps: it is the resource key under which a picture
 * is registered, the name in the image format, and what is parsed to recover the face number.
 */
#include "client/chat/input_faces.h"

#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextFragment>
#include <QTextImageFormat>
#include <QUrl>
#include <algorithm>

#include "client/chat/faces.h"

namespace mirelo::client {
namespace {

const QString kScheme = QStringLiteral("mirelo-face:");

// A round yellow face with its number: enough to tell faces apart until the sheet is installed.
QImage standIn(int n) {
  QImage img(19, 19, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QColor(0x9a, 0x6b, 0x00));
  p.setBrush(QColor(0xff, 0xd5, 0x4a));
  // The half-pixel inset leaves room for the outline: an 18-pixel ellipse with a one-pixel pen
  // just fills the 19-pixel image.
  p.drawEllipse(QRectF(0.5, 0.5, 18, 18));
  QFont f;
  f.setPixelSize(9);
  p.setFont(f);
  p.setPen(QColor(0x40, 0x2c, 0x00));
  p.drawText(QRect(0, 0, 19, 19), Qt::AlignCenter, QString::number(n));
  return img;
}

}  // namespace

QString faceImageName(int n) { return n >= 1 && n <= kFaceCount ? kScheme + QString::number(n) : QString(); }

int faceFromImageName(const QString& name) {
  if (!name.startsWith(kScheme)) return 0;
  bool ok = false;
  const int n = name.mid(kScheme.size()).toInt(&ok);
  return ok && n >= 1 && n <= kFaceCount ? n : 0;
}

QImage faceInputImage(const QImage& sheet, int n) {
  const QRect r = faceSpriteRect(n);
  // QImage::copy with a null rectangle returns the whole image, so a bad number must stop here.
  if (r.isNull()) return {};
  // The check is made per face, so a sheet of full width but only 186 pixels high still supplies
  // faces 1 to 60, and the last row is drawn.
  if (sheet.isNull() || !sheet.rect().contains(r)) return standIn(n);
  return sheet.copy(r);
}

void registerFaceImages(QTextDocument* doc, const QImage& sheet) {
  for (int n = 1; n <= kFaceCount; ++n)
    doc->addResource(QTextDocument::ImageResource, QUrl(faceImageName(n)), faceInputImage(sheet, n));
}

int ConvertTypedFaces(QTextDocument* doc, int* caret) {
  // Document positions and the plain text's indexes agree: a picture and a paragraph break are
  // one character each.
  const QString text = doc->toPlainText();
  const std::vector<FaceHit> hits = findTypedFaces(text);
  if (hits.empty()) return 0;
  QTextCursor c(doc);
  // One edit block makes all replacements a single undo step.
  c.beginEditBlock();
  // Going from right to left keeps the remaining hit positions valid, since each replacement
  // shortens only the text behind them.
  for (auto it = hits.rbegin(); it != hits.rend(); ++it) {
    c.setPosition(it->pos);
    c.setPosition(it->pos + it->length, QTextCursor::KeepAnchor);
    QTextImageFormat img;
    img.setName(faceImageName(it->face));
    img.setWidth(19);
    img.setHeight(19);
    img.setVerticalAlignment(QTextCharFormat::AlignMiddle);
    c.insertImage(img);
    // A code shrinks to one character, so a caret at or behind its end moves back by length - 1,
    // and one inside it lands just after the picture. With ":) :(" and the caret at 5, the second
    // code moves it to 4 and the first to 3.
    if (caret && *caret >= it->pos + it->length) *caret -= it->length - 1;
    else if (caret && *caret > it->pos) *caret = it->pos + 1;
  }
  c.endEditBlock();
  return static_cast<int>(hits.size());
}

QString inputMessageText(const QTextDocument* doc) {
  QString out;
  for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
    if (b != doc->begin()) out += QStringLiteral("\r\n");
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      const QTextFragment f = it.fragment();
      if (!f.isValid()) continue;
      const QTextCharFormat fmt = f.charFormat();
      if (fmt.isImageFormat()) {
        // One object character per picture; a run of equal pictures shares a fragment.
        const int face = faceFromImageName(fmt.toImageFormat().name());
        // The table's spelling is written, not the typed one: ":D" leaves as ":d", which the
        // case-sensitive search of the message formatter recognises.
        if (face)
          for (int i = 0; i < f.length(); ++i) out += QString::fromUtf8(faceByNumber(face)->code.data(), faceByNumber(face)->code.size());
        continue;
      }
      QString t = f.text();
      t.replace(QChar::LineSeparator, QStringLiteral("\r\n"));  // Shift+Enter
      t.remove(QChar::ObjectReplacementCharacter);
      out += t;
    }
  }
  return out;
}

// A picture is one character of text but a whole image tag in HTML, so this size grows much faster
// with pictures than the message text does.
qsizetype inputDocumentBytes(const QTextDocument* doc) { return doc->toHtml().toUtf8().size(); }

}  // namespace mirelo::client
