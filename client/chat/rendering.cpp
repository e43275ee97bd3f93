/*
 * Converts chat records into HTML for the conversation pane. The body text is deciphered and
 * decoded first, then passes with the header line through one formatter that handles links, faces,
 * line breaks and escaping. The record's font fields become a style string, which the history
 * entries use as well. The functions keep no state between calls.
 */
#include "client/chat/rendering.h"

#include <QDateTime>
#include <QLocale>

#include "client/chat/faces.h"
#include "protocol/des_str.h"
#include "protocol/text.h"

namespace mirelo::client {
namespace {

bool startsWithCi(const QString& text, int pos, QLatin1StringView prefix) {
  return text.size() - pos >= prefix.size() &&
         QStringView(text).mid(pos, prefix.size()).compare(prefix, Qt::CaseInsensitive) == 0;
}

// Length of a link's scheme prefix at `pos`, or 0.
int linkSchemeAt(const QString& text, int pos) {
  if (startsWithCi(text, pos, QLatin1StringView("http://"))) return 7;
  if (startsWithCi(text, pos, QLatin1StringView("https://"))) return 8;
  return 0;
}

bool endsLink(QChar c) { return c.isSpace() || c.unicode() < 0x20; }

}  // namespace

bool appendMarkupEntity(QString& out, QChar c) {
  switch (c.unicode()) {
    case '&': out += QLatin1StringView("&amp;"); return true;
    case '<': out += QLatin1StringView("&lt;"); return true;
    case '>': out += QLatin1StringView("&gt;"); return true;
    case '"': out += QLatin1StringView("&quot;"); return true;
    default: return false;
  }
}

QString escapeHtml(const QString& s) {
  QString out;
  out.reserve(s.size() + s.size() / 8);
  for (const QChar c : s)
    if (!appendMarkupEntity(out, c)) out += c;
  return out;
}

QString htmlColourDigits(std::int32_t tcolor) {
  // System colours are negative as signed values; the unsigned form makes the mask and shifts work
  // on plain bits.
  const auto v = static_cast<std::uint32_t>(tcolor);
  if (v & 0xFF000000u) return QStringLiteral("000000");
  // The low byte is red, so the bytes come out in reverse order: 0x000080FF gives "FF8000".
  return QStringLiteral("%1%2%3")
      .arg(v & 0xFF, 2, 16, QChar('0'))
      .arg((v >> 8) & 0xFF, 2, 16, QChar('0'))
      .arg((v >> 16) & 0xFF, 2, 16, QChar('0'))
      .toUpper();
}

QString htmlColour(std::int32_t tcolor) { return QLatin1Char('#') + htmlColourDigits(tcolor); }

QString cssFontName(const QString& name) {
  QString out;
  for (const QChar c : name)
    if (c.unicode() >= 0x80 ? c.isPrint() : (c.isLetterOrNumber() || c == ' ' || c == '-' || c == '_')) out += c;
  return out;
}

QString FormatMessageText(const QString& text, const FaceSource& faces) {
  QString out;
  out.reserve(text.size() * 2);
  const int n = text.size();
  int i = 0;
  while (i < n) {
    const QChar c = text[i];
    // Links are tested before faces so that a code inside an address stays part of it. The
    // whitespace that ends the link is left for the next round.
    if (const int scheme = linkSchemeAt(text, i)) {
      int end = i + scheme;
      while (end < n && !endsLink(text[end])) ++end;
      const QString link = escapeHtml(text.mid(i, end - i));
      out += QLatin1StringView("<a href=\"") + link + QLatin1StringView("\" target=\"_blank\"><font color=\"#0000ff\">") +
             link + QLatin1StringView("</font></a>");
      i = end;
      continue;
    }
    // Faces must be matched on the raw text before escaping. "(&)" would no longer match once its
    // ampersand was an entity, and a quote followed by ")" would turn into "&quot;)", which
    // contains the face code ";)".
    if (const int face = faceCodeAt(text, i, Qt::CaseSensitive)) {
      out += QLatin1StringView("<img src=\"") + escapeHtml(faces.baseUrl + faceFileName(face)) +
             QLatin1StringView("\" align=\"absMiddle\" hspace=\"1\" >");
      i += static_cast<int>(faceByNumber(face)->code.size());
      continue;
    }
    if (c == QChar('\r') || c == QChar('\n')) {
      out += QLatin1StringView("&nbsp;<br>\n");
      // CR LF counts as one break, while LF CR gives two.
      i += (c == QChar('\r') && i + 1 < n && text[i + 1] == QChar('\n')) ? 2 : 1;
      continue;
    }
    // HTML collapses runs of ordinary spaces, so each one is written as a non-breaking space to
    // keep the typed spacing.
    if (c == QChar(' '))
      out += QLatin1StringView("&nbsp;");
    else if (!appendMarkupEntity(out, c))
      out += c;
    ++i;
  }
  return out;
}

QString chatMessageText(const TChatMessage& m) {
  // A negative length is raised to 0 before the unsigned cast, which would otherwise make it huge
  // and select the whole field. A length of 500 on a 40-byte text gives 40.
  const std::size_t len = std::min<std::size_t>(
      {static_cast<std::size_t>(std::max<std::int32_t>(m.TextLength, 0)), TChatMessage::kTextCapacity, m.Text.size()});
  std::string plain;
  try {
    plain = DesDecryptString(std::string_view(m.Text).substr(0, len), ChatKey);
  } catch (const std::exception&) {
    // When deciphering throws, the text is empty, so the message still appears with its header and
    // an empty body.
    return {};
  }
  return QString::fromStdString(gbkToUtf8(plain));
}

QString chatTextStyle(const TChatMessage& m, int familyCut) {
  QString family = QStringLiteral("font-family:") + cssFontName(QString::fromStdString(m.FontName));
  // The cut comes before the other declarations are added, so a long font name cannot cost the
  // colour or size.
  if (familyCut > 0) family = family.left(familyCut);
  QString s = family + QStringLiteral(";color:#") + htmlColourDigits(m.FontColor) + QStringLiteral(";font-size:") +
              QString::number(m.FontSize) + QStringLiteral("pt");
  if (m.Bold) s += QStringLiteral(";font-weight:bold");
  if (m.Italic) s += QStringLiteral(";font-style:italic");
  // Both decorations share one declaration, because a second text-decoration would override the
  // first. With neither set, its value stays empty.
  s += QStringLiteral(";text-decoration:");
  if (m.Underline) s += QStringLiteral(" underline ");
  if (m.StrikeOut) s += QStringLiteral(" line-through ");
  return s;
}

QString chatHeaderText(const QString& senderName, const QString& when) {
  return senderName + ' ' + when + QStringLiteral(" 说：");
}

QString chatMessageHtml(const TChatMessage& m, const QString& senderName, const QString& when,
                        const FaceSource& faces) {
  // The header takes the same formatter as the body, so markup in a sender name is escaped, and a
  // face code in it shows as a picture.
  return QStringLiteral("<DIV style=\"padding-bottom:2px;color:#545454\">") +
         FormatMessageText(chatHeaderText(senderName, when), faces) +
         QStringLiteral("</DIV><DIV style=\"padding-left:9px;padding-bottom:2px;;") + escapeHtml(chatTextStyle(m)) +
         QStringLiteral("\">") + FormatMessageText(chatMessageText(m), faces) + QStringLiteral(" </DIV>");
}

QString undeliveredHeaderName(const QString& recipientName) {
  // The fixed wording takes 26 characters, so names of up to 66 fit whole; with longer ones the
  // closing words are cut first.
  return (QStringLiteral("【以下消息没有成功发送给收件人“") + recipientName + QStringLiteral("”（等待反馈超时）】")).left(92);
}

}  // namespace mirelo::client
