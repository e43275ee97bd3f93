// History files: byte for byte against the hand-written files in data/, appending in place to a
// file written elsewhere, damaged files kept aside, the reader and its search.
#include <gtest/gtest.h>

#include <QDir>
#include <functional>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include "client/chat/history.h"

#include <sys/stat.h>
#include "protocol/datetime.h"
#include "protocol/des_str.h"
#include "protocol/text.h"

using namespace mirelo;
using namespace mirelo::client;

namespace {

const DateTimeFormats kFormats{QStringLiteral("yyyy-MM-dd"), QStringLiteral("H:mm:ss")};

QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
void writeAll(const QString& path, const QByteArray& b) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(b);
}
bool wellFormed(const QByteArray& xml) {
  QXmlStreamReader r(xml);
  while (!r.atEnd()) r.readNext();
  return !xml.isEmpty() && !r.hasError();
}
QByteArray expected(const char* name) { return readAll(QStringLiteral(MIRELO_CHAT_TEST_DATA "/") + name); }

TChatMessage chat(int from, int to, CivilTime when, const char* font, int colour, int size, const std::string& text) {
  TChatMessage m;
  m.SenderID = from;
  m.ReceiverID = to;
  m.SendTime = encodeDateTime(when);
  m.FontName = font;
  m.FontColor = colour;
  m.FontSize = size;
  m.Text = DesEncryptString(utf8ToGbk(text), ChatKey);
  m.TextLength = static_cast<std::int32_t>(m.Text.size());
  return m;
}

struct HistoryFixture : ::testing::Test {
  QTemporaryDir tmp;
  ChatHistoryContext ctx;
  TChatMessage sent, received;
  TSysMsg notice;

  void SetUp() override {
    forgetVerifiedHistoryFiles();
    HistoryWriteReporter::instance().reset();
    ctx.historyDir = tmp.filePath(QStringLiteral("History"));
    QDir().mkdir(ctx.historyDir);
    ctx.ownId = 1;
    ctx.ownName = QStringLiteral("张三");
    ctx.nameOf = [](std::int32_t id) { return id == 2 ? QStringLiteral("李四&Co") : QString(); };
    ctx.formats = kFormats;
    sent = chat(1, 2, {2026, 12, 13, 9, 5, 7, 0}, "宋体", 0x0000FF, 9, "你好 <b> & \"引号\"");
    sent.Bold = sent.Underline = true;
    received = chat(2, 1, {2026, 12, 13, 9, 6, 0, 0}, "Arial", 0x00804020, 12, "第二行\r\n结束");
    received.Italic = received.StrikeOut = true;
    notice.ID = 57;
    notice.FromName = "王经理";
    notice.Title = "会议通知 & 安排";
    notice.Content = "明天<9点>开会";
    notice.SendDate = encodeDateTime({2026, 12, 14, 8, 30, 0, 0});
    notice.TrueFileName = "议程.doc";
    notice.FileName = "f123.doc";
  }
  QString chatFile() const { return chatHistoryPath(ctx.historyDir, 1, 2); }
};

}  // namespace

TEST_F(HistoryFixture, ConversationFileByteForByte) {
  auto r = WriteChatHistory(ctx, sent);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_TRUE(r.created);
  // The new file: four lines with the entry inserted before </Log>.
  const QByteArray first = readAll(chatFile());
  EXPECT_TRUE(first.startsWith("<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n"
                               "<?xml-stylesheet type='text/xsl' href='../History.xsl'?>\r\n"
                               "<Log FirstSessionID=\"1\" LastSessionID=\"2\">\r\n<Message "));
  EXPECT_TRUE(first.endsWith("</Message>\r\n</Log>\r\n"));
  r = WriteChatHistory(ctx, received);  // the partner of a received record is its sender
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_FALSE(r.created);
  EXPECT_EQ(readAll(chatFile()), expected("chat_1_2.xml"));
  // Our stylesheet is written beside the files, whole and well-formed.
  const QByteArray xsl = readAll(QDir(ctx.historyDir).filePath(QStringLiteral("History.xsl")));
  EXPECT_EQ(xsl, readAll(QStringLiteral(MIRELO_CHAT_TEST_DATA "/../../../core/History.xsl")));
  EXPECT_TRUE(wellFormed(xsl));
}

TEST_F(HistoryFixture, NoticeLogByteForByte) {
  const QString msgDir = tmp.filePath(QStringLiteral("Msg"));
  auto r = WriteNoticeHistory(msgDir, QStringLiteral("zhangsan"), 1, notice, kFormats);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_EQ(readAll(noticeLogPath(msgDir, QStringLiteral("zhangsan"))), expected("notice_zhangsan.xml"));
  const QByteArray xsl = readAll(QDir(msgDir).filePath(QStringLiteral("Msg.xsl")));
  EXPECT_EQ(xsl, readAll(QStringLiteral(MIRELO_CHAT_TEST_DATA "/../../../core/Msg.xsl")));
  EXPECT_TRUE(wellFormed(xsl));
  EXPECT_TRUE(xsl.contains("lid={Filename/User/@FriendlyName}fid={TrueFilename/User/@FriendlyName}\""));
  // A login name is a file name, never a path.
  for (const char* bad : {"../x", "a/b", "..", ""})
    EXPECT_FALSE(WriteNoticeHistory(msgDir, QString::fromUtf8(bad), 1, notice, kFormats).ok) << bad;
}

TEST_F(HistoryFixture, AppendsInPlaceToAFileWrittenElsewhere) {
  // A file this process has not seen (another run, another program) is checked, then appended to;
  // what was there stays byte for byte.
  QDir(ctx.historyDir).mkdir(QStringLiteral("1"));
  const QByteArray before = expected("chat_1_2.xml");
  writeAll(chatFile(), before);
  ASSERT_TRUE(WriteChatHistory(ctx, sent).ok);
  const QByteArray after = readAll(chatFile());
  const qsizetype keep = before.size() - qsizetype(sizeof("</Log>\r\n") - 1);
  EXPECT_EQ(after.left(keep), before.left(keep));
  EXPECT_TRUE(after.endsWith("</Message>\r\n</Log>\r\n"));
  const HistoryFile h = readHistoryFile(chatFile());
  EXPECT_TRUE(h.error.isEmpty()) << h.error.toStdString();
  EXPECT_EQ(h.entries.size(), 3u);
}

TEST_F(HistoryFixture, DamagedFilesAreKeptAsideNotOverwritten) {
  QDir(ctx.historyDir).mkdir(QStringLiteral("1"));
  const QByteArray cases[] = {
      "<?xml version=\"1.0\"?>\r\n<Log><Message Date=\"x\">",  // cut short
      "<?xml version=\"1.0\"?>\r\n<Log><Text>a & b</Text></Log>\r\n",  // a raw ampersand
      "",                                                              // empty
      "<?xml version=\"1.0\"?>\r\n<Other/>\r\n",                       // not a Log
  };
  QByteArray brokenReference = expected("chat_1_2.xml");
  brokenReference.replace("&amp;Co", "&ampCo");  // looks like our own layout, is not XML
  QByteArray strayTag = expected("chat_1_2.xml");
  strayTag.replace("</Text>", "<b></Text>");
  for (const QByteArray& damaged : {cases[0], cases[1], cases[2], cases[3], brokenReference, strayTag}) {
    SCOPED_TRACE(damaged.toStdString());
    writeAll(chatFile(), damaged);
    const auto r = WriteChatHistory(ctx, sent);
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_TRUE(r.created);
    ASSERT_FALSE(r.keptAsidePath.isEmpty());
    EXPECT_EQ(readAll(r.keptAsidePath), damaged);
    EXPECT_EQ(readHistoryFile(chatFile()).entries.size(), 1u);
    QFile::remove(r.keptAsidePath);
  }
  // Damage after this process wrote the file is seen as well (its size changed).
  ASSERT_TRUE(WriteChatHistory(ctx, sent).ok);
  {
    QFile f(chatFile());
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write("<junk");
  }
  const auto r = WriteChatHistory(ctx, received);
  EXPECT_FALSE(r.keptAsidePath.isEmpty());
}

// A write that cannot happen is reported once per file (the main window shows it), again only
// after that file was written in between; nothing is left half-written. Root can write into
// read-only folders, so the files are blocked by a folder of their name or a missing parent.
TEST_F(HistoryFixture, FailuresAreReportedOncePerFile) {
  QSignalSpy spy(&HistoryWriteReporter::instance(), &HistoryWriteReporter::writeFailed);
  const QString msgDir = tmp.filePath(QStringLiteral("Msg"));
  const QString noticeFile = noticeLogPath(msgDir, QStringLiteral("zhangsan"));
  struct Case {
    const char* what;
    std::function<void()> block, unblock;
    std::function<HistoryAppendResult()> write;
    QString path;
  } cases[] = {
      {"the conversation file is a folder", [&] { QFile::remove(chatFile()), QDir().mkpath(chatFile()); },
       [&] { QDir().rmdir(chatFile()); }, [&] { return WriteChatHistory(ctx, sent); }, chatFile()},
      {"the notice log is a folder", [&] { QFile::remove(noticeFile), QDir().mkpath(noticeFile); },
       [&] { QDir().rmdir(noticeFile); },
       [&] { return WriteNoticeHistory(msgDir, QStringLiteral("zhangsan"), 1, notice, kFormats); }, noticeFile},
      {"HistoryDir's parent is missing", [&] { QDir(tmp.filePath(QStringLiteral("missing"))).removeRecursively(); },
       [&] { QDir().mkpath(tmp.filePath(QStringLiteral("missing/History"))); },
       [&] {
         ChatHistoryContext elsewhere = ctx;
         elsewhere.historyDir = tmp.filePath(QStringLiteral("missing/History"));
         return WriteChatHistory(elsewhere, received);
       },
       tmp.filePath(QStringLiteral("missing/History/1/2.xml"))},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    spy.clear();
    c.block();
    for (int i = 0; i < 3; ++i) {
      const HistoryAppendResult r = c.write();
      EXPECT_FALSE(r.ok);
      EXPECT_FALSE(r.error.isEmpty());
    }
    ASSERT_EQ(spy.size(), 1);
    EXPECT_EQ(QDir::cleanPath(spy[0][0].toString()), QDir::cleanPath(c.path));
    EXPECT_FALSE(spy[0][1].toString().isEmpty());
    c.unblock();
    ASSERT_TRUE(c.write().ok);
    EXPECT_TRUE(readHistoryFile(c.path).error.isEmpty());
    c.block();
    EXPECT_FALSE(c.write().ok);
    EXPECT_EQ(spy.size(), 2);  // written in between: said again
    c.unblock();
  }
  // A partner unknown to the directory gets an empty name.
  ctx.nameOf = nullptr;
  EXPECT_TRUE(chatHistoryEntry(received, ctx).contains(QStringLiteral("<From><User FriendlyName=\"\"/></From>")));
}

// The notice log is appended to in place: a log written by the earlier writer (which rewrote the
// whole file, entries run together before </Log>) keeps its bytes and its inode.
TEST_F(HistoryFixture, NoticeLogAppendsWithoutRewriting) {
  const QString msgDir = tmp.filePath(QStringLiteral("Msg"));
  QDir().mkdir(msgDir);
  const QString path = noticeLogPath(msgDir, QStringLiteral("zhangsan"));
  const QByteArray before = QByteArray(
      "<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n<?xml-stylesheet type='text/xsl' href='Msg.xsl'?>\r\n"
      "<Log FirstSessionID=\"1\" LastSessionID=\"3\">\r\n") +
      QByteArray::fromStdString(utf8ToGbk(noticeHistoryEntry(notice, kFormats).toStdString())) + "</Log>\r\n";
  writeAll(path, before);
  struct stat st0 {};
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st0), 0);
  for (int id : {58, 59}) {
    notice.ID = id;
    const auto r = WriteNoticeHistory(msgDir, QStringLiteral("zhangsan"), 1, notice, kFormats);
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_FALSE(r.created);
  }
  struct stat st1 {};
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st1), 0);
  EXPECT_EQ(st0.st_ino, st1.st_ino);  // the same file, not a new one put in its place
  const QByteArray after = readAll(path);
  const qsizetype keep = before.size() - qsizetype(sizeof("</Log>\r\n") - 1);
  EXPECT_EQ(after.left(keep), before.left(keep));
  const HistoryFile h = readHistoryFile(path);
  EXPECT_TRUE(h.error.isEmpty()) << h.error.toStdString();
  ASSERT_EQ(h.entries.size(), 3u);
  EXPECT_EQ(h.entries[0].sessionId, 57);
  EXPECT_EQ(h.entries[2].sessionId, 59);
}

TEST_F(HistoryFixture, ReaderDecodesEntriesAndSearches) {
  ASSERT_TRUE(WriteChatHistory(ctx, sent).ok);
  ASSERT_TRUE(WriteChatHistory(ctx, received).ok);
  const HistoryFile h = readHistoryFile(chatFile());
  ASSERT_TRUE(h.exists);
  EXPECT_TRUE(h.error.isEmpty());
  EXPECT_EQ(h.firstSessionId, 1);
  EXPECT_EQ(h.lastSessionId, 2);
  ASSERT_EQ(h.entries.size(), 2u);
  EXPECT_EQ(h.entries[0].from, QStringLiteral("张三"));
  EXPECT_EQ(h.entries[0].to, QStringLiteral("李四&Co"));
  EXPECT_EQ(h.entries[0].text, QStringLiteral("你好 <b> & \"引号\""));
  EXPECT_EQ(h.entries[1].text, QStringLiteral("第二行\r\n结束"));
  EXPECT_EQ(h.entries[1].sessionId, 2);
  EXPECT_EQ(h.entries[1].dateTime, QStringLiteral("2026-12-13T9:06:003Z"));
  EXPECT_EQ(searchHistory(h.entries, QStringLiteral("&CO")), (std::vector<int>{0, 1}));
  EXPECT_EQ(searchHistory(h.entries, QStringLiteral("结束")), (std::vector<int>{1}));
  EXPECT_TRUE(searchHistory(h.entries, QString()).empty());
  EXPECT_FALSE(readHistoryFile(tmp.filePath(QStringLiteral("none.xml"))).exists);

  // The same document laid out by another writer (indented, LF only, single-quoted attributes,
  // an entity of its own) reads the same through the general parser.
  QByteArray other = readAll(chatFile());
  other.replace("\r\n", "\n").replace("><", ">\n  <").replace("FriendlyName=\"张三\"", "FriendlyName='&#x5F20;三'");
  other.replace("\n  </Text>", "</Text>");
  const QString otherPath = tmp.filePath(QStringLiteral("other.xml"));
  writeAll(otherPath, other);
  const HistoryFile o = readHistoryFile(otherPath);
  EXPECT_TRUE(o.error.isEmpty()) << o.error.toStdString();
  EXPECT_EQ(o.entries, h.entries);
  // And it can be appended to.
  EXPECT_TRUE(appendHistoryEntry(otherPath, QString(), chatHistoryEntry(sent, ctx)).ok);
  EXPECT_EQ(readHistoryFile(otherPath).entries.size(), 3u);
}

TEST_F(HistoryFixture, StylesheetsRenderTheFiles) {
  const QString xsltproc = QStandardPaths::findExecutable(QStringLiteral("xsltproc"));
  if (xsltproc.isEmpty()) GTEST_SKIP() << "xsltproc is not installed (scripts/packages-test.txt)";
  ASSERT_TRUE(WriteChatHistory(ctx, sent).ok);
  ASSERT_TRUE(WriteChatHistory(ctx, received).ok);
  const QString msgDir = tmp.filePath(QStringLiteral("Msg"));
  ASSERT_TRUE(WriteNoticeHistory(msgDir, QStringLiteral("zhangsan"), 1, notice, kFormats).ok);
  auto render = [&](const QString& file) {
    QProcess p;
    p.start(xsltproc, {file});  // follows the file's own stylesheet reference
    EXPECT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return QString::fromUtf8(p.readAllStandardOutput());
  };
  const QString chatPage = render(chatFile());
  EXPECT_TRUE(chatPage.contains(QStringLiteral("张三<span class=\"to\"> → 李四&amp;Co</span>  2026-12-13 9:05:07")))
      << chatPage.toStdString();
  EXPECT_TRUE(chatPage.contains(QStringLiteral("你好 &lt;b&gt; &amp; \"引号\"")));
  EXPECT_TRUE(chatPage.contains(QStringLiteral("第二行<br>结束")));
  EXPECT_TRUE(chatPage.contains(QStringLiteral("font-style:italic;text-decoration: line-through ")));
  const QString noticePage = render(noticeLogPath(msgDir, QStringLiteral("zhangsan")));
  EXPECT_TRUE(noticePage.contains(QStringLiteral("明天&lt;9点&gt;开会"))) << noticePage.toStdString();
  // The attachment link the notice viewer takes: "lid=" name "fid=" proposed name, at the end.
  EXPECT_TRUE(noticePage.contains(QStringLiteral("href=\"mirelo:?lid=f123.docfid=%E8%AE%AE%E7%A8%8B.doc\"")));
}
