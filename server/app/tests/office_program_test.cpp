// mirelo-server with real clients: messages for offline users stored and delivered at the next
// login, the undeliverable path with its liveness check, system messages, board entries and work
// items through the wire, on SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <csignal>

#include <cmath>
#include <map>
#include <thread>

#include "protocol/des_str.h"
#include "protocol/text.h"
#include "server/core/db.h"
#include "server/testing/server_process.h"
#include "tools/wireclient/wire_client.h"

using namespace mirelo;
using namespace mirelo::server;
using mirelo::testing::Message;
using mirelo::testing::WireClient;
using namespace std::chrono_literals;

namespace {

constexpr int kSilenceMs = 1500;
constexpr const char* kMsgKey = "site-key";

// Seeded organisation: departments 1 (top), 2 and 3 below it; user k (ID k) in department
// (k-1)%3+1; user1 has level 3 and may send system messages to everybody and post on the board.
class OfficeProgram : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    test::ProgramOptions opt;
    opt.serverInfo = "Pacing=0\r\nSilenceLimit=" + std::to_string(kSilenceMs) + "\r\nMsgKey=" + kMsgKey + "\r\n";
    server_ = test::ServerProgram::create(test::serverBinary(MIRELO_SERVER_BIN), GetParam(), opt, "mirelo_office_");
    if (!server_) MIRELO_MISSING(GetParam() << " is not available (see scripts/services.sh)");
    port_ = server_->port();
    server_->start();
  }

  // A logged-in client; what arrived after the directory is kept for next().
  std::unique_ptr<WireClient> login(int k) {
    auto c = std::make_unique<WireClient>();
    EXPECT_TRUE(c->connect("127.0.0.1", port_));
    auto out = c->login("user" + std::to_string(k), "pass", 60s);
    EXPECT_TRUE(out.result.Success) << out.result.Message;
    EXPECT_TRUE(out.complete);
    // The login's pushes (board, stored messages, work) run after the directory; the connection
    // reads on only when they are queued, so a heartbeat's answer comes after them.
    auto& early = early_[c.get()];
    early = out.after;
    c->send(cmdHeartbeat, THeartbeat{-1});
    while (auto m = c->receive(10s)) {
      if (m->code == cmdHeartbeat) break;
      early.push_back(*m);
    }
    return c;
  }

  // The next message of `code` (those that came with the login first).
  std::optional<Message> next(WireClient& c, std::uint8_t code, std::chrono::milliseconds t = 10s) {
    auto& early = early_[&c];
    for (auto it = early.begin(); it != early.end(); ++it)
      if (it->code == code) {
        Message m = *it;
        early.erase(early.begin(), it + 1);
        return m;
      }
    early.clear();
    return c.receiveCode(code, t);
  }

  // Returns once the server has handled everything `c` sent before (a connection's messages are
  // handled in order, and a heartbeat is answered when its turn comes).
  void sync(WireClient& c) {
    early_[&c].clear();
    c.send(cmdHeartbeat, THeartbeat{-1});
    ASSERT_TRUE(c.receiveCode(cmdHeartbeat, 10s));
  }

  int count(const std::string& sql) {
    int n = 0;
    auto s = openSession(server_->db().target());
    *s << sql, soci::into(n);
    return n;
  }

  std::unique_ptr<test::ServerProgram> server_;
  unsigned short port_ = 0;
  std::map<WireClient*, std::vector<Message>> early_;
};

TChatMessage chat(std::int32_t from, std::int32_t to, const std::string& plainUtf8, std::int32_t stamp) {
  TChatMessage m;
  m.SenderID = from;
  m.ReceiverID = to;
  m.Text = DesEncryptString(utf8ToGbk(plainUtf8), ChatKey);
  m.TextLength = static_cast<std::int32_t>(m.Text.size());
  m.SendTime = nowDateTime();
  m.Stamp = stamp;
  m.FontName = "宋体";
  m.FontSize = 10;
  return m;
}

TEST_P(OfficeProgram, OfflineMessageIsAcknowledgedStoredAndDeliveredOnceAtTheNextLogin) {
  auto sender = login(1);
  auto m = chat(1, 2, "你好，这是一条离线消息：明天 9:00 开会。", 1234567);
  m.RoomCount = 3;
  m.Room[0] = 1;
  m.Room[1] = 2;
  m.Room[2] = 3;
  sender->send(cmdChatMessage, m);
  auto ack = next(*sender, cmdMessageStored);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->as<TMessageAck>(), (TMessageAck{1, 2, m.TextLength, 1234567}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM TMessage WHERE Receiver=2"), 1);
  {
    std::string stored;
    auto s = openSession(server_->db().target());
    *s << "SELECT Content FROM TMessage", soci::into(stored);
    EXPECT_EQ(stored, DesEncryptHex(m.Text, kMsgKey));  // under the site's [ServerInfo] MsgKey
  }

  auto receiver = login(2);
  auto got = next(*receiver, cmdChatMessage);
  ASSERT_TRUE(got);
  auto d = got->as<TChatMessage>();
  EXPECT_EQ(d.Stamp, 0);
  EXPECT_EQ(d.SenderID, 1);
  EXPECT_EQ(d.ReceiverID, 2);
  EXPECT_EQ(d.Text, m.Text);  // byte for byte
  EXPECT_EQ(gbkToUtf8(DesDecryptString(d.Text, ChatKey)), "你好，这是一条离线消息：明天 9:00 开会。");
  EXPECT_EQ(d.RoomCount, 3);
  EXPECT_EQ((std::vector<int>{d.Room[0], d.Room[1], d.Room[2]}), (std::vector<int>{3, 2, 1}));
  // The row goes once the message has been written to the receiver's socket.
  for (int i = 0; i < 100 && count("SELECT COUNT(*) FROM TMessage") > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count("SELECT COUNT(*) FROM TMessage"), 0);

  receiver.reset();
  auto again = login(2);
  EXPECT_FALSE(next(*again, cmdChatMessage, 500ms));
}

TEST_P(OfficeProgram, UndeliverableMessageWaitsForALiveReceiverAndWritesOffASilentOne) {
  auto watcher = login(3);
  auto sender = login(1);
  auto receiver = login(2);
  // Alive (just logged in): stored, not forwarded, nobody told.
  sender->send(cmdChatMessage, chat(1, 2, "first", kUndeliveredStamp));
  EXPECT_FALSE(next(*receiver, cmdChatMessage, 500ms));
  EXPECT_FALSE(next(*sender, cmdMessageStored, 100ms));
  EXPECT_EQ(count("SELECT COUNT(*) FROM TMessage WHERE Receiver=2"), 1);

  // Silent past the limit: written off, and everybody sees it.
  std::this_thread::sleep_for(std::chrono::milliseconds(kSilenceMs + 500));
  sender->send(cmdChatMessage, chat(1, 2, "second", kUndeliveredStamp));
  auto seen = [&](WireClient& c) {
    for (int i = 0; i < 20; ++i) {
      auto s = next(c, cmdUserState, 5s);
      if (!s) return false;
      auto st = s->as<TStateInfo>();
      if (st.UserID == 2 && st.StateText == "断开") return true;
    }
    return false;
  };
  EXPECT_TRUE(seen(*watcher));
  EXPECT_TRUE(seen(*sender));
  EXPECT_EQ(count("SELECT COUNT(*) FROM TMessage WHERE Receiver=2"), 2);

  // Both arrive at the next login, in the order they were stored.
  receiver.reset();
  auto back = login(2);
  auto a = next(*back, cmdChatMessage), b = next(*back, cmdChatMessage);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(DesDecryptString(a->as<TChatMessage>().Text, ChatKey), "first");
  EXPECT_EQ(DesDecryptString(b->as<TChatMessage>().Text, ChatKey), "second");
}

TEST_P(OfficeProgram, SystemMessagesArePushedAndDeletedByTheirReceiver) {
  auto boss = login(1);
  auto two = login(2);
  auto three = login(3);
  TSysMsg m;
  m.FromName = "someone else";
  m.Title = "会议通知";
  m.Content = "下午三点开会";
  m.SendDate = nowDateTime();
  m.Mode = 1;
  m.ToID = 2;
  boss->send(cmdSysMsgSend, m);
  auto direct = next(*two, cmdSysMsgItem);  // a single online receiver: at once
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->as<TSysMsg>().Title, "会议通知");
  EXPECT_EQ(direct->as<TSysMsg>().FromName, "User 1");

  m.Mode = 3;  // department 3
  m.ToID = 3;
  boss->send(cmdSysMsgSend, m);
  m.Mode = 0;  // everybody but the sender
  boss->send(cmdSysMsgSend, m);
  // Nobody without the permission: user2 has SendID 0.
  m.Mode = 1;
  m.ToID = 3;
  two->send(cmdSysMsgSend, m);
  EXPECT_FALSE(next(*three, cmdSysMsgItem, 500ms));
  EXPECT_EQ(count("SELECT COUNT(*) FROM TMsg WHERE toObj=3"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM TMsg WHERE toObj=1"), 0);

  // The 11th heartbeat pushes user3's messages; he deletes each as a client does.
  for (int i = 0; i < 11; ++i) three->send(cmdHeartbeat, THeartbeat{2});
  std::vector<TSysMsg> pushed;
  while (auto p = next(*three, cmdSysMsgItem, pushed.size() < 2 ? 10s : 500ms)) pushed.push_back(p->as<TSysMsg>());
  ASSERT_EQ(pushed.size(), 2u);
  for (const auto& p : pushed) {
    EXPECT_EQ(p.ToID, 3);
    EXPECT_EQ(p.Kind, 1);
    two->send(cmdSysMsgDelete, TSysMsgDelete{p.ID, 1});  // not his: refused
  }
  sync(*two);
  EXPECT_EQ(count("SELECT COUNT(*) FROM TMsg WHERE toObj=3"), 2);
  for (const auto& p : pushed) three->send(cmdSysMsgDelete, TSysMsgDelete{p.ID, 1});
  sync(*three);
  EXPECT_EQ(count("SELECT COUNT(*) FROM TMsg WHERE toObj=3"), 0);
  EXPECT_GT(count("SELECT COUNT(*) FROM TMsg"), 0);  // the others' rows stay
}

TEST_P(OfficeProgram, BoardEntriesDueSoonGoToEverybodyAndRecentOnesComeAtLogin) {
  auto author = login(1);
  auto reader = login(2);
  const TDateTime today = std::floor(nowDateTime());
  TBoardData b;
  b.Title = "下周例会";
  b.WhoName = "李四";
  b.Content = "地点：三楼会议室";
  b.HintDate = today + 7;
  author->send(cmdBoardSave, b);
  for (WireClient* c : {author.get(), reader.get()}) {
    auto s = next(*c, cmdBoardItem);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->as<TBoardInfo>().Title, "下周例会");
    EXPECT_EQ(s->as<TBoardInfo>().FromName, "user1");
  }
  b.Title = "两天前";
  b.HintDate = today - 2;
  author->send(cmdBoardSave, b);
  auto unexpected = next(*reader, cmdBoardItem, 500ms);
  EXPECT_FALSE(unexpected) << unexpected->as<TBoardInfo>().Title;
  b.Title = "无权发布";
  reader->send(cmdBoardSave, b);  // BoardID 0
  EXPECT_FALSE(next(*author, cmdBoardItem, 500ms));
  EXPECT_EQ(count("SELECT COUNT(*) FROM TBoard"), 2);

  auto late = login(3);
  auto s = next(*late, cmdBoardItem);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->as<TBoardInfo>().Title, "两天前");
  TBoardInfo get;
  get.ID = s->as<TBoardInfo>().ID;
  late->send(cmdBoardGet, get);
  auto full = next(*late, cmdBoardGet);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->as<TBoardData>().Content, "地点：三楼会议室");

  // Deleting: not somebody else's; the author's deletion reaches the others.
  TBoardData del;
  del.ID = get.ID;
  late->send(cmdBoardDelete, del);
  EXPECT_FALSE(next(*reader, cmdBoardDelete, 500ms));
  author->send(cmdBoardDelete, del);
  auto gone = next(*reader, cmdBoardDelete);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->as<TBoardData>().ID, get.ID);
  EXPECT_EQ(count("SELECT COUNT(*) FROM TBoard"), 1);
}

TEST_P(OfficeProgram, WorkItemsRoundTripAndTheOwnerGetsRecentOnesAtLogin) {
  auto owner = login(2);
  auto colleague = login(5);  // department 2 as well
  auto stranger = login(3);
  TWorkData w;
  w.Title = "D-20240313";
  w.Content = "整理 100% 的报表";
  w.WorkDate = std::floor(nowDateTime());
  w.TypeID = 2;
  w.UserID = 3;  // ignored: the item is the requester's
  owner->send(cmdWorkSave, w);
  auto saved = next(*owner, cmdWorkSave);
  ASSERT_TRUE(saved);
  auto info = saved->as<TWorkInfo>();
  EXPECT_EQ(info.UserID, 2);
  EXPECT_EQ(info.UserName, "user2");
  EXPECT_EQ(info.DeptID, 2);

  TWorkData ask;
  ask.WorkID = info.WorkID;
  colleague->send(cmdWorkGet, ask);
  auto item = next(*colleague, cmdWorkGet);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->as<TWorkData>().Content, "整理 100% 的报表");
  stranger->send(cmdWorkGet, ask);  // another department: not his to see
  EXPECT_FALSE(next(*stranger, cmdWorkGet, 500ms));

  TWorkData q;
  q.WorkDate = -1;
  q.Content = "100%";
  q.ContentLength = 4;
  colleague->send(cmdWorkQuery, q);
  auto row = next(*colleague, cmdWorkQuery);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->as<TWorkRow>().Count, 1);
  EXPECT_EQ(row->as<TWorkRow>().Work.WorkID, info.WorkID);

  // At the next login the owner gets his recent items.
  owner.reset();
  owner = login(2);
  auto pushed = next(*owner, cmdWorkSave);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->as<TWorkInfo>().WorkID, info.WorkID);

  stranger->send(cmdWorkDelete, ask);
  EXPECT_FALSE(next(*stranger, cmdWorkDelete, 500ms));
  owner->send(cmdWorkDelete, ask);
  ASSERT_TRUE(next(*owner, cmdWorkDelete));
  EXPECT_EQ(count("SELECT COUNT(*) FROM TWork"), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, OfficeProgram, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
