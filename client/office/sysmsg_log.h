// The notice log: MsgDir/<login name>.xml, XML in GBK (declared gb2312) with the stylesheet
// reference Msg.xsl, one Message element per received notice. Written on every received notice
// by the one history writer (client/core/history_file.h: WriteNoticeHistory appends in place and
// reports a failed write), read back here for the notice log viewer. Main thread.
#pragma once

#include <QString>
#include <vector>

#include "client/core/history_file.h"
#include "client/core/notice_log_path.h"
#include "protocol/records.h"

namespace mirelo::client {

struct NoticeLogEntry {
  QString date, time;
  int id = 0;
  QString from, title, text, trueFileName, fileName;
};
// The entries of a log file in file order; empty when it cannot be read.
std::vector<NoticeLogEntry> readNoticeLog(const QString& path);

// The page the viewer shows: one block per entry, the body as written (entities stay text), the
// attachment as a link "mirelo:?lid=" + FileName + "fid=" + TrueFileName.
QString noticeLogHtml(const std::vector<NoticeLogEntry>& entries);

// The link's two names; false when `target` holds no "lid=" after its first character.
bool parseAttachmentLink(const QString& target, QString* ftpName, QString* proposedName);

}  // namespace mirelo::client
