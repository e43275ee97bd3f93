// The ways an account's state changes, side by side: what each keeps of the session before it and
// what the others are shown. The hub tests follow the same changes over the wire.
#include <gtest/gtest.h>

#include "server/sessions/hub.h"
#include "server/sessions/online_table.h"

using namespace mirelo;
using namespace mirelo::server;

namespace {

class AccountChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    OrgSnapshot org;
    Account acc;
    acc.userId = 7;
    acc.userCode = "user7";
    acc.userName = "Seven";
    org.accounts.push_back(acc);
    table = OnlineTable::build(std::make_shared<const OrgSnapshot>(std::move(org)));
    a = table->byUserId(7);
    login.StateText = "忙碌";
    login.LocalIP = "192.168.1.7";
    login.LocalPort = 4001;
    login.MachineId = "M7";
    login.HasAudioDevice = true;
    login.HasVideoDevice = true;
  }

  // Logged in here (its guard over), seen at 10.0.0.7:5000.
  void attach() {
    a->attachLocal(conn, "10.0.0.7", 5000, login, 100);
    a->loginDone(200);
  }

  std::shared_ptr<OnlineTable> table;
  std::shared_ptr<OnlineAccount> a;
  std::shared_ptr<Connection> conn;  // a session's connection; none is needed to follow the fields
  TLoginInfo login;
};

TEST_F(AccountChanges, ALoginAndAnotherNodesWordFillTheSameFields) {
  std::lock_guard lock(a->m);
  auto shown = a->attachLocal(conn, "10.0.0.7", 5000, login, 100);
  EXPECT_EQ(shown.stateText, "忙碌");
  EXPECT_TRUE(shown.audio && shown.video);
  EXPECT_TRUE(a->guarded(150, std::chrono::milliseconds(60000)));  // until the login sequence is out
  EXPECT_EQ(a->localIP, "192.168.1.7");
  EXPECT_EQ(a->peerIP, "10.0.0.7");
  EXPECT_EQ(a->machineId, "M7");

  ClusterPresence p;
  p.userId = 7;
  p.stateText = "离开";
  p.userName = "Seven Elsewhere";
  p.localIP = "192.168.2.7";
  p.localPort = 4002;
  p.peerIP = "10.0.1.7";
  p.peerPort = 5001;
  p.machineId = "N7";
  p.audio = true;
  shown = a->attachRemote("node-b", p, 300);
  EXPECT_EQ(shown.stateText, "离开");
  EXPECT_TRUE(shown.audio);
  EXPECT_FALSE(shown.video);
  EXPECT_EQ(a->heldBy, "node-b");
  EXPECT_FALSE(a->guarded(301, std::chrono::milliseconds(60000)));
  EXPECT_EQ(a->userName, "Seven Elsewhere");
  EXPECT_EQ(a->localIP, "192.168.2.7");
  EXPECT_EQ(a->peerPort, 5001);
  EXPECT_EQ(a->machineId, "N7");
}

// Written off, an account keeps what its session told, so that a heartbeat on the same connection
// shows it as it was; logged out, nothing is kept; taken over, the offline notice still shows the
// devices of the session that lost it.
TEST_F(AccountChanges, EachWayOfGoingOfflineKeepsWhatItShould) {
  std::lock_guard lock(a->m);
  struct Case {
    const char* name;
    std::function<OnlineAccount::Presence()> change;
    bool devicesShown, localKept, devicesKept, guarded;
    const char* heldBy;
  };
  const Case cases[] = {
      {"written off", [&] { return a->writeOff(); }, false, true, true, false, ""},
      {"logged out", [&] { return a->logOut(); }, false, false, false, false, ""},
      {"taken over here", [&] { return a->takenOver({}, 500); }, true, false, true, true, ""},
      {"taken over by another node", [&] { return a->takenOver("node-b", 500); }, true, false, true, false, "node-b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    attach();
    const auto shown = c.change();
    EXPECT_TRUE(a->offline());
    EXPECT_EQ(shown.stateText, kOfflineText);
    EXPECT_EQ(shown.audio, c.devicesShown);
    EXPECT_EQ(shown.video, c.devicesShown);
    EXPECT_TRUE(a->conn.expired());
    EXPECT_TRUE(a->peerIP.empty());
    EXPECT_EQ(a->peerPort, 0);
    EXPECT_EQ(a->localIP, c.localKept ? "192.168.1.7" : "");
    EXPECT_EQ(a->audio, c.devicesKept);
    EXPECT_EQ(a->guarded(501, std::chrono::milliseconds(60000)), c.guarded);
    EXPECT_EQ(a->heldBy, c.heldBy);
  }

  // Back on its connection after a write-off: online, with the devices it had.
  attach();
  a->writeOff();
  const auto back = a->reattachLocal(conn, "10.0.0.7", 5000);
  EXPECT_EQ(back.stateText, kOnlineText);
  EXPECT_TRUE(back.audio && back.video);
  EXPECT_EQ(a->localIP, "192.168.1.7");
}

}  // namespace
