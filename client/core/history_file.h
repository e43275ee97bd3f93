// The one writer and reader of the local history files: the conversation files
// (HistoryDir/<own ID>/<partner ID>.xml, written by the chat) and the notice log
// (MsgDir/<login name>.xml, written by the office on every received notice). XML in GBK declared
// gb2312, lines ended by CR LF, four lines when new (declaration, stylesheet reference, <Log ...>,
// </Log>), then one Message element per line inserted before </Log>. The stylesheets History.xsl
// (in HistoryDir) and Msg.xsl (in MsgDir) are written beside them when missing.
//
// An entry is written in place over the closing tag, so the cost of an append does not grow with
// the history and what the file held before is never rewritten. A file is parsed in full once per
// process (or when someone else changed it since our last write); a file that does not parse is
// renamed aside ("<name>.damaged-<time>") and a new one begun, so nothing already written is lost
// or overwritten. Every text and name is escaped as XML needs ("&", "<", ">", '"', line breaks as
// character references), so a file stays readable.
//
// A write that fails is logged and reported through HistoryWriteReporter: the main window shows it
// once per file; the caller still shows (and sends) the message.
//
// Threading: main thread (one writer per process; the verified-file memory and the reporter's
// memory are locked anyway).
#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <cstdint>
#include <mutex>
#include <vector>

#include "client/core/notice_log_path.h"
#include "protocol/records.h"

namespace mirelo::client {

// The local short date and long time formats (Qt patterns) that headers and history entries use.
// The defaults come from the system locale, without a time-zone field.
struct DateTimeFormats {
  QString date;
  QString time;
  static DateTimeFormats local();
};
QString formatDate(TDateTime t, const DateTimeFormats& f);
QString formatTime(TDateTime t, const DateTimeFormats& f);
// Date, a space, time: the header's "local date and time".
QString formatDateTime(TDateTime t, const DateTimeFormats& f);

// Failures of history writes, process-wide. Every failure is logged; writeFailed is emitted the
// first time a file fails, and again only after a write to it succeeded in between (so a full disk
// is said once, not once per message).
class HistoryWriteReporter : public QObject {
  Q_OBJECT
 public:
  static HistoryWriteReporter& instance();
  void failed(const QString& path, const QString& error);
  void succeeded(const QString& path);
  // Forget which files were reported (tests).
  void reset();

 signals:
  void writeFailed(const QString& path, const QString& error);

 private:
  std::mutex mutex_;
  QSet<QString> reported_;
};

// XML text for element content and double-quoted attributes: "&", "<", ">", '"' as entities,
// CR, LF and TAB as character references (so an entry stays one line), other control characters
// (which XML cannot hold at all) as '?'.
QString escapeXml(const QString& s);

// The four lines of a new file (CR LF after each).
QString historyFileHead(const QString& stylesheetHref, std::int32_t firstSessionId, std::int32_t lastSessionId);
// The Message element's start tag: Date, Time, DateTime ("<date>T<time>3Z") and SessionID.
QString historyEntryHead(TDateTime when, std::int32_t sessionId, const DateTimeFormats& f);
// <User FriendlyName="..."/>
QString historyUserElement(const QString& name);
// One notice entry (no line end).
QString noticeHistoryEntry(const TSysMsg& m, const DateTimeFormats& formats);

struct HistoryAppendResult {
  bool ok = false;
  bool created = false;     // the file was begun by this append
  QString keptAsidePath;    // a damaged file was moved here
  QString error;            // why the entry was abandoned
};

// Appends one entry line to `path`, creating the file from `head` when missing (and its folder, one
// level: the folder's parent must exist). `entry` is UTF-8; it is written in GBK. A failure is
// reported (HistoryWriteReporter) before it is returned.
HistoryAppendResult appendHistoryEntry(const QString& path, const QString& head, const QString& entry);
// Writes `dir`/`name` from `text` when it is missing (the stylesheet beside the files).
void ensureHistoryStylesheet(const QString& dir, const QString& name, const QString& text);

// Appends the notice to the login's notice log (creating MsgDir when missing; its parent must
// exist). A login name that is not a plain file name (empty, "." or "..", a path separator) is
// refused.
HistoryAppendResult WriteNoticeHistory(const QString& msgDir, const QString& loginName, std::int32_t ownId,
                                       const TSysMsg& m, const DateTimeFormats& formats = DateTimeFormats::local());

// Forget which files this process has verified (tests; a file changed behind our back is caught
// by its size and time anyway).
void forgetVerifiedHistoryFiles();

// One entry as the viewers show it (entities decoded).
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
// The same from a file's bytes (exists is true).
HistoryFile readHistoryBytes(const QByteArray& bytes);

// The installation's stylesheets (our own; history_styles.cpp, made from History.xsl and Msg.xsl).
QString historyStylesheet();
QString noticeStylesheet();

}  // namespace mirelo::client
