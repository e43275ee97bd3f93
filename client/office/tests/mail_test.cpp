// The mail check: STAT answers, endpoints, the per-user settings and the dialog's checks, the
// page-filling rules, and the poller against a real dovecot on loopback (plain and TLS): labels,
// the new-mail count, a wrong password, the default interval, and a check cut short.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "client/core/settings_store.h"
#include "client/office/mail_check.h"
#include "client/office/mail_fill.h"
#include "client/office/pop3_stat.h"
#include "client/office/ui/pop3_server_form.h"
#include "client/testing/real_server.h"
#include "protocol/des_str.h"

using namespace mirelo::client;

namespace {

const QString kLogin = QStringLiteral("zhang");
const QString kKey = QStringLiteral("zhang/Init");

struct TempStore {
  QTemporaryDir dir;
  std::unique_ptr<SettingsStore> store = SettingsStore::open(dir.filePath("settings.ini"));
};

// ---- the dovecot of scripts/pop3.sh ----

struct Pop3Env {
  int port = 0, tlsPort = 0;
  QString password, home, ca;
};

std::optional<Pop3Env> pop3Env() {
  const QString port = qEnvironmentVariable("MIRELO_TEST_POP3_PORT");
  if (port.isEmpty()) return std::nullopt;
  Pop3Env e;
  e.port = port.toInt();
  e.tlsPort = qEnvironmentVariable("MIRELO_TEST_POP3S_PORT").toInt();
  e.password = qEnvironmentVariable("MIRELO_TEST_POP3_PASSWORD");
  e.home = qEnvironmentVariable("MIRELO_TEST_POP3_HOME");
  e.ca = qEnvironmentVariable("MIRELO_TEST_POP3_CA");
  return e;
}

#define NEED_POP3(env)                                                                         \
  const auto env##Opt = pop3Env();                                                             \
  if (!env##Opt) MIRELO_MISSING("no POP3 server: run scripts/pop3.sh start DIR and source DIR/env");        \
  const Pop3Env& env = *env##Opt

// Puts `count` new messages into the maildir of `user` (after emptying it when `fresh`).
void deliver(const Pop3Env& env, const QString& user, int count, bool fresh) {
  const QString maildir = env.home + "/" + user + "/Maildir/";
  if (fresh) {
    for (const char* sub : {"new", "cur"}) {
      QDir d(maildir + sub);
      for (const QString& f : d.entryList(QDir::Files)) d.remove(f);
    }
  }
  static std::atomic<int> serial{0};
  for (int i = 0; i < count; ++i) {
    const QString name = QStringLiteral("%1.M%2P%3.mirelo-test").arg(QDateTime::currentSecsSinceEpoch()).arg(++serial).arg(::getpid());
    // Written in tmp/ and moved into new/, so a check never sees half a message.
    QFile f(maildir + "tmp/" + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("From: test@example.org\r\nSubject: mail " + QByteArray::number(serial) + "\r\n\r\nbody\r\n");
    f.close();
    if (::getuid() == 0) {
      ASSERT_EQ(::chown(QFile::encodeName(f.fileName()).constData(), 65534, 65534), 0);
    }
    ASSERT_TRUE(QFile::rename(f.fileName(), maildir + "new/" + name));
  }
}

Pop3FormFields formFor(const QString& server, int port, const QString& user, const QString& password,
                       const QString& interval = "60") {
  return {server, QString::number(port), user, password, "http://127.0.0.1/mail", interval};
}

// Collects the poller's finished checks.
struct Checks {
  explicit Checks(MailCheck& m) {
    QObject::connect(&m, &MailCheck::checked, &m, [this, &m](bool ok, int count) {
      results.push_back({ok, count, m.labelText()});
    });
  }
  struct One { bool ok; int count; QString label; };
  std::vector<One> results;
  bool waitFor(size_t n, int ms = 30000) { return QTest::qWaitFor([&] { return results.size() >= n; }, ms); }
};

}  // namespace

// ---- pure rules ----

TEST(MailStat, StatReplyLines) {
  struct Case { const char* line; std::optional<int> count; };
  const Case cases[] = {
      {"+OK 3 1234", 3}, {"+OK 0 0", 0}, {"+OK", 0}, {"+OK ", 0}, {"+OK\t17 9", 17},
      {"-ERR no", std::nullopt}, {"+OK three 12", std::nullopt}, {"+OK -1 0", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseStatReply(c.line), c.count) << c.line;
}

TEST(MailStat, Endpoints) {
  struct Case { const char* host; int port; const char* url; bool tls; };
  const Case cases[] = {
      {"mail.example.org", 110, "pop3://mail.example.org:110/", false},
      {"mail.example.org", 995, "pop3s://mail.example.org:995/", true},
      {"pop3s://mail.example.org", 41995, "pop3s://mail.example.org:41995/", true},
      {"POP3://mail.example.org/", 2110, "pop3://mail.example.org:2110/", false},
      {"::1", 110, "pop3://[::1]:110/", false},
  };
  for (const Case& c : cases) {
    Pop3Account a;
    a.host = c.host;
    a.port = c.port;
    const Pop3Endpoint e = pop3Endpoint(a);
    EXPECT_EQ(e.url, c.url) << c.host;
    EXPECT_EQ(e.tls, c.tls) << c.host;
  }
}

TEST(MailSettings, ValuesFromTheRegistry) {
  struct Case { const char* popTime; const char* port; int interval; int portRead; bool portError; };
  const Case cases[] = {
      {"", "110", 60, 110, false},   {"0", "110", 60, 110, false}, {"abc", "995", 60, 995, false},
      {"120", "2110", 120, 2110, false}, {" 30 ", "x1", 30, 110, true},
  };
  for (const Case& c : cases) {
    TempStore t;
    t.store->write(kKey, "POP3Server", "mail.example.org");
    t.store->write(kKey, "POP3Port", c.port);
    t.store->write(kKey, "POP3User", "zhang");
    t.store->write(kKey, "POP3Pass", QString::fromStdString(mirelo::DesEncryptHex("pw 1", mirelo::ChatKey)));
    t.store->write(kKey, "http", "mail.example.org/login");
    t.store->write(kKey, "PopTime", c.popTime);
    MailSettings s;
    const MailSettingsRead r = readMailSettings(*t.store, kLogin, s);
    EXPECT_TRUE(r.configured);
    EXPECT_EQ(s.interval, c.interval) << c.popTime;
    EXPECT_EQ(s.port, c.portRead) << c.port;
    EXPECT_EQ(!r.error.isEmpty(), c.portError) << c.port;
    EXPECT_EQ(s.password, "pw 1");
    EXPECT_EQ(s.webMailAddress, "mail.example.org/login");
  }
}

TEST(MailSettings, FormRefusalsInOrder) {
  struct Case { Pop3FormFields f; const char* refusal; };
  const Case cases[] = {
      {{" ", "", "", "", "", ""}, "请输入POP3 邮件服务器地址！"},
      {{"mail", " ", "", "", "", ""}, "请输入POP3 邮件服务器端口号！"},
      {{"mail", "11o", "", "", "", ""}, "POP3 邮件服务器端口必须为数字！"},
      {{"mail", "110", " ", "pw", "", ""}, "请输入POP3 邮件服务器帐号！"},
      {{"mail", "110", "u", "  ", "", ""}, "请输入POP3 邮件服务器密码！"},
      {{"mail", " 110 ", "u", "pw", "", "60"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(checkPop3Form(c.f), QString::fromUtf8(c.refusal)) << c.refusal;
}

TEST(MailSettings, DialogRefusesThenStoresAndApplies) {
  TempStore t;
  MailCheck mail(*t.store, false);
  mail.loadUserSettings(kLogin);
  TPop3ServerForm form(mail);
  EXPECT_EQ(form.windowTitle(), "POP3 邮件检测设置");
  EXPECT_TRUE(form.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(form.SEPort->text(), "110");
  EXPECT_EQ(form.SEInterval->text(), "60");
  QStringList refusals;
  form.refuse = [&](const QString& text) { refusals << text; };
  form.show();

  form.EDServer->setText("  ");
  form.BtnOk->click();
  EXPECT_EQ(refusals, QStringList{"请输入POP3 邮件服务器地址！"});
  EXPECT_TRUE(form.isVisible());
  EXPECT_FALSE(t.store->contains(kKey, "POP3Server"));

  form.EDServer->setText(" mail.example.org ");
  form.SEPort->setValue(995);
  form.EDUser->setText(" zhang ");
  form.EDPassword->setText(" s3cret ");
  form.EDAddress->setText(" mail.example.org/login ");
  form.SEInterval->setValue(90);
  form.BtnOk->click();
  EXPECT_EQ(form.result(), QDialog::Accepted);
  EXPECT_EQ(t.store->read(kKey, "POP3Server"), "mail.example.org");
  EXPECT_EQ(t.store->read(kKey, "POP3Port"), "995");
  EXPECT_EQ(t.store->read(kKey, "POP3User"), "zhang");
  EXPECT_EQ(t.store->read(kKey, "POP3Pass"), QString::fromStdString(mirelo::DesEncryptHex("s3cret", mirelo::ChatKey)));
  EXPECT_EQ(t.store->read(kKey, "http"), "mail.example.org/login");
  EXPECT_EQ(t.store->read(kKey, "PopTime"), "90");
  const MailSettings& s = mail.settings();
  EXPECT_EQ(s.host, "mail.example.org");
  EXPECT_EQ(s.port, 995);
  EXPECT_EQ(s.password, "s3cret");
  EXPECT_EQ(s.webMailAddress, " mail.example.org/login ");  // as typed
  EXPECT_EQ(s.interval, 90);

  // A new login reads the same back.
  MailCheck again(*t.store, false);
  again.loadUserSettings(kLogin);
  EXPECT_EQ(again.settings().password, "s3cret");
  EXPECT_EQ(again.settings().interval, 90);
}

TEST(MailSettings, NotSetUpAsksForSettings) {
  TempStore t;
  MailCheck mail(*t.store, false);
  QStringList labels;
  QObject::connect(&mail, &MailCheck::labelChanged, [&](const QString& l) { labels << l; });
  const MailSettingsRead r = mail.loadUserSettings(kLogin);
  EXPECT_FALSE(r.configured);
  mail.start();
  EXPECT_FALSE(mail.running());
  EXPECT_EQ(mail.labelText(), "点击设置您的邮箱");
  EXPECT_EQ(labels.last(), "点击设置您的邮箱");
  EXPECT_EQ(readMailFieldNames(*t.store, kLogin), "用户名,邮箱名,帐号");
}

TEST(MailFill, NamedField) {
  struct Case { const char* page; const char* names; std::optional<QString> field; };
  const Case cases[] = {
      // the entry's text, then the next name=; quoted values end at their quote
      {"<td>用户名</td><td><input type=\"text\" name=\"uid\" size=\"20\"></td>", "用户名,邮箱名,帐号", QString("uid")},
      {"<td>帐号</td><input name='acct'>", "用户名,邮箱名,帐号", QString("acct")},
      {"<td>帐号</td><input name=acct>", "用户名,邮箱名,帐号", QString("acct")},
      {"<td>帐号</td><input name=acct/>", "用户名,邮箱名,帐号", QString("acct")},
      // the first entry found in the page wins, in list order
      {"<b>邮箱名</b><input name=\"m\"><b>用户名</b><input name=\"u\">", "用户名,邮箱名", QString("u")},
      // "@" names the field whatever the page says, and ends the search
      {"<b>用户名</b><input name=\"u\">", "@login,用户名", QString("login")},
      {"<b>用户名</b><input name=\"u\">", "@,用户名", QString("")},
      // nothing to go by
      {"<b>用户名</b><input id=\"u\">", "用户名,邮箱名,帐号", std::nullopt},
      {"<p>欢迎</p>", "用户名,邮箱名,帐号", std::nullopt},
      {"<b>用户名</b><input name=\"\"><b>帐号</b><input name=\"a\">", "用户名,帐号", QString("a")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mailNamedField(mailSearchablePageText(QString::fromUtf8(c.page)), QString::fromUtf8(c.names)), c.field)
        << c.page << " / " << c.names;
  EXPECT_EQ(mailSearchablePageText("<p>a&nbsp;b c</p>"), "<p>abc</p>");
}

TEST(MailFill, OnlyTheWebMailHost) {
  struct Case { const char* page; const char* address; bool fill; };
  const Case cases[] = {
      {"http://mail.example.org/login", "http://mail.example.org/login", true},
      {"https://MAIL.example.org/webmail/?a=1", "mail.example.org/login", true},
      {"http://127.0.0.1:8080/login", "http://127.0.0.1:8080/login", true},
      {"http://127.0.0.2:8080/login?next=http://127.0.0.1:8080/login", "http://127.0.0.1:8080/login", false},
      {"http://evil.example.net/?http://mail.example.org/login", "http://mail.example.org/login", false},
      {"http://mail.example.org.evil.example.net/login", "http://mail.example.org/login", false},
      {"http://mail.example.org/login", "", false},
      {"about:blank", "http://mail.example.org/login", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isWebMailPage(QUrl(c.page), c.address), c.fill) << c.page << " / " << c.address;
}

// ---- the poller against dovecot ----

// 3 messages, then 5: the label shows each count and the notice announces 2 new ones; plain and TLS.
TEST(MailPop3, CountsLabelsAndNewMailNotice) {
  NEED_POP3(env);
  struct Case { const char* name; QString server; int port; const char* user; };
  const Case cases[] = {
      {"plain", "127.0.0.1", env.port, "mirelo1"},
      {"tls", "pop3s://127.0.0.1", env.tlsPort, "mirelo2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deliver(env, c.user, 3, true);
    TempStore t;
    t.store->write(kKey, "POP3CAFile", env.ca);
    MailCheck mail(*t.store, false);
    mail.loadUserSettings(kLogin);
    mail.setSecondLength(std::chrono::milliseconds(20));
    mail.applyForm(formFor(c.server, c.port, c.user, env.password, "5"));
    Checks checks(mail);
    mail.start();
    ASSERT_TRUE(checks.waitFor(1));
    EXPECT_TRUE(checks.results[0].ok);
    EXPECT_EQ(checks.results[0].label, "3 封电子邮件");
    EXPECT_EQ(mail.takeNewMail(), 0);  // nothing known before the first check

    deliver(env, c.user, 2, false);
    std::optional<int> announced;
    ASSERT_TRUE(QTest::qWaitFor([&] {
      if (mail.currentCount() == 5 && !announced) announced = mail.takeNewMail();
      return announced.has_value();
    }, 30000));
    EXPECT_EQ(*announced, 2);
    EXPECT_EQ(newMailPopupText(*announced), "您收到 2 封新邮件");
    EXPECT_EQ(mail.labelText(), "5 封电子邮件");
    EXPECT_EQ(mail.takeNewMail(), 0);  // taken as seen
    mail.stop();
    EXPECT_FALSE(mail.running());
  }
}

// A wrong password shows the failure and forgets the counts; correcting it restarts and counts at once.
TEST(MailPop3, WrongPasswordThenCorrected) {
  NEED_POP3(env);
  deliver(env, "mirelo3", 3, true);
  TempStore t;
  MailCheck mail(*t.store, false);
  mail.loadUserSettings(kLogin);
  mail.applyForm(formFor("127.0.0.1", env.port, "mirelo3", env.password + "x"));
  Checks checks(mail);
  mail.start();
  ASSERT_TRUE(checks.waitFor(1));
  EXPECT_FALSE(checks.results[0].ok);
  EXPECT_EQ(mail.labelText(), "未能连接至POP3服务器");
  EXPECT_EQ(mail.previousCount(), -1);
  EXPECT_EQ(mail.currentCount(), -1);

  mail.applyForm(formFor("127.0.0.1", env.port, "mirelo3", env.password));
  mail.restart();
  ASSERT_TRUE(checks.waitFor(2));
  EXPECT_TRUE(checks.results[1].ok);
  EXPECT_EQ(mail.labelText(), "3 封电子邮件");
  EXPECT_EQ(mail.takeNewMail(), 0);  // the first success after a failure announces nothing
}

// TLS checks the server's certificate: one nobody vouches for is a failed check.
TEST(MailPop3, UntrustedCertificateFails) {
  NEED_POP3(env);
  deliver(env, "mirelo4", 1, true);
  TempStore t;
  MailCheck mail(*t.store, false);
  mail.loadUserSettings(kLogin);
  mail.applyForm(formFor("pop3s://127.0.0.1", env.tlsPort, "mirelo4", env.password));
  Checks checks(mail);
  mail.start();
  ASSERT_TRUE(checks.waitFor(1));
  EXPECT_FALSE(checks.results[0].ok);
  EXPECT_EQ(mail.labelText(), "未能连接至POP3服务器");
}

// An empty "PopTime" means a check every 60 seconds; here a second lasts 20 ms, so 1.2 s.
TEST(MailPop3, DefaultIntervalIsSixtySeconds) {
  NEED_POP3(env);
  deliver(env, "mirelo5", 2, true);
  TempStore t;
  t.store->write(kKey, "POP3Server", "127.0.0.1");
  t.store->write(kKey, "POP3Port", QString::number(env.port));
  t.store->write(kKey, "POP3User", "mirelo5");
  t.store->write(kKey, "POP3Pass", QString::fromStdString(mirelo::DesEncryptHex(env.password.toStdString(), mirelo::ChatKey)));
  t.store->write(kKey, "PopTime", "");
  MailCheck mail(*t.store, false);
  mail.loadUserSettings(kLogin);
  EXPECT_EQ(mail.settings().interval, 60);
  mail.setSecondLength(std::chrono::milliseconds(20));
  Checks checks(mail);
  QElapsedTimer clock;
  clock.start();
  mail.start();
  ASSERT_TRUE(checks.waitFor(1));
  const qint64 first = clock.elapsed();
  ASSERT_TRUE(checks.waitFor(2));
  const qint64 gap = clock.elapsed() - first;
  EXPECT_TRUE(checks.results[1].ok);
  EXPECT_EQ(checks.results[1].label, "2 封电子邮件");
  // The wait cannot end early (only stop() wakes it), so the gap is at least the 60 "seconds".
  EXPECT_GE(gap, 60 * 20 - 50) << "second check after " << gap << " ms";
  std::printf("[ measure  ] second check %lld ms after the first (interval 60 x 20 ms)\n", static_cast<long long>(gap));
}

// A server that accepts and never greets holds the check for ever (no time-out is set); stop()
// ends it without the server's help, and the label never changes afterwards.
TEST(MailStop, CheckCutShortLeavesTheLabel) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);

  TempStore t;
  MailCheck mail(*t.store, false);
  mail.loadUserSettings(kLogin);
  mail.applyForm(formFor("127.0.0.1", ntohs(a.sin_port), "u", "p"));
  QStringList labels;
  QObject::connect(&mail, &MailCheck::labelChanged, [&](const QString& l) { labels << l; });
  mail.start();
  // Wait until the check is connected and waiting for the greeting.
  int peer = -1;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    timeval tv{0, 50000};
    fd_set s;
    FD_ZERO(&s);
    FD_SET(listener, &s);
    if (::select(listener + 1, &s, nullptr, nullptr, &tv) > 0) peer = ::accept(listener, nullptr, nullptr);
    return peer >= 0;
  }, 10000));
  ASSERT_TRUE(mail.running());
  // Should stop() wait for the check instead of cutting it short, only the server could end it:
  // after a generous minute this thread closes the connection and says so.
  std::mutex m;
  std::condition_variable cv;
  bool stopped = false, rescued = false;
  std::thread server([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return stopped; })) {
      rescued = true;
      ::shutdown(peer, SHUT_RDWR);
    }
  });
  mail.stop();
  {
    std::lock_guard lock(m);
    stopped = true;
  }
  cv.notify_one();
  server.join();
  EXPECT_FALSE(rescued) << "stop() waited until the server closed the connection";
  EXPECT_FALSE(mail.running());
  // The check's side of the connection is closed: its end of stream arrives.
  pollfd pf{peer, POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 10000), 1);
  char bytes[256];
  ssize_t n;
  while ((n = ::recv(peer, bytes, sizeof bytes, MSG_DONTWAIT)) > 0) {
  }
  EXPECT_EQ(n, 0);
  // A result the worker handed over before it ended is already queued: deliver it.
  QCoreApplication::processEvents();
  EXPECT_TRUE(labels.isEmpty()) << labels.join(" | ").toStdString();
  ::close(peer);
  ::close(listener);
}
