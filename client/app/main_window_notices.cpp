// The main window's part in telling the user what happened without being asked: a history entry
// that could not be written (once per file), and, on a desktop without a notification area, the
// notices that arrive (a popup, and the number of waiting items in the title) and the balloons
// (a line in the status strip). Main thread.
#include <QDir>
#include <QStatusBar>
#include <QTimer>

#include "client/app/main_window.h"
#include "client/app/msg_form.h"
#include "client/core/history_file.h"
#include "client/office/office_services.h"

namespace mirelo::client {

void TFMain::installNoticeServices() {
  // The message itself is on the screen already; the user learns once that it is not kept.
  connect(&HistoryWriteReporter::instance(), &HistoryWriteReporter::writeFailed, this,
          [this](const QString& path, const QString& error) {
            const QString text = QStringLiteral("无法写入记录文件 %1（%2）。消息照常显示，但不会保存到记录中。")
                                     .arg(QDir::toNativeSeparators(path), error);
            lastBalloonTitle = QStringLiteral("记录保存失败");
            lastBalloonText = text;
            if (Tray->isVisible())
              Tray->showMessage(lastBalloonTitle, text, QSystemTrayIcon::Warning, 10000);
            else
              showInStatus(lastBalloonTitle, text, 10);
          });

  // Where no tray can blink, a notice shows the popup (its text opens the waiting notices) and the
  // title counts what waits.
  connect(&controller_->office(), &OfficeServices::noticeReceived, this, [this](const TSysMsg& m) {
    if (Tray->isVisible()) return;
    showPopup(QStringLiteral("系统消息"),
              QString::fromStdString(m.FromName) + QStringLiteral("：") + QString::fromStdString(m.Title), 0, 1,
              [this] { controller_->TrayIconDblClick(); });
    updateWaitingTitle();
  });
  // The notice window and the conversations take items off without telling: the count follows
  // them once a second.
  auto* tick = new QTimer(this);
  tick->setInterval(1000);
  connect(tick, &QTimer::timeout, this, &TFMain::updateWaitingTitle);
  tick->start();
}

int TFMain::waitingItems() {
  return static_cast<int>(controller_->office().receivedNotices().size() + controller_->waitingList().size());
}

void TFMain::updateWaitingTitle() {
  const int n = Tray->isVisible() ? 0 : waitingItems();
  const QString title = n > 0 ? kAppTitle + QStringLiteral(" - %1 条新消息").arg(n) : kAppTitle;
  if (windowTitle() != title) setWindowTitle(title);
}

void TFMain::showInStatus(const QString& title, const QString& text, int seconds) {
  statusBar()->showMessage(title + QStringLiteral("：") + text, seconds * 1000);
}

}  // namespace mirelo::client
