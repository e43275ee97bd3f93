// A mirelo-peerclient process (one transfer: --send or --receive) and the lines it printed, for
// the tests and the benchmark that run sender and receiver as processes of their own.
#pragma once

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <csignal>

namespace mirelo::test {

// MIRELO_PEERCLIENT_BIN from the environment, else the one of this build tree.
inline QString peerClientBinary() {
  const QString env = qEnvironmentVariable("MIRELO_PEERCLIENT_BIN");
  return env.isEmpty() ? QStringLiteral(MIRELO_PEERCLIENT_BIN) : env;
}

struct PeerClientProcess {
  QProcess proc;
  QStringList lines;
  QByteArray partial;
  explicit PeerClientProcess(const QStringList& args) {
    proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&proc, &QProcess::readyReadStandardOutput, [this] {
      partial += proc.readAllStandardOutput();
      for (qsizetype nl; (nl = partial.indexOf('\n')) >= 0; partial.remove(0, nl + 1))
        lines << QString::fromUtf8(partial.left(nl));
    });
    proc.start(peerClientBinary(), args);
  }
  ~PeerClientProcess() {
    if (proc.state() == QProcess::NotRunning) return;
    ::kill(static_cast<pid_t>(proc.processId()), SIGCONT);  // a stopped process cannot die
    proc.kill();
    proc.waitForFinished(5000);
  }
  // The first line that starts with `start`, empty when none did.
  QString line(const QString& start) const {
    for (const QString& l : lines)
      if (l.startsWith(start)) return l;
    return {};
  }
  bool has(const QString& start) const {
    return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(start); });
  }
  // The value of "key=value" in a line.
  static QString field(const QString& line, const QString& key) {
    for (const QString& part : line.split(' '))
      if (part.startsWith(key + '=')) return part.mid(key.size() + 1);
    return {};
  }
  bool ended() const { return has("COMPLETED") || has("ENDED") || proc.state() == QProcess::NotRunning; }
  // Everything but the progress lines, for a failure's message.
  QString all() const { return lines.filter(QRegularExpression("^(?!PROGRESS)")).join("\n"); }
};

}  // namespace mirelo::test
