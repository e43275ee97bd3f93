/*
 * Keeps one user's mailbox polled and turns each outcome into a label text and a pair of message
 * counts. loadUserSettings or applyForm fills settings_, start() hands a copy of them to a
 * MailPollThread, and the worker's report returns through a queued call to onResult. Two counters
 * sort out late answers: generation_ for poll results, loadTicket_ for passwords from the secret
 * store. wantRunning_ remembers a start() that had to wait for such a password.
 */
#include "client/office/mail_check.h"

#include <QLoggingCategory>
#include <QMetaObject>

#include "client/office/mail_poll_thread.h"

Q_LOGGING_CATEGORY(lcMail, "mirelo.mail")

namespace mirelo::client {

QString mailCountLabel(int count) { return QString::number(count) + QStringLiteral(" 封电子邮件"); }
QString newMailPopupText(int newCount) {
  return QStringLiteral("您收到 ") + QString::number(newCount) + QStringLiteral(" 封新邮件");
}

MailCheck::MailCheck(SettingsStore& store, bool useKeychain, QObject* parent)
    : QObject(parent), store_(store), passwords_(std::make_unique<MailPasswordStore>(store, useKeychain)) {}

MailCheck::~MailCheck() { stop(); }

MailSettingsRead MailCheck::loadUserSettings(const QString& login) {
  stop();
  wantRunning_ = false;
  passwordPending_ = false;
  const quint64 ticket = ++loadTicket_;
  login_ = login.trimmed();
  // The POP3 client keeps what it had when the new login has no mail settings, as before.
  const MailSettingsRead r = readMailSettings(store_, login_, settings_);
  if (!r.error.isEmpty()) qCWarning(lcMail) << "mail settings of" << login_ << ":" << r.error;
  if (!r.configured) {
    // An empty host is what start() tests, so clearing it is enough to keep polling off; the other
    // values of the earlier login stay in settings_ unused.
    settings_.host.clear();
    setLabel(kMailLabelNotSetUp);
    return r;
  }
  if (r.passwordInVault) {
    // Set before load(), because without a keychain the callback runs before load() returns and
    // has to find the flag already up.
    passwordPending_ = true;
    passwords_->load(login_, [this, ticket](const QString& password) {
      if (ticket != loadTicket_) return;
      settings_.password = password;
      passwordPending_ = false;
      // A start() made while the password was under way returned early with wantRunning_ set; the
      // thread it asked for begins here.
      if (wantRunning_ && !running()) startThread();
    });
  }
  return r;
}

void MailCheck::start() {
  if (running()) return;
  wantRunning_ = true;
  previous_ = -1;
  current_ = -1;
  if (settings_.host.isEmpty()) {
    setLabel(kMailLabelNotSetUp);
    return;
  }
  if (passwordPending_) return;
  startThread();
}

void MailCheck::startThread() {
  ++generation_;
  const quint64 generation = generation_;
  Pop3Account account;
  account.host = settings_.host.toStdString();
  account.port = settings_.port;
  account.user = settings_.user.toStdString();
  account.password = settings_.password.toStdString();
  account.caFile = settings_.caFile.toStdString();
  const auto interval = settings_.interval * second_;
  // This lambda runs on the worker. The result is copied into plain values, since r refers to a
  // local of the polling loop and is gone when the queued call runs.
  thread_ = std::make_unique<MailPollThread>(std::move(account), interval, [this, generation](const Pop3Result& r) {
    const bool ok = r.ok;
    const int count = r.count;
    const QString error = QString::fromStdString(r.error);
    QMetaObject::invokeMethod(
        this, [this, generation, ok, count, error] { onResult(generation, ok, count, error); }, Qt::QueuedConnection);
  });
  thread_->start();
}

void MailCheck::stop() {
  wantRunning_ = false;
  // Results already queued when the thread is joined still arrive later; the new number makes
  // onResult drop them.
  ++generation_;
  if (thread_) {
    thread_->stop();
    thread_.reset();
  }
}

bool MailCheck::running() const { return thread_ && thread_->running(); }

void MailCheck::applyForm(const Pop3FormFields& fields) {
  stop();
  ++loadTicket_;  // a secret-store answer for the old settings must not overwrite the new password
  passwordPending_ = false;
  settings_ = writeMailSettings(store_, login_, fields);
  passwords_->save(login_, settings_.password);
}

int MailCheck::takeNewMail() {
  // With previous_ 3 and current_ 5 the answer is 2, and a second call gives 0. An unknown
  // previous count of -1 gives 0, so the first check after a start announces nothing.
  const int n = previous_ >= 0 && previous_ < current_ ? current_ - previous_ : 0;
  previous_ = current_;
  return n;
}

void MailCheck::setLabel(const QString& text) {
  label_ = text;
  emit labelChanged(text);
}

void MailCheck::onResult(quint64 generation, bool ok, int count, const QString& error) {
  if (generation != generation_) return;  // a stopped poller's late word
  if (ok) {
    previous_ = current_;
    current_ = count;
    setLabel(mailCountLabel(count));
  } else {
    qCInfo(lcMail) << "mail check of" << login_ << "at" << settings_.host << "failed:" << error;
    // Both counts become unknown, so the first good check after a failure is not taken for new
    // mail.
    previous_ = -1;
    current_ = -1;
    setLabel(kMailLabelFailed);
  }
  emit checked(ok, count);
}

}  // namespace mirelo::client
