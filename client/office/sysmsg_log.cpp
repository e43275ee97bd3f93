/*
 * Turns a saved notice log into the page its viewer shows, and takes that page's attachment links
 * apart again. readNoticeLog moves the shared history records into notice entries, and
 * noticeLogHtml builds one HTML string from them. parseAttachmentLink undoes the link
 * noticeLogHtml writes, so the two must agree on the "lid=" and "fid=" layout.
 */
#include "client/office/sysmsg_log.h"

#include <QUrl>

namespace mirelo::client {

std::vector<NoticeLogEntry> readNoticeLog(const QString& path) {
  std::vector<NoticeLogEntry> out;
  // The braces fill NoticeLogEntry by position: the history's `to` becomes title and sessionId
  // becomes id, so reordering the struct's fields would mix them up.
  for (HistoryEntry& e : readHistoryFile(path).entries)
    out.push_back({std::move(e.date), std::move(e.time), e.sessionId, std::move(e.from), std::move(e.to),
                   std::move(e.text), std::move(e.trueFilename), std::move(e.filename)});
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
  // For "mirelo:?lid=a.binfid=b.doc", lid is 8 and fid 17, so ftpName is the 5 characters from 12.
  // Without "fid=", ftpName takes the whole rest.
  const int fid = t.indexOf(QStringLiteral("fid="), lid + 4);
  *ftpName = fid < 0 ? t.mid(lid + 4) : t.mid(lid + 4, fid - lid - 4);
  *proposedName = fid < 0 ? QString() : t.mid(fid + 4);
  return true;
}

}  // namespace mirelo::client
