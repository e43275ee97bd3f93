/*
 * Appends entries to XML history logs in GBK and reads such logs back. An append creates a missing
 * file, extends a sound one by overwriting its closing tag, or moves a damaged one aside and
 * begins anew. Reading and checking both try a scanner for the fixed layout first and fall back to
 * the general XML parser. Two pieces of state outlive a call, each behind a mutex: the stamps of
 * files known to be sound, and the reporter's set of paths whose failure has been announced.
 */
#include "client/core/history_file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSaveFile>
#include <QXmlStreamReader>
#include <map>
#include <optional>

#include "protocol/datetime.h"
#include "protocol/text.h"

namespace mirelo::client {
namespace {

QDateTime wallClock(TDateTime t) {
  const CivilTime c = decodeDateTime(t);
  return QDateTime(QDate(c.year, c.month, c.day), QTime(c.hour, c.minute, c.second, c.millisecond));
}

// Files this process has parsed or written, with their size and time after that: a file that still
// matches needs no new parse before the next append.
struct Stamp {
  // No file has this size, so a stamp that was never filled in matches nothing.
  qint64 size = -1;
  QDateTime modified;
};
// Guards the map only; callers take the file's stamp before locking, so no disk access happens
// under the lock.
std::mutex g_verifiedMutex;
std::map<QString, Stamp> g_verified;

Stamp stampOf(const QString& path) {
  const QFileInfo fi(path);
  return {fi.size(), fi.lastModified()};
}
// Both size and modification time must agree. A file changed by another program normally differs
// in one of them and is parsed again before the next append.
bool isVerified(const QString& path) {
  const Stamp now = stampOf(path);
  std::lock_guard lock(g_verifiedMutex);
  const auto it = g_verified.find(path);
  return it != g_verified.end() && it->second.size == now.size && it->second.modified == now.modified;
}
// Call this only after the file is closed or committed, since a later write would change the size
// or time and make the stamp useless.
void markVerified(const QString& path) {
  const Stamp now = stampOf(path);
  std::lock_guard lock(g_verifiedMutex);
  g_verified[path] = now;
}
void forget(const QString& path) {
  std::lock_guard lock(g_verifiedMutex);
  g_verified.erase(path);
}

QByteArray toGbk(const QString& s) {
  const std::string b = utf8ToGbk(s.toStdString());
  return QByteArray(b.data(), static_cast<qsizetype>(b.size()));
}

QString fromGbk(const QByteArray& b) { return QString::fromStdString(gbkToUtf8(std::string_view(b.data(), b.size()))); }

// The files this program writes have a fixed shape: the three head lines, one Message a line, the
// closing tag. Scanning that shape directly is several times faster than a general XML parse of a
// long history; anything else (another writer's layout, a damaged line) goes to the XML parser,
// which has the last word.
class LineScanner {
 public:
  explicit LineScanner(QByteArrayView line) : s_(line) {}
  // The position moves only on a match, so after a failure the caller can try another literal at
  // the same place. scanEntry uses this for its optional part.
  bool literal(QByteArrayView lit) {
    if (!s_.sliced(pos_).startsWith(lit)) return false;
    pos_ += lit.size();
    return true;
  }
  bool atEnd() const { return pos_ == s_.size(); }
  // Text up to `stop` (not taken), entities decoded and GBK turned into Unicode into `out` (when
  // given; without it the text is only checked). False when the text is not well-formed XML: a
  // '<', a bad reference, a control character.
  bool value(char stop, QString* out) {
    // Searching raw bytes works although the text is GBK: the second byte of a two-byte character
    // is 0x40 or higher, so it cannot be mistaken for a quote, '<', '&' or ';'.
    const qsizetype end = s_.indexOf(stop, pos_);
    if (end < 0) return false;
    const QByteArrayView seg = s_.sliced(pos_, end - pos_);
    // `plain` means ASCII only, which needs no GBK conversion; `refs` sends the text through the
    // slower loop below.
    bool plain = true, refs = false;
    for (const char ch : seg) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '<' || (c < 0x20 && c != '\t')) return false;
      if (c == '&') refs = true;
      if (c >= 0x80) plain = false;
    }
    pos_ = end;
    if (!refs) {
      if (out) *out = decode(seg, plain);
      return true;
    }
    // Bytes are gathered here and decoded together, because decoding them singly would split
    // two-byte characters.
    QByteArray raw;
    QString text;
    for (qsizetype i = 0; i < seg.size();) {
      if (seg[i] != '&') {
        raw += seg[i++];
        continue;
      }
      const qsizetype semi = seg.indexOf(';', i);
      // The longest plain reference, "&#x10FFFF;", has its semicolon 9 bytes after the '&', so the
      // limit of 10 leaves room for one leading zero.
      if (semi < 0 || semi - i > 10) return false;
      const QByteArrayView name = seg.sliced(i + 1, semi - i - 1);
      char32_t ch = 0;
      if (name == "amp") ch = '&';
      else if (name == "lt") ch = '<';
      else if (name == "gt") ch = '>';
      else if (name == "quot") ch = '"';
      else if (name == "apos") ch = '\'';
      else if (name.startsWith('#') && name.size() > 1) {
        bool ok = false;
        // "&#13;" and "&#xD;" both give 13. Missing digits or a number too large clear `ok`, and
        // the ranges that follow admit only characters that XML 1.0 allows.
        ch = name.startsWith("#x") ? name.sliced(2).toByteArray().toUInt(&ok, 16) : name.sliced(1).toByteArray().toUInt(&ok, 10);
        if (!ok || !(ch == 9 || ch == 10 || ch == 13 || (ch >= 0x20 && ch < 0xD800) || (ch >= 0xE000 && ch <= 0xFFFD) ||
                     (ch >= 0x10000 && ch <= 0x10FFFF)))
          return false;
      } else {
        return false;
      }
      // ASCII codes are the same in GBK and can join the pending bytes. A higher code is a Unicode
      // number, not GBK, so it has to bypass the decoder.
      if (ch < 0x80) {
        raw += static_cast<char>(ch);
      } else {  // only from a character reference: what came before, then the character
        if (out) text += decode(raw, false);
        raw.clear();
        if (out) text += QString::fromUcs4(&ch, 1);
      }
      i = semi + 1;
    }
    if (out) *out = text + decode(raw, plain);
    return true;
  }

 private:
  static QString decode(QByteArrayView raw, bool plain) {
    return plain ? QString::fromLatin1(raw) : QString::fromStdString(gbkToUtf8(std::string_view(raw.data(), raw.size())));
  }
  QByteArrayView s_;
  qsizetype pos_ = 0;
};

bool scanUser(LineScanner& sc, const char* element, QString* name) {
  // (name is nullptr when only checking)
  const QByteArray open = QByteArray("<") + element + "><User FriendlyName=\"";
  const QByteArray close = QByteArray("\"/></") + element + ">";
  return sc.literal(open) && sc.value('"', name) && sc.literal(close);
}

// One entry line; `e` nullptr: only checked.
bool scanEntry(QByteArrayView line, HistoryEntry* e) {
  // When the line is refused, `e` may already be partly filled, so the caller must discard it.
  LineScanner sc(line);
  QString id;
  // Gives the address of a field in `e`, or nullptr when only checking, so one chain of tests
  // serves both uses.
  auto at = [e](QString HistoryEntry::*field) { return e ? &(e->*field) : nullptr; };
  if (!(sc.literal("<Message Date=\"") && sc.value('"', at(&HistoryEntry::date)) && sc.literal("\" Time=\"") &&
        sc.value('"', at(&HistoryEntry::time)) && sc.literal("\" DateTime=\"") &&
        sc.value('"', at(&HistoryEntry::dateTime)) && sc.literal("\" SessionID=\"") && sc.value('"', &id) &&
        sc.literal("\">") && scanUser(sc, "From", at(&HistoryEntry::from)) && scanUser(sc, "To", at(&HistoryEntry::to)) &&
        sc.literal("<Text Style=\"") && sc.value('"', at(&HistoryEntry::style)) && sc.literal("\">") &&
        sc.value('<', at(&HistoryEntry::text)) && sc.literal("</Text>")))
    return false;
  // An entry either ends after its text or carries both file elements in this order. A line with
  // just one of them is refused here and left to the XML parser.
  if (!sc.literal("</Message>")) {
    if (!(scanUser(sc, "TrueFilename", at(&HistoryEntry::trueFilename)) &&
          scanUser(sc, "Filename", at(&HistoryEntry::filename)) && sc.literal("</Message>")))
      return false;
  }
  bool ok = false;
  const int sessionId = id.toInt(&ok);
  if (e) e->sessionId = sessionId;
  return ok && sc.atEnd();
}

// The whole file in the fixed shape, or nothing.
// `checkOnly`: the entries are checked, not kept.
std::optional<HistoryFile> scanOwnFormat(const QByteArray& bytes, bool checkOnly = false) {
  HistoryFile out;
  out.exists = true;
  qsizetype pos = 0;
  int lineNo = 0;
  bool closed = false;
  while (pos < bytes.size()) {
    qsizetype end = bytes.indexOf('\n', pos);
    // A last line without a line break runs to the end of the data; `pos` then lies past the end
    // and the loop stops.
    if (end < 0) end = bytes.size();
    QByteArrayView line(bytes.constData() + pos, end - pos);
    if (line.endsWith('\r')) line.chop(1);
    pos = end + 1;
    // After the closing tag only blank lines are accepted.
    if (closed) {
      if (!line.trimmed().isEmpty()) return std::nullopt;
      continue;
    }
    // The first three lines are the head and each later one is an entry or the closing tag.
    // `continue` inside the switch goes on with the outer loop.
    switch (lineNo++) {
      case 0:
        if (line != "<?xml version=\"1.0\" encoding=\"gb2312\"?>") return std::nullopt;
        continue;
      case 1:
        // The search from position 1 refuses a second tag on the same line, which this scanner
        // would otherwise skip unseen.
        if (!line.startsWith("<?xml-stylesheet type='text/xsl' href='") || !line.endsWith("'?>") ||
            line.indexOf('<', 1) >= 0)
          return std::nullopt;
        continue;
      case 2: {
        LineScanner sc(line);
        QString a, b;
        bool ok1 = false, ok2 = false;
        if (!(sc.literal("<Log FirstSessionID=\"") && sc.value('"', &a) && sc.literal("\" LastSessionID=\"") &&
              sc.value('"', &b) && sc.literal("\">") && sc.atEnd()))
          return std::nullopt;
        out.firstSessionId = a.toInt(&ok1);
        out.lastSessionId = b.toInt(&ok2);
        if (!ok1 || !ok2) return std::nullopt;
        continue;
      }
      default:
        if (line == "</Log>") {
          closed = true;
          continue;
        }
        if (checkOnly) {
          if (!scanEntry(line, nullptr)) return std::nullopt;
          continue;
        }
        HistoryEntry e;
        if (!scanEntry(line, &e)) return std::nullopt;
        out.entries.push_back(std::move(e));
    }
  }
  // An empty file or one cut off before its closing tag ends here and goes to the XML parser.
  if (!closed) return std::nullopt;
  return out;
}

// The whole file must be one well-formed Log document.
QString parseError(const QByteArray& bytes) {
  // An empty result means the file is sound. The scan keeps no entries, so checking a long log
  // does not build them all in memory.
  if (scanOwnFormat(bytes, true)) return {};
  // Decoded beforehand, so the parser receives Unicode and need not handle the declared encoding
  // itself.
  QXmlStreamReader r(fromGbk(bytes));
  bool root = false;
  while (!r.atEnd()) {
    r.readNext();
    if (r.isStartElement() && !root) {
      if (r.name() != QLatin1StringView("Log")) return QStringLiteral("the root element is not Log");
      root = true;
    }
  }
  // Asked before `root`, so a broken or empty file is described by the parser's own message and
  // line number.
  if (r.hasError()) return r.errorString() + QStringLiteral(" (line %1)").arg(r.lineNumber());
  if (!root) return QStringLiteral("no Log element");
  return {};
}

bool writeNew(const QString& path, const QString& head, const QString& entry, QString* error) {
  // QSaveFile writes to a temporary file and puts it in place on commit, so a failure leaves no
  // half-written log under this name.
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) {
    *error = f.errorString();
    return false;
  }
  // The head comes as a complete empty document: its closing tag is cut off, then written again
  // after the entry.
  f.write(toGbk(head.left(head.lastIndexOf(QStringLiteral("</Log>"))) + entry + QStringLiteral("\r\n</Log>\r\n")));
  if (!f.commit()) {
    *error = f.errorString();
    return false;
  }
  markVerified(path);
  return true;
}

QString asidePath(const QString& path) {
  const QString base = path + QStringLiteral(".damaged-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
  QString p = base;
  // A second damaged file within the same second gets "-2" appended, the next "-3", so an earlier
  // copy is not overwritten.
  for (int i = 2; QFile::exists(p); ++i) p = base + '-' + QString::number(i);
  return p;
}

// Refuses separators and the two dot names, so a name joined to a folder stays inside that folder.
bool plainFileName(const QString& name) {
  return !name.isEmpty() && name != QLatin1StringView(".") && name != QLatin1StringView("..") &&
         !name.contains('/') && !name.contains('\\') && !name.contains(QChar(0));
}

void ensureStylesheet(const QString& dir, const QString& name, const QString& text) {
  const QString p = QDir(dir).filePath(name);
  // An existing stylesheet is left as it is, even if its text differs. Failure to write one is not
  // reported and does not stop the append.
  if (QFile::exists(p)) return;
  QSaveFile f(p);
  if (f.open(QIODevice::WriteOnly)) {
    f.write(text.toUtf8());
    f.commit();
  }
}


}  // namespace

DateTimeFormats DateTimeFormats::local() {
  const QLocale loc;
  QString time = loc.timeFormat(QLocale::LongFormat);
  // Records carry wall-clock time without a zone: drop the zone field and what separates it.
  time.remove(QLatin1Char('t'));
  // "HH:mm:ss t" has lost its 't' by now, and this removes the blank that stood before it.
  time = time.trimmed();
  return {loc.dateFormat(QLocale::ShortFormat), time};
}

QString formatDate(TDateTime t, const DateTimeFormats& f) { return wallClock(t).date().toString(f.date); }
QString formatTime(TDateTime t, const DateTimeFormats& f) { return wallClock(t).time().toString(f.time); }
QString formatDateTime(TDateTime t, const DateTimeFormats& f) { return formatDate(t, f) + ' ' + formatTime(t, f); }

HistoryWriteReporter& HistoryWriteReporter::instance() {
  static HistoryWriteReporter reporter;
  return reporter;
}

void HistoryWriteReporter::failed(const QString& path, const QString& error) {
  qWarning("history file %s: entry not written: %s", qUtf8Printable(path), qUtf8Printable(error));
  {
    std::lock_guard lock(mutex_);
    // Each failure is logged, but the signal goes out once per path until a success or a reset
    // removes the path from the set.
    if (reported_.contains(path)) return;
    reported_.insert(path);
  }
  // Emitted after the lock is released, because a directly connected slot may call back into the
  // reporter and would otherwise block on the mutex.
  emit writeFailed(path, error);
}

void HistoryWriteReporter::succeeded(const QString& path) {
  std::lock_guard lock(mutex_);
  reported_.remove(path);
}

void HistoryWriteReporter::reset() {
  std::lock_guard lock(mutex_);
  reported_.clear();
}

QString escapeXml(const QString& s) {
  QString out;
  out.reserve(s.size() + s.size() / 8);
  for (const QChar c : s) {
    switch (c.unicode()) {
      case '&': out += QLatin1StringView("&amp;"); break;
      case '<': out += QLatin1StringView("&lt;"); break;
      case '>': out += QLatin1StringView("&gt;"); break;
      case '"': out += QLatin1StringView("&quot;"); break;
      // Line breaks and tabs become references because an XML parser turns raw ones in attributes
      // into blanks, and because a raw line break would split an entry that the scanner expects on
      // one line.
      case '\r': out += QLatin1StringView("&#13;"); break;
      case '\n': out += QLatin1StringView("&#10;"); break;
      case '\t': out += QLatin1StringView("&#9;"); break;
      default:
        // XML 1.0 forbids these characters even as references, so one of them would make the whole
        // log unreadable.
        if (c.unicode() < 0x20 || c.unicode() == 0xFFFE || c.unicode() == 0xFFFF) out += QLatin1Char('?');
        else out += c;
    }
  }
  return out;
}

QString historyFileHead(const QString& stylesheetHref, std::int32_t firstSessionId, std::int32_t lastSessionId) {
  // These lines must match the first three cases of scanOwnFormat exactly, or the files go to the
  // slower parser. The stylesheet name is inserted unescaped, so it must contain no single quote
  // and no '<'.
  return QStringLiteral("<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n<?xml-stylesheet type='text/xsl' href='") +
         stylesheetHref + QStringLiteral("'?>\r\n<Log FirstSessionID=\"") + QString::number(firstSessionId) +
         QStringLiteral("\" LastSessionID=\"") + QString::number(lastSessionId) + QStringLiteral("\">\r\n</Log>\r\n");
}

QString historyEntryHead(TDateTime when, std::int32_t sessionId, const DateTimeFormats& f) {
  const QString date = escapeXml(formatDate(when, f));
  const QString time = escapeXml(formatTime(when, f));
  // DateTime joins texts in the given display formats, so it is not a standard timestamp:
  // "2024/3/5" and "14:07:09" give "2024/3/5T14:07:093Z".
  return QStringLiteral("<Message Date=\"") + date + QStringLiteral("\" Time=\"") + time +
         QStringLiteral("\" DateTime=\"") + date + 'T' + time + QStringLiteral("3Z\" SessionID=\"") +
         QString::number(sessionId) + QStringLiteral("\">");
}

QString historyUserElement(const QString& name) {
  return QStringLiteral("<User FriendlyName=\"") + escapeXml(name) + QStringLiteral("\"/>");
}

QString noticeHistoryEntry(const TSysMsg& m, const DateTimeFormats& formats) {
  // A notice is fitted to the common entry shape: the sender stands in From, the title in To and
  // the notice's ID in SessionID. Both file elements are written even when the names are empty,
  // which the scanner's longer form requires.
  return historyEntryHead(m.SendDate, m.ID, formats) + QStringLiteral("<From>") + historyUserElement(QString::fromStdString(m.FromName)) +
         QStringLiteral("</From><To>") + historyUserElement(QString::fromStdString(m.Title)) +
         QStringLiteral("</To><Text Style=\"font-family:宋体;color:#000000;font-size:12pt;text-decoration:\">") +
         escapeXml(QString::fromStdString(m.Content)) + QStringLiteral("</Text><TrueFilename>") +
         historyUserElement(QString::fromStdString(m.TrueFileName)) + QStringLiteral("</TrueFilename><Filename>") +
         historyUserElement(QString::fromStdString(m.FileName)) + QStringLiteral("</Filename></Message>");
}

namespace {

HistoryAppendResult appendInPlace(const QString& path, const QString& head, const QString& entry) {
  HistoryAppendResult res;
  // The file's own folder is made here (one level: its parent must exist).
  const QString folder = QFileInfo(path).absolutePath();
  if (!QFileInfo::exists(folder) && !QDir().mkdir(folder)) {
    res.error = QStringLiteral("cannot create the folder ") + folder;
    return res;
  }
  if (!QFileInfo::exists(path)) {
    // The file may have been deleted since it was stamped, so the old stamp is dropped before a
    // new file is begun.
    forget(path);
    res.created = res.ok = writeNew(path, head, entry, &res.error);
    return res;
  }
  QFile f(path);
  if (!f.open(QIODevice::ReadWrite)) {
    res.error = f.errorString();
    return res;
  }
  QString damage;
  // A file whose stamp still matches is not read in full, which keeps repeated appends to a long
  // log cheap.
  if (!isVerified(path)) damage = parseError(f.readAll());
  // The closing tag sits in the last bytes: what follows it may only be white space.
  qint64 closeAt = -1;
  if (damage.isEmpty()) {
    const qint64 size = f.size();
    // Only the last 4096 bytes are searched. In a file of 10000 bytes ending in "</Log>" and a
    // line break, reading starts at 5904, the tag is found at 4088 and `closeAt` becomes 9992.
    const qint64 from = std::max<qint64>(0, size - 4096);
    f.seek(from);
    const QByteArray tail = f.read(size - from);
    const qsizetype at = tail.lastIndexOf("</Log>");
    if (at < 0 || !tail.mid(at + 6).trimmed().isEmpty()) damage = QStringLiteral("the file does not end with </Log>");
    else closeAt = from + at;
  }
  if (!damage.isEmpty()) {
    // Closed first, because some systems refuse to rename an open file.
    f.close();
    res.keptAsidePath = asidePath(path);
    forget(path);
    // If the rename fails, the damaged file stays where it is and the entry is not written, so the
    // old content is never overwritten.
    if (!QFile::rename(path, res.keptAsidePath)) {
      res.error = QStringLiteral("damaged (%1) and could not be moved aside").arg(damage);
      res.keptAsidePath.clear();
      return res;
    }
    res.created = res.ok = writeNew(path, head, entry, &res.error);
    return res;
  }
  const QByteArray bytes = toGbk(entry + QStringLiteral("\r\n</Log>\r\n"));
  // The new entry and closing tag go over the old tag, and the resize cuts off whatever white
  // space reached further. The flush brings a write error to light before success is reported.
  if (!f.seek(closeAt) || f.write(bytes) != bytes.size() || !f.resize(closeAt + bytes.size()) || !f.flush()) {
    res.error = f.errorString();
    // The file may now be partly written, so the next append has to check it in full.
    forget(path);
    return res;
  }
  // Closing comes before the stamp, so that the recorded size and time are the final ones.
  f.close();
  markVerified(path);
  res.ok = true;
  return res;
}

// For failures that occur before appendHistoryEntry is reached; they go through the same reporter.
HistoryAppendResult refused(const QString& path, const QString& error) {
  HistoryWriteReporter::instance().failed(path, error);
  return {false, false, {}, error};
}

}  // namespace

HistoryAppendResult appendHistoryEntry(const QString& path, const QString& head, const QString& entry) {
  HistoryAppendResult res = appendInPlace(path, head, entry);
  if (res.ok) {
    // Clears the path's failure mark, so that a later failure is announced again.
    HistoryWriteReporter::instance().succeeded(path);
    if (!res.keptAsidePath.isEmpty())
      qWarning("history file %s did not parse; kept as %s and begun anew", qUtf8Printable(path),
               qUtf8Printable(res.keptAsidePath));
  } else {
    HistoryWriteReporter::instance().failed(path, res.error);
  }
  return res;
}

void ensureHistoryStylesheet(const QString& dir, const QString& name, const QString& text) {
  ensureStylesheet(dir, name, text);
}

HistoryAppendResult WriteNoticeHistory(const QString& msgDir, const QString& loginName, std::int32_t ownId,
                                       const TSysMsg& m, const DateTimeFormats& formats) {
  // Not a path of the login's choosing: nothing is written, and nothing to report against a file.
  if (!plainFileName(loginName)) return {false, false, {}, QStringLiteral("not a file name: ") + loginName};
  const QString path = noticeLogPath(msgDir, loginName);
  // The folder must exist before the stylesheet and the log are written. `mkdir` makes one level
  // only, so a missing parent ends in a refusal.
  if (!QDir(msgDir).exists() && !QDir().mkdir(msgDir)) return refused(path, QStringLiteral("cannot create the folder ") + msgDir);
  ensureStylesheet(msgDir, QStringLiteral("Msg.xsl"), noticeStylesheet());
  // The head is used only when the file is begun, so its LastSessionID keeps the ID of the first
  // notice and does not follow later ones.
  return appendHistoryEntry(path, historyFileHead(QStringLiteral("Msg.xsl"), ownId, m.ID),
                            noticeHistoryEntry(m, formats));
}

void forgetVerifiedHistoryFiles() {
  std::lock_guard lock(g_verifiedMutex);
  // The next append to each existing file then checks its whole content again.
  g_verified.clear();
}

HistoryFile readHistoryFile(const QString& path) {
  QFile f(path);
  // A file that cannot be opened gives a default result without an error text, the same as a
  // missing one.
  if (!f.open(QIODevice::ReadOnly)) return HistoryFile{};
  return readHistoryBytes(f.readAll());
}

HistoryFile readHistoryBytes(const QByteArray& bytes) {
  HistoryFile out;
  out.exists = true;
  // The fixed layout is tried first; the loop below handles other layouts and damaged files.
  if (auto fast = scanOwnFormat(bytes)) return std::move(*fast);
  QXmlStreamReader r(fromGbk(bytes));
  HistoryEntry cur;
  bool inMessage = false;
  QString parentName;
  while (!r.atEnd()) {
    r.readNext();
    if (r.isStartElement()) {
      const QStringView n = r.name();
      const auto a = r.attributes();
      if (n == QLatin1StringView("Log")) {
        out.firstSessionId = a.value(QLatin1StringView("FirstSessionID")).toInt();
        out.lastSessionId = a.value(QLatin1StringView("LastSessionID")).toInt();
      } else if (n == QLatin1StringView("Message")) {
        cur = HistoryEntry{};
        inMessage = true;
        cur.date = a.value(QLatin1StringView("Date")).toString();
        cur.time = a.value(QLatin1StringView("Time")).toString();
        cur.dateTime = a.value(QLatin1StringView("DateTime")).toString();
        cur.sessionId = a.value(QLatin1StringView("SessionID")).toInt();
      } else if (!inMessage) {
        // Elements outside a Message are passed over, so they cannot change `parentName` or the
        // current entry.
        continue;
      } else if (n == QLatin1StringView("User")) {
        const QString v = a.value(QLatin1StringView("FriendlyName")).toString();
        // `parentName` is the last opened element without a branch of its own: in "<From><User
        // .../></From>" it is "From" when the User element arrives.
        if (parentName == QLatin1StringView("From")) cur.from = v;
        else if (parentName == QLatin1StringView("To")) cur.to = v;
        else if (parentName == QLatin1StringView("TrueFilename")) cur.trueFilename = v;
        else if (parentName == QLatin1StringView("Filename")) cur.filename = v;
      } else if (n == QLatin1StringView("Text")) {
        cur.style = a.value(QLatin1StringView("Style")).toString();
        // This reads up to and including the closing Text tag, and text inside nested elements is
        // kept as part of the message.
        cur.text = r.readElementText(QXmlStreamReader::IncludeChildElements);
      } else {
        parentName = n.toString();
      }
    } else if (r.isEndElement() && r.name() == QLatin1StringView("Message") && inMessage) {
      // An entry is kept only once its closing tag is reached, so a file cut off in the middle
      // loses the unfinished entry but keeps those before it.
      out.entries.push_back(std::move(cur));
      inMessage = false;
    }
  }
  // The error is returned along with the entries read before it.
  if (r.hasError()) out.error = r.errorString() + QStringLiteral(" (line %1)").arg(r.lineNumber());
  return out;
}

}  // namespace mirelo::client
