#include "client/office/ui/mail_web_window.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "client/office/mail_check.h"
#include "client/office/mail_fill.h"
#include "client/office/ui/pop3_server_form.h"

namespace mirelo::client {

namespace {

// Silent mode: the page's script errors and messages go nowhere, and it opens no dialogs.
class SilentPage : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}
  void javaScriptAlert(const QUrl&, const QString&) override {}
  bool javaScriptConfirm(const QUrl&, const QString&) override { return false; }
  bool javaScriptPrompt(const QUrl&, const QString&, const QString&, QString*) override { return false; }
};

}  // namespace

TFEmail::TFEmail(MailCheck& mail, QWidget* parent) : QWidget(parent, Qt::Window), mail_(mail) {
  setObjectName("TFEmail");
  setWindowTitle(QStringLiteral("pop3 电子邮件查看"));
  setAttribute(Qt::WA_DeleteOnClose);
  resize(900, 640);

  EDFName = new QLineEdit;
  EDFName->setObjectName("EDFName");
  BtnSettings = new QPushButton(QStringLiteral("设置"));
  BtnSettings->setObjectName("BtnSettings");
  Browser = new QWebEngineView;
  Browser->setObjectName("Browser");
  Browser->setPage(new SilentPage(Browser));
  Browser->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, true);

  auto* bar = new QHBoxLayout;
  bar->addWidget(new QLabel(QStringLiteral("帐号名")));
  bar->addWidget(EDFName, 1);
  bar->addWidget(BtnSettings);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(2, 2, 2, 2);
  root->addLayout(bar);
  root->addWidget(Browser, 1);

  connect(BtnSettings, &QPushButton::clicked, this, [this] { openMailSettings(mail_, this); });
  connect(Browser, &QWebEngineView::loadFinished, this, &TFEmail::onLoadFinished);
}

void TFEmail::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (opened_) return;
  opened_ = true;
  EDFName->setText(readMailFieldNames(mail_.store(), mail_.login()));
  WebMailLoginPending = true;
  Browser->load(webMailUrl(mail_.settings().webMailAddress));
}

void TFEmail::closeEvent(QCloseEvent* e) {
  writeMailFieldNames(mail_.store(), mail_.login(), EDFName->text().trimmed());
  QWidget::closeEvent(e);
}

// Each finished load while the login is pending. Only a page of the configured web-mail host is
// filled or sent: a page elsewhere (a redirect, a link, an address that merely carries the
// web-mail address in its query) never gets the POP3 login.
void TFEmail::onLoadFinished(bool) {
  if (!WebMailLoginPending || filling_) return;
  QWebEnginePage* page = Browser->page();
  const QUrl url = page->url();
  if (!isWebMailPage(url, mail_.settings().webMailAddress)) {
    emit pageHandled(url, false, QStringLiteral("other host"));
    return;
  }
  filling_ = true;
  QPointer<TFEmail> self(this);
  page->runJavaScript(
      QStringLiteral("document.body ? document.body.outerHTML : ''"), QWebEngineScript::ApplicationWorld,
      [self, url](const QVariant& html) {
        if (!self) return;
        TFEmail* w = self;
        const QString body = html.toString();
        // The page may have moved on while the script ran: fill only what was checked.
        if (w->Browser->page()->url() != url) {
          w->filling_ = false;
          emit w->pageHandled(url, false, QStringLiteral("moved on"));
          return;
        }
        if (body.size() < kMailMinimumBodyLength) {  // not there yet: a later load tries again
          w->filling_ = false;
          emit w->pageHandled(url, false, QStringLiteral("too short"));
          return;
        }
        const MailSettings& s = w->mail_.settings();
        const auto field = mailNamedField(mailSearchablePageText(body), w->EDFName->text());
        w->Browser->page()->runJavaScript(
            mailFillScript(field, s.user.trimmed(), s.password.trimmed()), QWebEngineScript::ApplicationWorld,
            [self, url](const QVariant& outcome) {
              if (!self) return;
              TFEmail* w = self;
              w->filling_ = false;
              const QString how = outcome.toString();
              const bool sent = how == QLatin1String("clicked") || how == QLatin1String("submitted");
              if (sent) w->WebMailLoginPending = false;
              emit w->pageHandled(url, sent, sent ? how : (how.isEmpty() ? QStringLiteral("failed") : QStringLiteral("nothing to send")));
            });
      });
}

}  // namespace mirelo::client
