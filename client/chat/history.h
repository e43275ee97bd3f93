// The local history files: one conversation file per partner (HistoryDir/<own ID>/<partner ID>.xml)
// and the notice log (MsgDir/<login name>.xml). XML in GBK declared gb2312, lines ended by CR LF,
// four lines when new (declaration, stylesheet reference, <Log ...>, </Log>), then one Message
// element per line inserted before </Log>. The stylesheets History.xsl (in HistoryDir) and Msg.xsl
// (in MsgDir) are written beside them when missing.
//
// An entry is written in place over the closing tag, so the cost of an append does not grow with
// the history. A file is parsed in full once per process (or when someone else changed it since
// our last write); a file that does not parse is renamed aside ("<name>.damaged-<time>") and a new
// one begun, so nothing already written is lost or overwritten. Every text and name is escaped as
// XML needs ("&", "<", ">", '"', line breaks as character references), so a file stays readable.
//
// Threading: main thread (one writer per process; the verified-file memory is locked anyway).
#pragma once

#include <QDir>
#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

#include "client/chat/rendering.h"
#include "protocol/records.h"

namespace mirelo::client {

// What a conversation entry needs besides the record.
struct ChatHistoryContext {
  QString historyDir;  // ends in '/' or not
  std::int32_t ownId = 0;
  QString ownName;
  // The display name of a contact; empty when the directory does not know him.
  std::function<QString(std::int32_t)> nameOf;
  DateTimeFormats formats = DateTimeFormats::local();
};

// The partner of a record: its sender when we are the receiver, else its receiver.
std::int32_t historyPartner(const TChatMessage& m, std::int32_t ownId);
QString chatHistoryPath(const QString& historyDir, std::int32_t ownId, std::int32_t partnerId);
// Inline: the office feature's notice log (client/office/sysmsg_log.h) declares the same function
// with the same body, and a program links both.
inline QString noticeLogPath(const QString& msgDir, const QString& loginName) {
  return QDir(msgDir).filePath(loginName + ".xml");
}

// XML text for element content and double-quoted attributes: "&", "<", ">", '"' as entities,
// CR, LF and TAB as character references (so an entry stays one line), other control characters
// (which XML cannot hold at all) as '?'.
QString escapeXml(const QString& s);

// The four lines of a new file (CR LF after each).
QString historyFileHead(const QString& stylesheetHref, std::int32_t firstSessionId, std::int32_t lastSessionId);
// One entry (no line end).
QString chatHistoryEntry(const TChatMessage& m, const ChatHistoryContext& ctx);
QString noticeHistoryEntry(const TSysMsg& m, const DateTimeFormats& formats);

struct HistoryAppendResult {
  bool ok = false;
  bool created = false;     // the file was begun by this append
  QString keptAsidePath;    // a damaged file was moved here
  QString error;            // why the entry was abandoned
};

// Appends one entry line to `path`, creating the file from `head` when missing. `entry` is UTF-8;
// it is written in GBK.
HistoryAppendResult appendHistoryEntry(const QString& path, const QString& head, const QString& entry);

// Appends the record to its partner's file (creating HistoryDir/<own ID> when missing; HistoryDir
// itself must exist).
HistoryAppendResult WriteChatHistory(const ChatHistoryContext& ctx, const TChatMessage& m);
// Appends the notice to the login's notice log (creating MsgDir when missing; its parent must
// exist). A login name that is not a plain file name (empty, "." or "..", a path separator) is
// refused.
HistoryAppendResult WriteNoticeHistory(const QString& msgDir, const QString& loginName, std::int32_t ownId,
                                       const TSysMsg& m, const DateTimeFormats& formats = DateTimeFormats::local());

// Forget which files this process has verified (tests; a file changed behind our back is caught
// by its size and time anyway).
void forgetVerifiedHistoryFiles();

// One entry as the viewer shows it (entities decoded).
struct HistoryEntry {
  QString date, time, dateTime;
  std::int32_t sessionId = 0;
  QString from, to, style, text;
  QString trueFilename, filename;  // notices only
  bool operator==(const HistoryEntry&) const = default;
};
struct HistoryFile {
  bool exists = false;
  std::int32_t firstSessionId = 0, lastSessionId = 0;
  std::vector<HistoryEntry> entries;  // those before the first error
  QString error;                      // empty when the whole file parsed
};
HistoryFile readHistoryFile(const QString& path);

// Indexes of the entries whose text, sender or receiver name contains `query` (case-insensitive),
// in file order; empty query: none.
std::vector<int> searchHistory(const std::vector<HistoryEntry>& entries, const QString& query);

// The installation's stylesheets (our own).
QString historyStylesheet();
QString noticeStylesheet();

}  // namespace mirelo::client
