// The web-mail window in the real browser (Qt WebEngine, offscreen) against login pages served on
// loopback by a tiny HTTP server of the test: the form is filled through the page's DOM and sent,
// and a page on another host (even one whose address carries the web-mail address) is left alone.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <functional>
#include <map>

#include "client/core/settings_store.h"
#include "client/office/mail_check.h"
#include "client/office/ui/mail_web_window.h"
#include "client/testing/real_server.h"

using namespace mirelo::client;

namespace {

// Answers GET requests from a table of paths; remembers every request it saw.
class TinyHttp : public QObject {
 public:
  struct Reply {
    int status = 200;
    QByteArray location;
    QByteArray body;
  };
  std::map<QString, std::function<Reply()>> routes;
  QList<QUrl> seen;  // path and query of each request

  explicit TinyHttp(const QHostAddress& address) {
    server_.listen(address, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] { onRead(s); });
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  bool listening() const { return server_.isListening(); }
  QString base() const {
    return QStringLiteral("http://%1:%2").arg(server_.serverAddress().toString()).arg(server_.serverPort());
  }
  bool saw(const QString& path) const {
    for (const QUrl& u : seen)
      if (u.path() == path) return true;
    return false;
  }
  QUrlQuery queryOf(const QString& path) const {
    for (const QUrl& u : seen)
      if (u.path() == path) return QUrlQuery(u);
    return {};
  }

 private:
  void onRead(QTcpSocket* s) {
    QByteArray& buf = pending_[s];
    buf += s->readAll();
    if (!buf.contains("\r\n\r\n")) return;
    const QList<QByteArray> first = buf.left(buf.indexOf("\r\n")).split(' ');
    pending_.erase(s);
    const QUrl target(QString::fromLatin1(first.value(1)));
    seen << target;
    Reply r{404, {}, "<html><body>not here</body></html>"};
    if (auto it = routes.find(target.path()); it != routes.end()) r = it->second();
    QByteArray out = "HTTP/1.1 " + QByteArray::number(r.status) + (r.status == 302 ? " Found" : " OK") + "\r\n";
    if (!r.location.isEmpty()) out += "Location: " + r.location + "\r\n";
    out += "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n";
    out += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n\r\n" + r.body;
    s->write(out);
    s->disconnectFromHost();
  }
  QTcpServer server_;
  std::map<QTcpSocket*, QByteArray> pending_;
};

TinyHttp::Reply page(const char* body) { return {200, {}, QByteArray("<html><head><title>login</title></head><body>") + body + "</body></html>"}; }

const char* kLoginPage =
    "<form action=\"/submit\" method=\"get\"><table>"
    "<tr><td>用户名&nbsp;</td><td><input type=\"text\" name=\"uid\" size=\"20\"></td></tr>"
    "<tr><td>备注</td><td><input type=\"text\" name=\"note\" value=\"keep\"></td></tr>"
    "<tr><td>密码</td><td><input type=\"password\" name=\"pw\" value=\"old\"></td></tr>"
    "</table><input type=\"submit\" value=\"登录\"></form>";
const char* kNamedPage =
    "<form action=\"/submit\" method=\"get\">"
    "<p>用户名</p><input type=\"text\" name=\"other\">"
    "<input type=\"text\" id=\"acct\" name=\"acct\" value=\"prefilled\">"
    "<input type=\"password\" name=\"pw\"><input type=\"submit\" value=\"go\"></form>";
const char* kNoButtonPage =
    "<form action=\"/submit\" method=\"get\"><p>帐号</p><input type=\"text\" name=\"uid\">"
    "<input type=\"password\" name=\"pw\"><input type=\"text\" name=\"submit\" value=\"shadow\"></form>";

const QString kUser = QStringLiteral("alice");
const QString kPassword = QStringLiteral("S3cret&x=1");

struct WebFixture {
  QTemporaryDir dir;
  std::unique_ptr<SettingsStore> store = SettingsStore::open(dir.filePath("settings.ini"));
  MailCheck mail{*store, false};
  TinyHttp home{QHostAddress(QStringLiteral("127.0.0.1"))};
  TinyHttp elsewhere{QHostAddress(QStringLiteral("127.0.0.2"))};

  WebFixture() {
    home.routes["/submit"] = [] { return page("<p>welcome</p>"); };
    elsewhere.routes["/submit"] = [] { return page("<p>welcome</p>"); };
    mail.loadUserSettings("zhang");
  }
  // The web-mail address is `path` on the home server.
  QPointer<TFEmail> open(const QString& path, const QString& fieldNames = {}) {
    if (!fieldNames.isEmpty()) store->write("zhang/Init", "FName", fieldNames);
    mail.applyForm({"127.0.0.1", "110", " " + kUser + " ", kPassword, home.base() + path, "60"});
    QPointer<TFEmail> w = new TFEmail(mail);
    QObject::connect(w, &TFEmail::pageHandled, w, [this](const QUrl& url, bool filled, const QString& how) {
      handled.push_back({url, filled, how});
    });
    // Connected after the window's own handler: a load seen here has been judged by the window.
    QObject::connect(w->Browser, &QWebEngineView::loadFinished, w, [this, w] { loaded.push_back(w->Browser->url()); });
    w->show();
    return w;
  }
  struct Handled { QUrl url; bool filled; QString how; };
  std::vector<Handled> handled;
  std::vector<QUrl> loaded;
};

QString domValue(QWebEnginePage* page, const QString& name) {
  QString value = QStringLiteral("<none>");
  bool done = false;
  page->runJavaScript(QStringLiteral("(function(){var e=document.getElementsByName('%1')[0];return e?e.value:'<missing>';})()").arg(name),
                      [&](const QVariant& v) { value = v.toString(); done = true; });
  if (!QTest::qWaitFor([&] { return done; }, 20000)) ADD_FAILURE() << "the page did not answer for " << name.toStdString();
  return value;
}

}  // namespace

// The login page is filled through its DOM and sent: the named field and empty text fields get
// the user name, a text field holding a value keeps it, password fields are always overwritten.
TEST(MailWeb, FillsAndSendsTheLoginForm) {
  struct Case { const char* name; const char* body; const char* fieldNames; std::map<QString, QString> sent; const char* how; };
  const Case cases[] = {
      {"by label text", kLoginPage, "", {{"uid", kUser}, {"note", "keep"}, {"pw", kPassword}}, "clicked"},
      {"@ names the field", kNamedPage, "@acct", {{"other", kUser}, {"acct", kUser}, {"pw", kPassword}}, "clicked"},
      {"no submit button", kNoButtonPage, "", {{"uid", kUser}, {"pw", kPassword}, {"submit", "shadow"}}, "submitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebFixture f;
    ASSERT_TRUE(f.home.listening());
    const QByteArray body = c.body;
    f.home.routes["/login"] = [body] { return page(body.constData()); };
    QPointer<TFEmail> w = f.open("/login", QString::fromUtf8(c.fieldNames));
    EXPECT_EQ(w->windowTitle(), "pop3 电子邮件查看");
    EXPECT_EQ(w->EDFName->text(), QString::fromUtf8(*c.fieldNames ? c.fieldNames : "用户名,邮箱名,帐号"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.home.saw("/submit"); }, 60000)) << "the form was not sent";
    const QUrlQuery q = f.home.queryOf("/submit");
    for (const auto& [field, value] : c.sent)
      EXPECT_EQ(q.queryItemValue(field, QUrl::FullyDecoded), value) << field.toStdString();
    ASSERT_FALSE(f.handled.empty());
    EXPECT_TRUE(f.handled.front().filled);
    EXPECT_EQ(f.handled.front().how, c.how);
    EXPECT_FALSE(w->WebMailLoginPending);
    // Logged in once: the page after the login, once loaded, is not filled again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.loaded.empty() && f.loaded.back().path() == "/submit"; }, 60000))
        << "the page after the login did not load";
    EXPECT_EQ(f.handled.size(), 1u);
    w->EDFName->setText(" 邮箱名 ");
    w->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.isNull(); }, 5000));
    EXPECT_EQ(f.store->read("zhang/Init", "FName"), "邮箱名");
  }
}

// The web-mail address leads to a page on another host whose address carries the web-mail
// address in its query: nothing there is filled or sent.
TEST(MailWeb, PageOnAnotherHostIsLeftAlone) {
  WebFixture f;
  if (!f.elsewhere.listening()) MIRELO_MISSING("127.0.0.2 is not usable here");
  f.elsewhere.routes["/login"] = [] { return page(kLoginPage); };
  const QString target = f.elsewhere.base() + "/login?next=" + f.home.base() + "/login";
  f.home.routes["/login"] = [target] { return TinyHttp::Reply{302, target.toUtf8(), {}}; };
  QPointer<TFEmail> w = f.open("/login");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !f.handled.empty(); }, 60000));
  EXPECT_EQ(f.handled.front().url.host(), "127.0.0.2");
  EXPECT_FALSE(f.handled.front().filled);
  EXPECT_EQ(f.handled.front().how, "other host");
  EXPECT_TRUE(f.elsewhere.saw("/login"));
  // The fields as the page holds them: a fill would have written them before any sending.
  EXPECT_EQ(domValue(w->Browser->page(), "uid"), "");
  EXPECT_EQ(domValue(w->Browser->page(), "pw"), "old");
  EXPECT_FALSE(f.elsewhere.saw("/submit"));
  EXPECT_FALSE(f.home.saw("/submit"));
  EXPECT_TRUE(w->WebMailLoginPending);
  w->close();
  EXPECT_TRUE(QTest::qWaitFor([&] { return w.isNull(); }, 5000));
}
