// Messages as HTML for the conversation pane: the plain-text formatter every fragment goes
// through (entities, spaces, line breaks, links, faces), a record's two blocks (header and body
// in the sender's font), TColor as an HTML colour, and the deciphered text of a record.
//
// Everything that comes from a message, a name or a link is escaped for where it lands: element
// text and attribute values alike, and a font name is reduced to characters that cannot leave its
// CSS declaration. Face codes are recognised only in the typed text, never in the entities the
// formatter itself writes, and not inside links.
//
// Threading: pure functions; any thread.
#pragma once

#include <QString>
#include <cstdint>

#include "client/core/history_file.h"
#include "protocol/datetime.h"
#include "protocol/records.h"

namespace mirelo::client {

// "&", "<", ">" and '"' as entities: safe in element text and in double-quoted attribute values.
// Appends `c` to `out` as an entity when it is one of & < > " (the characters that matter in
// HTML and XML text and attribute values); false, and nothing appended, for any other character.
bool appendMarkupEntity(QString& out, QChar c);
QString escapeHtml(const QString& s);

// A TColor (0x00BBGGRR) as "#RRGGBB". A system colour (high byte set) has no RGB of its own here
// and is written as black.
QString htmlColour(std::int32_t tcolor);
// The six digits alone ("RRGGBB").
QString htmlColourDigits(std::int32_t tcolor);

// A font name that is safe inside a style attribute: letters, digits, CJK and other non-ASCII
// characters, space, '-' and '_' are kept; everything else (';', ':', quotes, brackets, '\\'...)
// is dropped so the name cannot add declarations.
QString cssFontName(const QString& name);

// Where the pane finds the face pictures: a URL ending in '/', under which "Face/<n>.gif" lies
// (e.g. QUrl::fromLocalFile(AppDir).toString()).
struct FaceSource {
  QString baseUrl;
};

// Plain text to HTML, in one pass over the typed text:
// - "&", "<", ">", '"' become entities;
// - a line break (CR LF, CR or LF) becomes "&nbsp;<br>" followed by the line feed, a space "&nbsp;";
// - a link starts at "http://" or "https://" in any case and runs to the next whitespace or the
//   end; it becomes <a href="..." target="_blank"><font color="#0000ff">...</font></a>;
// - a face code (case-sensitive, the lowest face number first where codes overlap) becomes
//   <img src="<base>Face/<n>.gif" align="absMiddle" hspace="1" >.
QString FormatMessageText(const QString& text, const FaceSource& faces);

// The record's text: the first TextLength bytes of the field (cut to the field's 370), deciphered
// under ChatKey and decoded from GBK. Damaged cipher text gives what could be read.
QString chatMessageText(const TChatMessage& m);

// The style of the body block and of a history entry: "font-family:" name ";color:#RRGGBB"
// ";font-size:" size "pt" [";font-weight:bold"] [";font-style:italic"] ";text-decoration:"
// [" underline "] [" line-through "]. `familyCut`: when > 0, "font-family:" + name is cut to that
// many characters (the history file keeps 32).
QString chatTextStyle(const TChatMessage& m, int familyCut = 0);

// DateTimeFormats, formatDate, formatTime, formatDateTime: client/core/history_file.h.

// Header line of a message: sender name, the send time as formatted by the caller, " 说：".
QString chatHeaderText(const QString& senderName, const QString& when);

// The fragment ShowChatMessage appends to the pane: the grey header block and the body block in
// the record's font.
QString chatMessageHtml(const TChatMessage& m, const QString& senderName, const QString& when,
                        const FaceSource& faces);

// The header name of a message given up after the resend timeout, cut to 92 characters.
QString undeliveredHeaderName(const QString& recipientName);

}  // namespace mirelo::client
