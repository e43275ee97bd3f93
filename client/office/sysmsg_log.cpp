#include "client/office/sysmsg_log.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QSaveFile>
#include <QUrl>
#include <QXmlStreamReader>

#include "client/office/office_text.h"
#include "protocol/text.h"

namespace mirelo::client {
namespace {

QString esc(QString s) {
  s.replace('&', QStringLiteral("&amp;"));
  s.replace('<', QStringLiteral("&lt;"));
  s.replace('>', QStringLiteral("&gt;"));
  s.replace('"', QStringLiteral("&quot;"));
  return s;
}

QString user(const QString& name) { return QStringLiteral("<User FriendlyName=\"") + esc(name) + "\"/>"; }

const char* kStyle = "font-family:宋体;color:#000000;font-size:12pt;text-decoration:";

// The stylesheet of the installation, written beside the log when missing so that the file
// opens in a browser as well.
const char* kMsgXsl = R"(<?xml version="1.0" encoding="UTF-8"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:template match="/">
<html><body style="font-family:宋体;font-size:12pt">
<xsl:for-each select="Log/Message">
<p><b><xsl:value-of select="@Date"/> <xsl:value-of select="@Time"/> <xsl:value-of select="From/User/@FriendlyName"/></b>
 <xsl:value-of select="To/User/@FriendlyName"/><br/><xsl:value-of select="Text"/>
<xsl:if test="Filename/User/@FriendlyName != ''"><br/><a href="mirelo:?lid={Filename/User/@FriendlyName}fid={TrueFilename/User/@FriendlyName}">
<xsl:value-of select="TrueFilename/User/@FriendlyName"/></a></xsl:if></p>
</xsl:for-each>
</body></html>
</xsl:template>
</xsl:stylesheet>
)";

}  // namespace

bool WriteNoticeHistory(const QString& msgDir, const QString& loginName, std::int32_t ownUserId, const TSysMsg& m) {
  QDir dir(msgDir);
  if (!dir.exists() && !QDir().mkdir(msgDir)) return false;  // one level: the parent must exist
  const QString xsl = dir.filePath(QStringLiteral("Msg.xsl"));
  if (!QFile::exists(xsl)) {
    QFile f(xsl);
    if (f.open(QIODevice::WriteOnly)) f.write(kMsgXsl);
  }
  const QString path = noticeLogPath(msgDir, loginName);
  QString doc;
  if (QFile::exists(path)) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return false;
    doc = QString::fromStdString(gbkToUtf8(f.readAll().toStdString()));
  } else {
    doc = QStringLiteral("<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n"
                         "<?xml-stylesheet type='text/xsl' href='Msg.xsl'?>\r\n"
                         "<Log FirstSessionID=\"%1\" LastSessionID=\"%2\">\r\n</Log>\r\n")
              .arg(ownUserId)
              .arg(m.ID);
  }
  // Must be a whole document: a damaged file is left alone.
  {
    QXmlStreamReader r(doc);
    while (!r.atEnd()) r.readNext();
    if (r.hasError()) return false;
  }
  const int at = doc.lastIndexOf(QStringLiteral("</Log>"));
  if (at < 0) return false;
  const QDateTime when = toQDateTime(m.SendDate);
  const QString date = shortDate(when.date());
  const QString time = QLocale().toString(when.time(), QLocale::LongFormat);
  QString entry = "<Message Date=\"" + esc(date) + "\" Time=\"" + esc(time) + "\" DateTime=\"" + esc(date) + "T" +
                  esc(time) + "3Z\" SessionID=\"" + QString::number(m.ID) + "\">";
  entry += "<From>" + user(QString::fromStdString(m.FromName)) + "</From>";
  entry += "<To>" + user(QString::fromStdString(m.Title)) + "</To>";
  entry += QStringLiteral("<Text Style=\"") + QString::fromUtf8(kStyle) + "\">" +
           esc(QString::fromStdString(m.Content)) + "</Text>";
  entry += "<TrueFilename>" + user(QString::fromStdString(m.TrueFileName)) + "</TrueFilename>";
  entry += "<Filename>" + user(QString::fromStdString(m.FileName)) + "</Filename>";
  entry += "</Message>";
  doc.insert(at, entry);
  QSaveFile out(path);
  if (!out.open(QIODevice::WriteOnly)) return false;
  const std::string bytes = utf8ToGbk(doc.toStdString());
  out.write(bytes.data(), static_cast<qint64>(bytes.size()));
  return out.commit();
}

std::vector<NoticeLogEntry> readNoticeLog(const QString& path) {
  std::vector<NoticeLogEntry> out;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return out;
  QXmlStreamReader r(QString::fromStdString(gbkToUtf8(f.readAll().toStdString())));
  NoticeLogEntry* cur = nullptr;
  QString parent;
  while (!r.atEnd()) {
    r.readNext();
    if (!r.isStartElement()) continue;
    const auto n = r.name();
    if (n == QLatin1String("Message")) {
      out.emplace_back();
      cur = &out.back();
      cur->date = r.attributes().value("Date").toString();
      cur->time = r.attributes().value("Time").toString();
      cur->id = r.attributes().value("SessionID").toInt();
    } else if (!cur) {
      continue;
    } else if (n == QLatin1String("User")) {
      const QString v = r.attributes().value("FriendlyName").toString();
      if (parent == "From") cur->from = v;
      else if (parent == "To") cur->title = v;
      else if (parent == "TrueFilename") cur->trueFileName = v;
      else if (parent == "Filename") cur->fileName = v;
    } else if (n == QLatin1String("Text")) {
      cur->text = r.readElementText();
    } else {
      parent = n.toString();
    }
  }
  return out;
}

QString noticeLogHtml(const std::vector<NoticeLogEntry>& entries) {
  QString h = QStringLiteral(
      "<html><head><meta charset=\"utf-8\"><style>"
      "body{font-family:'WenQuanYi Micro Hei','宋体',sans-serif;font-size:10.5pt;margin:8px;color:#222}"
      "div.m{border-bottom:1px solid #dde3ea;padding:6px 2px}"
      "span.h{color:#1f5f99;font-weight:bold} span.t{color:#666;margin-left:8px}"
      "p{margin:4px 0 0 0;white-space:pre-wrap} a{color:#1a57c4}</style></head><body>");
  for (const auto& e : entries) {
    h += "<div class=\"m\"><span class=\"h\">" + e.from.toHtmlEscaped() + "</span><span class=\"t\">" +
         e.date.toHtmlEscaped() + " " + e.time.toHtmlEscaped() + "</span><br><b>" + e.title.toHtmlEscaped() +
         "</b><p>" + e.text.toHtmlEscaped() + "</p>";
    if (!e.fileName.isEmpty())
      h += QStringLiteral("<p>附件：<a href=\"mirelo:?lid=") + QString::fromUtf8(QUrl::toPercentEncoding(e.fileName)) +
           "fid=" + QString::fromUtf8(QUrl::toPercentEncoding(e.trueFileName)) + "\">" + e.trueFileName.toHtmlEscaped() +
           "</a></p>";
    h += "</div>";
  }
  return h + "</body></html>";
}

bool parseAttachmentLink(const QString& target, QString* ftpName, QString* proposedName) {
  const QString t = QUrl::fromPercentEncoding(target.toUtf8());
  const int lid = t.indexOf(QStringLiteral("lid="), 1);
  if (lid < 1) return false;
  const int fid = t.indexOf(QStringLiteral("fid="), lid + 4);
  *ftpName = fid < 0 ? t.mid(lid + 4) : t.mid(lid + 4, fid - lid - 4);
  *proposedName = fid < 0 ? QString() : t.mid(fid + 4);
  return true;
}

}  // namespace mirelo::client
