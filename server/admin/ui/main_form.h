// TMainForm: the server's one permanent window. It shows whether the server listens, its
// database, port and counters, and offers start, stop, the database check interval, the
// organisation window and the portal link list. It lives hidden in the tray (server_gui.cpp).
//
// Threads: the window runs on the Qt main thread and never waits for the service. Start, stop,
// restart and the interval go to a worker thread; the service's status comes back through a
// queued call (statusChanged may be called from any thread).
#pragma once

#include <QFuture>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QTimer>
#include <QWidget>

#include <functional>

#include "server/core/service.h"

namespace mirelo::server {

class TMainForm : public QWidget {
  Q_OBJECT
 public:
  // `online` counts the online accounts (from the sessions); null: always 0.
  TMainForm(ServerService& service, std::function<std::size_t()> online, QWidget* parent = nullptr);
  ~TMainForm() override;

  // From any thread: the service's state changed.
  void statusChanged(const ServerStatus& s);
  // Waits for the start, stop or restart that is running (tests, exit).
  void waitIdle();
  // "退出(&X)": the program is ending; closing no longer hides.
  void setQuitting() { quitting_ = true; }

  // Tests answer the message boxes themselves: with this on, lastMessage() keeps the text.
  void setQuietMessages(bool quiet) { quiet_ = quiet; }
  const QString& lastMessage() const { return lastMessage_; }

  QLabel *ImgServerState, *LblStart, *LblStop, *LblState, *Label4, *Label1, *LblPort, *Label2, *LblProt,
      *Label3, *LblDBType, *Label6, *LblDataBase, *Label7, *LblBranchCount, *Label8, *LblEmployeeCount,
      *Label9, *LblOnlineCount;
  QToolButton *SBStart, *SBStop;
  QLineEdit* EDConnectInterval;
  QPushButton *Button4, *Button2, *BTOK, *Button1;

  // The actions behind the buttons (the tray calls them too).
  void SBStartClick();
  void SBStopClick();
  void BTOKClick();
  void Button1Click();
  void Button4Click();  // 部门管理
  void Button2Click();  // 设置
  // Stop and start on the worker thread (after the organisation window and the settings).
  void restart();

 signals:
  void captionChanged(const QString& caption);

 protected:
  void closeEvent(QCloseEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  void applyStatus(const ServerStatus& s);
  void inform(const QString& text);
  void runInBackground(std::function<void()> work);

  ServerService& service_;
  std::function<std::size_t()> online_;
  QTimer counters_;
  QFuture<void> busy_;
  bool quitting_ = false, quiet_ = false;
  QString lastMessage_;
};

// The database kind as the window names it.
QString dbKindLabel(DbKind k);

}  // namespace mirelo::server
