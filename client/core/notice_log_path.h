// Where the notice log of a login lives: MsgDir/<login name>.xml. One definition for the notice
// writers and readers of every feature (the conversation history and the office notices both
// write this file). Any thread.
#pragma once

#include <QDir>
#include <QString>

namespace mirelo::client {

inline QString noticeLogPath(const QString& msgDir, const QString& loginName) {
  return QDir(msgDir).filePath(loginName + QStringLiteral(".xml"));
}

}  // namespace mirelo::client
