#include "client/chat/chat_document.h"

#include <QFont>
#include <QTextCursor>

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

void ChatDocument::appendHtml(const QString& fragment) {
  QTextCursor c(&doc_);
  c.movePosition(QTextCursor::End);
  c.beginEditBlock();
  // Each fragment starts a block of its own, so one message's style never runs into the next.
  if (fragments_ > 0) c.insertBlock(QTextBlockFormat(), QTextCharFormat());
  c.insertHtml(fragment);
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
