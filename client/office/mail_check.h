// The mail check the main window shows: the POP3 client's settings of the logged-in user, the
// polling thread, the tool-strip label text and the two message counts behind the new-mail popup.
//
// Use: loadUserSettings(login) before each login; start() when the login completes; stop() at
// logout; after the settings dialog's OK (applyForm) restart(). Connect labelChanged to the mail
// label; on the idle tick call takeNewMail() and announce what it returns.
//
// Threading: a main-thread object. The polling thread only hands its results over; they are
// applied here in order, and a result of a thread that has been stopped (a check cut short, or
// one that finished while stop() ran) is dropped, so it never changes the label afterwards.
#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <memory>

#include "client/office/mail_settings.h"

namespace mirelo::client {

class MailPollThread;
struct Pop3Result;

inline const QString kMailLabelNotSetUp = QStringLiteral("点击设置您的邮箱");
inline const QString kMailLabelFailed = QStringLiteral("未能连接至POP3服务器");
inline const QString kMailLabelIdle = QStringLiteral("0 封电子邮件");  // logged out, or not yet checked
QString mailCountLabel(int count);      // "3 封电子邮件"
QString newMailPopupText(int newCount);  // "您收到 2 封新邮件"
inline const QString kNewMailPopupTitle = QStringLiteral("系统信息");

class MailCheck : public QObject {
  Q_OBJECT
 public:
  // `useKeychain` false keeps the POP3 password enciphered in the settings (tests, no secret store).
  MailCheck(SettingsStore& store, bool useKeychain, QObject* parent = nullptr);
  ~MailCheck() override;

  // The mail share of loading the per-user settings: with "POP3Server" set, the POP3 client gets
  // host, port, user and password, the web-mail address and the interval; otherwise the label
  // becomes "点击设置您的邮箱". Stops a running poller first (the settings change only while none runs).
  MailSettingsRead loadUserSettings(const QString& login);

  // Starts polling unless a poller runs: both counts become unknown, the first check runs at once.
  // With no host set only the label changes. A password still on its way from the secret store
  // delays the first check until it is there.
  void start();
  // Stops polling at once (logout, before new settings). The label keeps its text.
  void stop();
  void restart() { stop(); start(); }
  bool running() const;

  // The settings dialog's OK (after checkPop3Form passed): stops polling, stores the fields for the
  // current login (the password in the secret store where one answers) and applies them. The
  // caller restarts polling.
  void applyForm(const Pop3FormFields& fields);

  const QString& login() const { return login_; }
  const MailSettings& settings() const { return settings_; }
  QString labelText() const { return label_; }
  int previousCount() const { return previous_; }
  int currentCount() const { return current_; }

  // The new-mail notice: the number of new messages when the previous count is known and smaller
  // than the current one, 0 otherwise; either way the previous count becomes the current one.
  int takeNewMail();

  // Tests shorten the interval: one interval second lasts this long (1000 ms normally).
  void setSecondLength(std::chrono::milliseconds ms) { second_ = ms; }
  MailPasswordStore& passwords() { return *passwords_; }
  SettingsStore& store() { return store_; }

 signals:
  void labelChanged(const QString& text);
  // After each finished check of the running poller (for status displays and tests).
  void checked(bool ok, int count);

 private:
  void setLabel(const QString& text);
  void onResult(quint64 generation, bool ok, int count, const QString& error);
  void startThread();

  SettingsStore& store_;
  std::unique_ptr<MailPasswordStore> passwords_;
  QString login_;
  MailSettings settings_;
  QString label_ = kMailLabelIdle;
  int previous_ = -1;
  int current_ = -1;
  std::unique_ptr<MailPollThread> thread_;
  quint64 generation_ = 0;    // bumped by every stop and start; results of older threads are dropped
  quint64 loadTicket_ = 0;    // bumped by every settings load; late secret-store answers are dropped
  bool passwordPending_ = false;
  bool wantRunning_ = false;
  std::chrono::milliseconds second_{1000};
};

}  // namespace mirelo::client
