#include "client/chat/chat_document.h"

#include <QFont>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextTable>
#include <algorithm>
#include <cmath>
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
  QString src, id;
  int width = 0, height = 0;
};

// Private-use characters: never produced by the formatter, and taken out of what it gives us.
constexpr QChar kImageMark(0xE000);
constexpr QChar kStartMark(0xE001);  // just inside an element with an id
constexpr QChar kEndMark(0xE002);    // just before its end tag

// An attribute value is markup: entities back to characters (the formatter escapes &, <, >, ").
QString attributeText(const QString& value) {
  return value.contains(QLatin1Char('&')) ? QTextDocumentFragment::fromHtml(value).toPlainText() : value;
}

// What a fragment holds of the mark characters is shown as replacement characters.
QString withoutMarks(QString html) {
  for (QChar m : {kImageMark, kStartMark, kEndMark}) html.replace(m, QChar(0xFFFD));
  return html;
}

// Takes the <img> tags out of `html` (free of image marks), leaving one mark for each.
QString takeImages(const QString& html, std::vector<FragmentImage>& images) {
  static const QRegularExpression tag(QStringLiteral("<img\\b([^>]*)>"), QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression attr(QStringLiteral("(\\w+)\\s*=\\s*\"([^\"]*)\""));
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
      const QString value = attributeText(am.captured(2));
      if (name == QLatin1String("src")) img.src = value;
      if (name == QLatin1String("id")) img.id = value;
      if (name == QLatin1String("width")) img.width = value.toInt();
      if (name == QLatin1String("height")) img.height = value.toInt();
    }
    images.push_back(img);
    out += kImageMark;
  }
  out += QStringView(html).mid(last);
  return out;
}

// Puts a start mark inside every element with an id and an end mark before its end tag; `ids`
// gets the ids in the order of their start marks, `order` one entry per mark (true: a start).
QString markElements(const QString& html, std::vector<QString>& ids, std::vector<std::pair<bool, int>>& order) {
  if (!html.contains(QLatin1String("id="), Qt::CaseInsensitive)) return html;
  static const QRegularExpression tag(QStringLiteral("<(/?)(span|div|font|td|p)\\b([^>]*)>"),
                                      QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression idAttr(QStringLiteral("\\bid\\s*=\\s*\"([^\"]*)\""), QRegularExpression::CaseInsensitiveOption);
  struct Open {
    QString name;
    int element = -1;  // index into ids, -1 without an id
  };
  std::vector<Open> open;
  QString out;
  qsizetype last = 0;
  const auto close = [&](std::size_t down_to) {
    while (open.size() > down_to) {
      if (open.back().element >= 0) {
        out += kEndMark;
        order.emplace_back(false, open.back().element);
      }
      open.pop_back();
    }
  };
  for (auto it = tag.globalMatch(html); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    const QString name = m.captured(2).toLower();
    out += QStringView(html).mid(last, m.capturedStart() - last);
    last = m.capturedEnd();
    if (m.capturedLength(1) > 0) {  // an end tag closes its element and whatever was left open inside
      for (std::size_t i = open.size(); i-- > 0;)
        if (open[i].name == name) {
          close(i);
          break;
        }
      out += m.captured(0);
      continue;
    }
    out += m.captured(0);
    if (m.captured(3).trimmed().endsWith(QLatin1Char('/'))) continue;
    Open o{name, -1};
    if (const QRegularExpressionMatch id = idAttr.match(m.captured(3)); id.hasMatch() && !id.captured(1).isEmpty()) {
      o.element = static_cast<int>(ids.size());
      ids.push_back(attributeText(id.captured(1)));
      order.emplace_back(true, o.element);
      out += kStartMark;
    }
    open.push_back(o);
  }
  out += QStringView(html).mid(last);
  close(0);
  return out;
}

}  // namespace

std::vector<std::pair<QString, int>> ChatDocument::insertFragment(QTextCursor& c, const QString& html) {
  const int start = c.position();
  // Pictures go in as inline images by hand: the HTML importer wraps every picture in a frame of
  // its own, and any new frame makes the document rescan all of its content, so a long
  // conversation would get slower with every face.
  std::vector<FragmentImage> images;
  c.insertHtml(takeImages(html, images));
  std::vector<std::pair<QString, int>> named;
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
    if (!img.id.isEmpty()) named.emplace_back(img.id, at.position() - 1);
  }
  return named;
}

void ChatDocument::appendHtml(const QString& fragment) {
  QTextCursor c(&doc_);
  c.movePosition(QTextCursor::End);
  c.beginEditBlock();
  // Each fragment starts a block of its own, so one message's style never runs into the next.
  if (fragments_ > 0) c.insertBlock(QTextBlockFormat(), QTextCharFormat());
  const int start = c.position();
  std::vector<QString> ids;
  std::vector<std::pair<bool, int>> order;
  const auto pictures = insertFragment(c, markElements(withoutMarks(fragment), ids, order));
  // Where the marks landed, in document order (cells of tables included).
  std::vector<int> marks;
  if (!order.empty()) {
    for (QTextBlock b = doc_.findBlock(start); b.isValid(); b = b.next()) {
      const QString text = b.text();
      for (int i = 0; i < text.size(); ++i)
        if (text[i] == kStartMark || text[i] == kEndMark) marks.push_back(b.position() + i);
    }
  }
  // A position once the marks are gone.
  const auto final = [&marks](int p) {
    return p - static_cast<int>(std::lower_bound(marks.begin(), marks.end(), p) - marks.begin());
  };
  std::vector<std::pair<QString, Element>> found;
  for (const auto& [id, pos] : pictures) {
    Element e;
    e.start = final(pos);
    e.length = 1;
    e.image = true;
    found.emplace_back(id, e);
  }
  // The importer drops text it cannot place (between table rows, say): then no element is tracked.
  bool matched = marks.size() == order.size();
  for (std::size_t i = 0; matched && i < marks.size(); ++i)
    matched = doc_.characterAt(marks[i]) == (order[i].first ? kStartMark : kEndMark);
  if (matched && !order.empty()) {
    std::vector<Element> elements(ids.size());
    for (std::size_t i = 0; i < marks.size(); ++i) {
      Element& e = elements[order[i].second];
      if (!order[i].first) {
        e.length = final(marks[i]) - e.start;
        continue;
      }
      e.start = final(marks[i]);
      // The element's own format is the start mark's: inside the element, outside its children
      // (without the anchor the importer made of the id).
      QTextCursor f(&doc_);
      f.setPosition(marks[i] + 1);
      e.style = f.charFormat();
      for (int p : {QTextFormat::IsAnchor, QTextFormat::AnchorHref, QTextFormat::AnchorName}) e.style.clearProperty(p);
    }
    for (std::size_t i = 0; i < ids.size(); ++i) found.emplace_back(ids[i], elements[i]);
  }
  for (auto it = marks.rbegin(); it != marks.rend(); ++it) {
    QTextCursor d(&doc_);
    d.setPosition(*it);
    d.setPosition(*it + 1, QTextCursor::KeepAnchor);
    d.removeSelectedText();
  }
  for (auto& [id, e] : found) elements_.insert_or_assign(id, std::move(e));
  c.endEditBlock();
  ++fragments_;
  emit appended();
}

void ChatDocument::setBodyHtml(const QString& fragment) {
  elements_.clear();
  doc_.setHtml(fragment);
  fragments_ = fragment.isEmpty() ? 0 : 1;
  emit appended();
}

bool ChatDocument::setElementHtml(const QString& id, const QString& html) {
  auto it = elements_.find(id);
  if (it == elements_.end() || it->second.image) return false;
  const int s = it->second.start, oldLength = it->second.length;
  const QTextCharFormat style = it->second.style;
  QTextCursor c(&doc_);
  c.beginEditBlock();
  c.setPosition(s);
  c.setPosition(s + oldLength, QTextCursor::KeepAnchor);
  c.removeSelectedText();
  // An element with an id inside the new content is not tracked (the flows never nest them).
  insertFragment(c, withoutMarks(html));
  const int end = c.position();
  // The new markup sits inside the element: its style applies where the markup says nothing.
  struct Piece {
    int from, to;
    QTextCharFormat format;
  };
  std::vector<Piece> pieces;
  for (QTextBlock b = doc_.findBlock(s); b.isValid() && b.position() < end; b = b.next())
    for (auto f = b.begin(); !f.atEnd(); ++f) {
      const QTextFragment fr = f.fragment();
      const int from = std::max(s, fr.position()), to = std::min(end, fr.position() + fr.length());
      if (from >= to) continue;
      QTextCharFormat format = style;
      format.merge(fr.charFormat());
      pieces.push_back({from, to, format});
    }
  for (const Piece& p : pieces) {
    QTextCursor r(&doc_);
    r.setPosition(p.from);
    r.setPosition(p.to, QTextCursor::KeepAnchor);
    r.setCharFormat(p.format);
  }
  c.endEditBlock();
  // What was inside the old content is gone; what follows it moves, what holds it grows.
  const int delta = (end - s) - oldLength;
  for (auto e = elements_.begin(); e != elements_.end();) {
    Element& x = e->second;
    if (e != it && oldLength > 0 && x.start >= s && x.start < s + oldLength) {
      e = elements_.erase(e);
      continue;
    }
    if (e != it) {
      if (x.start >= s + oldLength) x.start += delta;
      else if (x.start + x.length >= s + oldLength) x.length += delta;
    }
    ++e;
  }
  it->second.length = end - s;
  return true;
}

bool ChatDocument::setImageSource(const QString& id, const QString& src) {
  auto it = elements_.find(id);
  if (it == elements_.end() || !it->second.image) return false;
  QTextCursor c(&doc_);
  c.setPosition(it->second.start);
  c.setPosition(c.position() + 1, QTextCursor::KeepAnchor);
  if (!c.charFormat().isImageFormat()) return false;
  QTextImageFormat f = c.charFormat().toImageFormat();
  f.setName(src);
  c.setCharFormat(f);
  return true;
}

namespace {

// The table and column of the cell that is exactly the content [position, position + length);
// no table when that content is not a whole cell (an element inside a cell, say).
std::pair<QTextTable*, int> cellAt(const QTextDocument& doc, int position, int length) {
  QTextCursor c(const_cast<QTextDocument*>(&doc));
  c.setPosition(position);
  QTextTable* t = c.currentTable();
  if (!t) return {nullptr, -1};
  const QTextTableCell cell = t->cellAt(c);
  if (!cell.isValid() || cell.firstPosition() != position || cell.lastPosition() != position + length)
    return {nullptr, -1};
  return {t, cell.column()};
}

}  // namespace

bool ChatDocument::setCellWidth(const QString& id, int percent) {
  auto it = elements_.find(id);
  if (it == elements_.end() || it->second.image) return false;
  auto [table, column] = cellAt(doc_, it->second.start, it->second.length);
  if (!table) return false;
  percent = std::clamp(percent, 0, 100);
  QTextTableFormat f = table->format();
  QList<QTextLength> widths(table->columns(), QTextLength(QTextLength::VariableLength, 0));
  widths[column] = QTextLength(QTextLength::PercentageLength, percent);
  const int others = table->columns() - 1;
  for (int k = 0; k < table->columns(); ++k)
    if (k != column && others > 0) widths[k] = QTextLength(QTextLength::PercentageLength, (100.0 - percent) / others);
  if (f.columnWidthConstraints() == widths) return true;
  f.setColumnWidthConstraints(widths);
  table->setFormat(f);
  return true;
}

int ChatDocument::cellWidth(const QString& id) const {
  auto it = elements_.find(id);
  if (it == elements_.end() || it->second.image) return -1;
  auto [table, column] = cellAt(doc_, it->second.start, it->second.length);
  if (!table) return -1;
  const auto widths = table->format().columnWidthConstraints();
  if (column >= widths.size() || widths[column].type() != QTextLength::PercentageLength) return -1;
  return static_cast<int>(std::lround(widths[column].rawValue()));
}

QString ChatDocument::elementText(const QString& id) const {
  auto it = elements_.find(id);
  if (it == elements_.end() || it->second.image) return {};
  QTextCursor c(const_cast<QTextDocument*>(&doc_));
  c.setPosition(it->second.start);
  c.setPosition(it->second.start + it->second.length, QTextCursor::KeepAnchor);
  return c.selectedText().replace(QChar(0x2029), QLatin1Char('\n')).replace(QChar(0x2028), QLatin1Char('\n'));
}

QString ChatDocument::imageSource(const QString& id) const {
  auto it = elements_.find(id);
  if (it == elements_.end() || !it->second.image) return {};
  QTextCursor c(const_cast<QTextDocument*>(&doc_));
  c.setPosition(it->second.start + 1);
  return c.charFormat().isImageFormat() ? c.charFormat().toImageFormat().name() : QString();
}

}  // namespace mirelo::client
