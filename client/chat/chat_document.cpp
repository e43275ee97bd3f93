#include "client/chat/chat_document.h"

#include <QFont>
#include <QRegularExpression>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <vector>

#include "client/chat/rendering.h"

namespace mirelo::client {

QString chatBodyStyle(std::int32_t themeColour, const QString& backgroundImage) {
  const QString s = htmlColour(themeColour);
  QString css = QStringLiteral("SCROLLBAR-FACE-COLOR:") + s + QStringLiteral(";SCROLLBAR-HIGHLIGHT-COLOR: ButtonHighLight;"
                                                                             "SCROLLBAR-SHADOW-COLOR:ButtonShadow;"
                                                                             "SCROLLBAR-ARROW-COLOR: #333333;"
                                                                             "SCROLLBAR-3DLIGHT-COLOR:") +
                s + QStringLiteral(";SCROLLBAR-TRACK-COLOR:") + s + QStringLiteral(";SCROLLBAR-DARKSHADOW-COLOR:") + s +
                QStringLiteral(";word-break:break-all;background-attachment: fixed;background-repeat: no-repeat;"
                               "background-position: left top;overflow:auto;border:0px solid;margin:2px;"
                               "font-family:宋体;font-size:9pt;");
  QString url = backgroundImage;
  url.replace('\\', QStringLiteral("\\\\")).replace('"', QStringLiteral("\\\"")).remove('\n').remove('\r');
  css += QStringLiteral("background-image:url(\"") + url + QStringLiteral("\");");
  return css;
}

bool shouldAlertNewMessage(bool isForeground, bool announced, bool visible, bool dontPlaySound) {
  if (isForeground || dontPlaySound) return false;
  return (!announced && !visible) || (announced && visible);
}

ChatDocument::ChatDocument(QObject* parent) : QObject(parent) {
  doc_.setUndoRedoEnabled(false);  // the pane is read-only: no undo history that grows with it
  setStyle(0x00C0C0C0, QString());
  doc_.documentLayout();  // laid out from the start, as in the view (and changes are reported)
}

void ChatDocument::setStyle(std::int32_t themeColour, const QString& backgroundImage) {
  bodyStyle_ = chatBodyStyle(themeColour, backgroundImage);
  QFont f(QStringLiteral("宋体"));
  f.setPointSize(9);
  doc_.setDefaultFont(f);
  doc_.setDocumentMargin(2);
}

namespace {

// A picture of a fragment, put in by hand after the rest (see appendHtml).
struct FragmentImage {
  QString src;
  int width = 0, height = 0;
};

constexpr QChar kImageMark(0xE000);  // a private-use character: never produced by the formatter

// Takes the <img> tags out of `html`, leaving one mark for each.
QString takeImages(QString html, std::vector<FragmentImage>& images) {
  static const QRegularExpression tag(QStringLiteral("<img\\b([^>]*)>"), QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression attr(QStringLiteral("(\\w+)\\s*=\\s*\"([^\"]*)\""));
  html.replace(kImageMark, QChar(0xFFFD));
  QString out;
  qsizetype last = 0;
  for (auto it = tag.globalMatch(html); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    out += QStringView(html).mid(last, m.capturedStart() - last);
    last = m.capturedEnd();
    FragmentImage img;
    for (auto a = attr.globalMatch(m.captured(1)); a.hasNext();) {
      const QRegularExpressionMatch am = a.next();
      const QString name = am.captured(1).toLower();
      // The value is markup: entities back to characters (the formatter escapes &, <, >, ").
      const QString value = QTextDocumentFragment::fromHtml(am.captured(2)).toPlainText();
      if (name == QLatin1String("src")) img.src = value;
      if (name == QLatin1String("width")) img.width = value.toInt();
      if (name == QLatin1String("height")) img.height = value.toInt();
    }
    images.push_back(img);
    out += kImageMark;
  }
  out += QStringView(html).mid(last);
  return out;
}

}  // namespace

void ChatDocument::appendHtml(const QString& fragment) {
  QTextCursor c(&doc_);
  c.movePosition(QTextCursor::End);
  c.beginEditBlock();
  // Each fragment starts a block of its own, so one message's style never runs into the next.
  if (fragments_ > 0) c.insertBlock(QTextBlockFormat(), QTextCharFormat());
  const int start = c.position();
  // Pictures go in as inline images by hand: the HTML importer wraps every picture in a frame of
  // its own, and any new frame makes the document rescan all of its content, so a long
  // conversation would get slower with every face.
  std::vector<FragmentImage> images;
  c.insertHtml(takeImages(fragment, images));
  QTextCursor at(&doc_);
  at.setPosition(start);
  for (const FragmentImage& img : images) {
    at = doc_.find(QString(kImageMark), at.position());
    if (at.isNull()) break;
    QTextImageFormat f;
    f.merge(at.charFormat());
    f.setName(img.src);
    if (img.width > 0) f.setWidth(img.width);
    if (img.height > 0) f.setHeight(img.height);
    f.setVerticalAlignment(QTextCharFormat::AlignMiddle);
    at.insertImage(f);
  }
  c.endEditBlock();
  ++fragments_;
  emit appended();
}

void ChatDocument::setBodyHtml(const QString& fragment) {
  doc_.setHtml(fragment);
  fragments_ = fragment.isEmpty() ? 0 : 1;
  emit appended();
}

}  // namespace mirelo::client
