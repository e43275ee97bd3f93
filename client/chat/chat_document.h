// The conversation document: the pane's content as a QTextDocument that only grows. A fragment is
// appended at the end through a cursor, so only the new blocks are laid out: a conversation that
// has received thousands of messages appends the next one as fast as the first. (Re-assigning the
// whole body for every message, as a web view would, costs time in proportion to the history.)
// Also the body style of the document, and the rule for the new-message sound and caption flash.
//
// Needs QtGui only (no widgets): the window shows the document in a QTextBrowser.
// Threading: main thread (a QTextDocument belongs to its thread).
#pragma once

#include <QObject>
#include <QString>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace mirelo::client {

// The body's style: the scroll bar colours in the theme colour (a TColor), word breaking, the
// background fixed at the top left, overflow, border, margin and the default font (宋体 9pt).
// `backgroundImage`: the stored background's URL ("" for none), quoted so it cannot leave url().
QString chatBodyStyle(std::int32_t themeColour, const QString& backgroundImage);

// Whether a new message in a window plays the message sound and flashes the caption: never when
// the window is in the foreground or the user turned sounds off; otherwise when the window was
// not announced (opened by the user or queued for the tray) and is hidden, or was announced and is
// visible.
bool shouldAlertNewMessage(bool isForeground, bool announced, bool visible, bool dontPlaySound);

class ChatDocument : public QObject {
  Q_OBJECT
 public:
  explicit ChatDocument(QObject* parent = nullptr);

  QTextDocument* document() { return &doc_; }
  const QTextDocument* document() const { return &doc_; }

  // Sets the default font and the style sheet of the document (the theme and the background may
  // change while the window lives; what is already shown stays).
  void setStyle(std::int32_t themeColour, const QString& backgroundImage);
  const QString& bodyStyle() const { return bodyStyle_; }

  // Appends one fragment at the end (AppendHtml); emits appended so the view scrolls down.
  void appendHtml(const QString& fragment);
  // Replaces the whole content (SetBodyHtml).
  void setBodyHtml(const QString& fragment);
  int fragmentCount() const { return fragments_; }

  // Elements of appended fragments by their id: <span>, <div>, <font>, <td> and <p> elements
  // with an id, and <img> elements with an id. The importer keeps only the first character of an
  // element, so the extent of each is marked while its fragment goes in and then followed as the
  // document changes; the last fragment with an id wins.
  // Replaces the content of the element (keeping the element's own style under the new markup);
  // false when no element of that id was appended.
  bool setElementHtml(const QString& id, const QString& html);
  // Points the picture of that id at another source; false when there is none.
  bool setImageSource(const QString& id, const QString& src);
  // The column of the table cell of that id takes `percent` (0-100) of the table's width, the
  // other columns share the rest; false when the element is not a whole table cell.
  bool setCellWidth(const QString& id, int percent);
  // That column's width as the table's format says, in percent; -1 when it has none.
  int cellWidth(const QString& id) const;
  // The element's content as plain text, the source of a picture; empty when there is none.
  QString elementText(const QString& id) const;
  QString imageSource(const QString& id) const;
  bool hasElement(const QString& id) const { return elements_.count(id) != 0; }

 signals:
  void appended();

 private:
  // Positions are plain numbers: the document only grows at its end, so nothing but
  // setElementHtml() moves an element, and it moves the ones behind itself. (Cursors would follow
  // on their own, but every edit of the document then walks all of them: a conversation with many
  // invitations would append ever more slowly.) All edits of the document go through this class.
  struct Element {
    int start = 0;   // position of the element's first character
    int length = 0;  // characters of content
    QTextCharFormat style;  // the element's own character format (without its anchors)
    bool image = false;
  };
  // Inserts `html` at `c` with its pictures put in by hand; returns the pictures' (id, position).
  std::vector<std::pair<QString, int>> insertFragment(QTextCursor& c, const QString& html);

  QTextDocument doc_;
  QString bodyStyle_;
  int fragments_ = 0;
  std::map<QString, Element> elements_;
};

}  // namespace mirelo::client
