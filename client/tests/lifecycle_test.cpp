// The whole client (main window, controller, conversations, peer side) offscreen against the real
// mirelo-server: what a logout, a lost connection and the next login on the same client do to the
// state of the login that ended. Colleagues are lighter clients (session, directory, peer side).
#include <gtest/gtest.h>

#include <QDir>
#include <QLineEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include "client/app/login_panel.h"
#include "client/app/logic/controller.h"
#include "client/app/main_window.h"
#include "client/chat/conversations.h"
#include "client/chat/rendering.h"
#include "client/chat/ui/chat_windows.h"
#include "client/chat/ui/chating_form.h"
#include "client/contacts/directory.h"
#include "client/office/office_services.h"
#include "client/peer/peer_sessions.h"
#include "client/peer/tests/real_server.h"

using namespace mirelo;
using namespace mirelo::client;
using mirelo::test::PeerClient;
using mirelo::test::RealServer;

namespace {

class Lifecycle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new RealServer;
    client::testing::ServerOptions o;
    o.users = 8;
    o.quiet = true;
    QString why;
    launched_ = server_->launch(o, why);
    why_ = why;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A server that cannot start is a failure here, never a skip.
    ASSERT_TRUE(launched_) << why_.toStdString();
    qputenv("XDG_CONFIG_HOME", dir.filePath("config").toUtf8());
    QSettings s(dir.filePath("settings.ini"), QSettings::IniFormat);
    s.setValue("Login/HostName", "127.0.0.1");
    s.setValue("Login/ServerPort", QString::number(server_->port()));
    s.setValue("Login/DontAutoConnect", "1");
  }
  void TearDown() override { w.reset(); }

  void start() {
    w = std::make_unique<TFMain>(ClientOptions{dir.path(), dir.filePath("settings.ini"), false});
    w->notify = [this](const QString& caption, const QString& text) { notices << caption + "/" + text; };
    w->ActiveFormCreate();
  }
  [[nodiscard]] bool loginAs(const QString& user) {
    w->loginPanel()->EDUserName->setText(user);
    w->loginPanel()->EDPassword->setText("pass");
    w->LoginClick();
    return QTest::qWaitFor([&] { return w->session().loggedIn(); }, 10000);
  }
  ClientController& c() { return w->controller(); }
  std::int32_t idOf(const std::string& code) {
    for (const auto& a : c().directory().accounts())
      if (a.UserCode == code) return a.UserID;
    return 0;
  }
  // Types `text` into the conversation with `userId` and sends it.
  TChatingForm* say(std::int32_t userId, const QString& text) {
    c().OpenContactConversation(userId);
    TChatingForm* f = w->chatWindows().FindOrCreateChatWindow(RecipientSet{c().me()->UserID, userId}, false);
    if (!f) return nullptr;
    f->MsgInput->setPlainText(text);
    f->SendInput();
    return f;
  }

  static inline RealServer* server_ = nullptr;
  static inline bool launched_ = false;
  static inline QString why_;
  QTemporaryDir dir;
  std::unique_ptr<TFMain> w;
  QStringList notices;
};

// Texts of the records that came from `sender`, in arrival order.
QStringList textsFrom(const PeerClient& p, std::int32_t sender) {
  QStringList out;
  for (const auto* list : {&p.received, &p.stored})
    for (const TChatMessage& m : *list)
      if (m.SenderID == sender) out << chatMessageText(m);
  return out;
}

}  // namespace

// 注销 with a conversation open and a message typed a moment before: the window closes, the message
// reaches its receiver once (at his next login, from the server's store), and the next account
// logging in on this client sees nothing of the first one's and sends nothing in its name.
TEST_F(Lifecycle, LogoutEndsTheLoginAndTheNextAccountSeesNothingOfIt) {
  PeerClient partner("127.0.0.1", server_->port(), "user3");
  ASSERT_TRUE(partner.login());
  start();
  ASSERT_TRUE(loginAs("user1"));
  const std::int32_t me = c().me()->UserID, other = idOf("user3");
  ASSERT_NE(other, 0);

  // One message goes out and is acknowledged as usual.
  ASSERT_NE(say(other, QStringLiteral("早上好")), nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return textsFrom(partner, me).contains(QStringLiteral("早上好")); }, 10000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return c().peers().pendingCount() == 0; }, 10000));

  // The next is typed and the user logs out at once: it has not left the send queue yet.
  ASSERT_NE(say(other, QStringLiteral("我先下线了")), nullptr);
  w->session().MDisconnectClick();
  EXPECT_TRUE(w->chatWindows().windows().empty());
  EXPECT_EQ(c().peers().pendingCount(), 0u);
  EXPECT_TRUE(c().office().receivedNotices().empty());
  EXPECT_TRUE(c().conversations().all().empty());

  // Another account on the same client: none of user1's windows, nothing sent in its name.
  ASSERT_TRUE(loginAs("user2"));
  const std::int32_t second = c().me()->UserID;
  EXPECT_TRUE(w->chatWindows().windows().empty());
  EXPECT_EQ(c().peers().pendingCount(), 0u);
  EXPECT_FALSE(QTest::qWaitFor([&] { return textsFrom(partner, second).size() > 0; }, 1500));

  // The receiver finds the message at his next login, once.
  partner.session->MDisconnectClick();
  partner.received.clear();
  partner.stored.clear();
  ASSERT_TRUE(partner.login());
  ASSERT_TRUE(QTest::qWaitFor([&] { return textsFrom(partner, me).contains(QStringLiteral("我先下线了")); }, 10000));
  QTest::qWait(500);
  EXPECT_EQ(textsFrom(partner, me), QStringList{QStringLiteral("我先下线了")});
}
