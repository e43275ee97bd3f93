// The office store against real databases: what each request writes and answers, the work
// query's conditions and visibility, and every refusal of a request the account may not make.
// SQLite always; PostgreSQL, MariaDB and PostgreSQL through ODBC when the test scripts started them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "protocol/des_str.h"
#include "protocol/framing.h"
#include "protocol/text.h"
#include "server/office/office.h"
#include "server/core/schema.h"
#include "server/org/loader.h"
#include "server/org/seed.h"
#include "server/testing/test_database.h"

using namespace mirelo;
using namespace mirelo::server;

namespace {

// What a service sent, as the hub would deliver it.
struct Sent {
  enum To { Reply, User, All } to;
  std::int32_t userId = 0;  // User: the receiver; All: the account skipped
  std::uint8_t code = 0;
  std::vector<std::uint8_t> payload;
  template <class R>
  R as() const {
    return decode<R>(payload);
  }
};

class RecordingOutput : public SessionOutput {
 public:
  std::set<std::int32_t> online;
  std::vector<Sent> sent;

  void reply(std::vector<std::uint8_t> m, int) override { add(Sent::Reply, 0, m); }
  // Written at once (the hub calls `done` once the socket took the message).
  void replyTracked(std::vector<std::uint8_t> m, int, std::function<void(bool)> done) override {
    add(Sent::Reply, 0, m);
    done(true);
  }
  void failed(const std::string& error) override { failures.push_back(error); }
  std::vector<std::string> failures;
  bool sendTo(std::int32_t userId, std::vector<std::uint8_t> m, int) override {
    if (!online.count(userId)) return false;
    add(Sent::User, userId, m);
    return true;
  }
  void broadcast(std::vector<std::uint8_t> m, int, std::int32_t skip) override { add(Sent::All, skip, m); }
  bool isOnline(std::int32_t userId) override { return online.count(userId) > 0; }
  std::optional<Requester> account(std::int32_t) override { return std::nullopt; }

  std::vector<Sent> take() { return std::exchange(sent, {}); }

 private:
  void add(Sent::To to, std::int32_t id, const std::vector<std::uint8_t>& m) {
    sent.push_back({to, id, m[0], std::vector<std::uint8_t>(m.begin() + 1, m.end())});
  }
};

// A fixed clock: 2024-03-13 14:30.
const TDateTime kNow = encodeDateTime({2024, 3, 13, 14, 30, 0, 0});

class OfficeStore : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    tdb_ = test::TestDatabase::make(GetParam());
    if (!tdb_) MIRELO_MISSING(GetParam() << " is not available (see scripts/services.sh)");
    db_ = std::make_unique<Database>(tdb_->target());
    db_->with([&](soci::session& s) {
      createTables(s, tdb_->target().kind);
      // Departments 1 (top), 2 and 3 below 1, 4 and 5 below 2; user k sits in (k-1)%5+1.
      seedDemo(s, DemoOptions{5, 12, "pass"});
      directory_.replace(loadOrganisation(s, tdb_->target().kind));
    });
    OfficeSettings settings;
    settings.now = [this] { return now_; };
    office_ = std::make_unique<OfficeServices>(*db_, directory_, settings);
  }

  Requester who(int k, int level = 1, int send = 0, int board = 0) const {
    Requester r;
    r.userId = k;
    r.deptId = (k - 1) % 5 + 1;
    r.levelId = level;
    r.sendId = send;
    r.boardId = board;
    r.userCode = "user" + std::to_string(k);
    r.userName = "User " + std::to_string(k);
    return r;
  }

  int count(const std::string& sql) {
    int n = 0;
    db_->with([&](soci::session& s) { s << sql, soci::into(n); });
    return n;
  }

  void request(const Requester& r, std::uint8_t code, const auto& record) {
    office_->request(r, code, encode(record), out_);
  }

  std::unique_ptr<test::TestDatabase> tdb_;
  std::unique_ptr<Database> db_;
  Organisation directory_;
  std::unique_ptr<OfficeServices> office_;
  RecordingOutput out_;
  TDateTime now_ = kNow;
};

TChatMessage chat(std::int32_t from, std::int32_t to, std::string body) {
  TChatMessage m;
  m.SenderID = from;
  m.ReceiverID = to;
  m.Text = std::move(body);
  m.TextLength = static_cast<std::int32_t>(m.Text.size());
  m.SendTime = encodeDateTime({2024, 3, 12, 9, 15, 30, 250});
  m.Stamp = 4711;
  m.FontName = "宋体";
  m.FontColor = 0x0000ff;
  m.FontSize = 12;
  m.Bold = true;
  m.StrikeOut = true;
  return m;
}

TEST_P(OfficeStore, StoredMessagesComeBackOnceWithStampZeroAndTheRoomReversed) {
  // A Chinese body enciphered as a client does, and a cipher text that happens to end in NUL
  // bytes (which the string cipher cannot take as it is).
  const std::string chinese = DesEncryptString(utf8ToGbk("你好，明天上午十点开会。"), ChatKey);
  std::string endsInNul = DesEncryptString("abcdefgh", ChatKey);
  endsInNul += std::string("\x01\x02\x03\x00\x00\x00\x00\x00", 8);
  auto a = chat(1, 2, chinese);
  a.RoomCount = 3;
  a.Room[0] = 1;
  a.Room[1] = 2;
  a.Room[2] = 3;
  auto b = chat(3, 2, endsInNul);
  office_->storeMessage(a);
  office_->storeMessage(b);
  office_->storeMessage(chat(1, 5, chinese));  // somebody else's

  // The body is stored enciphered once more, under the server's key, as lowercase hex.
  std::string content;
  db_->with([&](soci::session& s) { s << "SELECT Content FROM TMessage WHERE Sender=3", soci::into(content); });
  EXPECT_EQ(content, DesEncryptHex(endsInNul.substr(0, 11), "WUZLA"));

  out_.online = {2};
  office_->deliverStoredMessages(who(2), out_);
  auto sent = out_.take();
  ASSERT_EQ(sent.size(), 2u);
  auto first = sent[0].as<TChatMessage>(), second = sent[1].as<TChatMessage>();
  EXPECT_EQ(sent[0].code, cmdChatMessage);
  EXPECT_EQ(first.Text, chinese);
  EXPECT_EQ(DesDecryptString(first.Text, ChatKey), utf8ToGbk("你好，明天上午十点开会。"));
  EXPECT_EQ(first.TextLength, static_cast<std::int32_t>(chinese.size()));
  EXPECT_EQ(first.Stamp, 0);
  EXPECT_EQ(first.SenderID, 1);
  EXPECT_EQ(first.ReceiverID, 2);
  EXPECT_EQ(first.RoomCount, 3);
  EXPECT_EQ((std::vector<int>{first.Room[0], first.Room[1], first.Room[2]}), (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(first.FontName, "宋体");
  EXPECT_EQ(first.FontColor, 0x0000ff);
  EXPECT_EQ(first.FontSize, 12);
  EXPECT_TRUE(first.Bold && first.StrikeOut && !first.Italic && !first.Underline);
  EXPECT_NEAR(first.SendTime, a.SendTime, 1.0 / 86400000.0);
  EXPECT_EQ(second.Text, endsInNul);
  EXPECT_EQ(second.TextLength, 16);
  EXPECT_EQ(second.RoomCount, 0);

  EXPECT_EQ(count("SELECT COUNT(*) FROM TMessage WHERE Receiver=2"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM TMessage"), 1);
  office_->deliverStoredMessages(who(2), out_);
  EXPECT_TRUE(out_.take().empty());
}

// A connection whose writes finish when the test says so.
class HeldOutput : public RecordingOutput {
 public:
  std::vector<std::function<void(bool)>> pending;
  void replyTracked(std::vector<std::uint8_t> m, int gap, std::function<void(bool)> done) override {
    RecordingOutput::replyTracked(std::move(m), gap, [](bool) {});
    pending.push_back(std::move(done));
  }
};

TEST_P(OfficeStore, AStoredRowGoesToOneLoginAndComesBackWhenNotWritten) {
  // Two nodes of a cluster on this database, and a single server.
  OfficeSettings clustered;
  clustered.cluster = true;
  OfficeServices nodeA(*db_, directory_, clustered), nodeB(*db_, directory_, clustered);
  for (int i = 0; i < 3; ++i) nodeA.storeMessage(chat(1, 2, "m" + std::to_string(i)));
  auto texts = [](std::vector<Sent> sent) {
    std::vector<std::string> t;
    for (auto& m : sent) t.push_back(m.as<TChatMessage>().Text);
    return t;
  };

  HeldOutput first, second;
  nodeA.deliverStoredMessages(who(2), first);
  EXPECT_EQ(texts(first.take()), (std::vector<std::string>{"m0", "m1", "m2"}));
  // A login elsewhere meanwhile gets none of the rows in flight.
  nodeB.deliverStoredMessages(who(2), second);
  EXPECT_TRUE(second.take().empty());
  // One written, two not (the connection closed): those two go back to the store.
  ASSERT_EQ(first.pending.size(), 3u);
  first.pending[0](true);
  first.pending[1](false);
  first.pending[2](false);
  EXPECT_EQ(count("SELECT COUNT(*) FROM TMessage"), 2);
  nodeB.deliverStoredMessages(who(2), second);
  EXPECT_EQ(texts(second.take()), (std::vector<std::string>{"m1", "m2"}));

  // The node delivering them died mid-way: its claims stay until the others know it is gone.
  HeldOutput third;
  nodeA.deliverStoredMessages(who(2), third);
  EXPECT_TRUE(third.take().empty());
  nodeA.releaseClaims({2});
  nodeA.deliverStoredMessages(who(2), third);
  EXPECT_EQ(texts(third.take()), (std::vector<std::string>{"m1", "m2"}));
  // A single server that ended mid-delivery finds its claims at the next login and hands the
  // rows out again.
  OfficeServices single(*db_, directory_, {});
  single.deliverStoredMessages(who(2), out_);
  EXPECT_EQ(texts(out_.take()), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM TMessage"), 0);
}

TEST_P(OfficeStore, AnotherMessageKeyReadsOnlyItsOwnBodiesAndALoginTakesAtMostItsLimit) {
  OfficeSettings other;
  other.msgKey = "k3y";
  other.deliverLimit = 2;
  OfficeServices keyed(*db_, directory_, other);
  const std::string body = DesEncryptString("hello there", ChatKey);
  keyed.storeMessage(chat(1, 2, body));
  std::string content;
  db_->with([&](soci::session& s) { s << "SELECT Content FROM TMessage", soci::into(content); });
  EXPECT_EQ(content, DesEncryptHex(body, "k3y"));
  keyed.deliverStoredMessages(who(2), out_);
  auto sent = out_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].as<TChatMessage>().Text, body);

  // Three waiting, two per login: the third stays for the next one.
  for (int i = 0; i < 3; ++i) keyed.storeMessage(chat(1, 2, DesEncryptString("n" + std::to_string(i), ChatKey)));
  keyed.deliverStoredMessages(who(2), out_);
  EXPECT_EQ(out_.take().size(), 2u);
  keyed.deliverStoredMessages(who(2), out_);
  sent = out_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(DesDecryptString(sent[0].as<TChatMessage>().Text, ChatKey), "n2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM TMessage"), 0);
}

TEST_P(OfficeStore, SystemMessagesReachTheirReceiversAndOnlyTheSenderScope) {
  TSysMsg m;
  m.FromName = "forged";
  m.Title = "通知 100% 'x'";
  m.Content = "明天放假";
  m.SendDate = kNow;
  m.TrueFileName = "plan.doc";
  m.FileName = "p20240313.doc";
  m.PlanID = 7;

  // Mode 1 to one online user: stored once and pushed to him at once.
  out_.online = {1, 4};
  m.Mode = 1;
  m.ToID = 4;
  request(who(1, 3, 3), cmdSysMsgSend, m);
  auto sent = out_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, Sent::User);
  EXPECT_EQ(sent[0].userId, 4);
  auto got = sent[0].as<TSysMsg>();
  EXPECT_EQ(got.FromName, "User 1");  // the sender's own name, whatever the record said
  EXPECT_EQ(got.ToID, 4);
  EXPECT_EQ(got.Kind, 1);
  EXPECT_EQ(got.Title, m.Title);
  EXPECT_EQ(got.Content, m.Content);
  EXPECT_EQ(got.TrueFileName, "plan.doc");
  EXPECT_EQ(got.FileName, "p20240313.doc");
  EXPECT_EQ(got.PlanID, 7);
  EXPECT_NEAR(got.SendDate, kNow, 1.0 / 86400.0);

  // Mode 3 to department 2, mode 0 to everybody but the sender: stored, not pushed.
  m.Mode = 3;
  m.ToID = 2;
  request(who(1, 3, 3), cmdSysMsgSend, m);
  m.Mode = 0;
  m.ToID = 0;
  request(who(1, 3, 3), cmdSysMsgSend, m);
  EXPECT_TRUE(out_.take().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM TMsg WHERE toObj=7"), 2);    // dept 2 and everybody
  EXPECT_EQ(count("SELECT COUNT(*) FROM TMsg WHERE toObj=1"), 0);    // not the sender
  EXPECT_EQ(count("SELECT COUNT(*) FROM TMsg"), 1 + 3 + 11);
  EXPECT_EQ(count("SELECT COUNT(*) FROM TMsg WHERE type<>-1 OR isread<>0"), 0);

  // The heartbeat push sends all of a user's messages; only online users get one.
  office_->pushSystemMessages(who(4), out_);
  EXPECT_EQ(out_.take().size(), 2u);
  office_->pushSystemMessages(who(7), out_);
  EXPECT_TRUE(out_.take().empty());

  // Refusals: no permission; outside the sender's scope (level 2 reaches departments 2, 4, 5;
  // any other level its own department); everybody needs the whole organisation.
  const int before = count("SELECT COUNT(*) FROM TMsg");
  struct Case {
    Requester from;
    int mode, to;
    bool accepted;
  };
  const Case cases[] = {
      {who(2, 1, 0), 1, 4, false},  {who(2, 1, 2), 1, 4, true},   {who(2, 1, 2), 1, 3, false},
      {who(2, 1, 2), 3, 5, true},   {who(2, 1, 2), 3, 1, false},  {who(2, 1, 2), 0, 0, false},
      {who(3, 1, 1), 1, 8, true},   {who(3, 1, 1), 1, 2, false},  {who(3, 1, 1), 3, 2, false},
      {who(3, 1, 1), 3, 3, true},   {who(2, 1, 2), 1, 999, false},
  };
  int expected = before;
  for (const auto& c : cases) {
    m.Mode = c.mode;
    m.ToID = c.to;
    const int n = count("SELECT COUNT(*) FROM TMsg");
    request(c.from, cmdSysMsgSend, m);
    const int added = count("SELECT COUNT(*) FROM TMsg") - n;
    EXPECT_EQ(added > 0, c.accepted) << "from " << c.from.userId << " send " << c.from.sendId << " mode " << c.mode
                                     << " to " << c.to;
    expected += added;
  }
  out_.take();

  // Deleting: one's own rows only; DeleteOne 0 empties only the requester's own.
  int someoneElses = 0;
  db_->with([&](soci::session& s) { s << "SELECT MIN(ID) FROM TMsg WHERE toObj=4", soci::into(someoneElses); });
  request(who(7), cmdSysMsgDelete, TSysMsgDelete{someoneElses, 1});
  EXPECT_EQ(count("SELECT COUNT(*) FROM TMsg"), expected);
  request(who(4), cmdSysMsgDelete, TSysMsgDelete{someoneElses, 1});
  EXPECT_EQ(count("SELECT COUNT(*) FROM TMsg"), expected - 1);
  const int sevens = count("SELECT COUNT(*) FROM TMsg WHERE toObj=7");
  request(who(7), cmdSysMsgDelete, TSysMsgDelete{0, 0});
  EXPECT_EQ(count("SELECT COUNT(*) FROM TMsg WHERE toObj=7"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM TMsg"), expected - 1 - sevens);
}

template <class R>
R boardRef(std::int32_t id) {
  R r;
  r.ID = id;
  return r;
}

TBoardData board(const std::string& title, TDateTime hint) {
  TBoardData b;
  b.FromID = 99;
  b.FromName = "forged";
  b.WhoName = "李四";
  b.Title = title;
  b.Content = std::string(1200, 'x');  // more than the record carries
  b.HintDate = hint;
  b.TrueFileName = "a.txt";
  b.FileName = "p1.txt";
  return b;
}

TEST_P(OfficeStore, BoardEntriesArePushedWhenDueAndChangedOnlyByTheirAuthor) {
  const TDateTime today = std::floor(kNow);
  const Requester author = who(1, 3, 3, 1), poster = who(2, 1, 0, 1), reader = who(3);
  out_.online = {1, 2, 3};

  request(author, cmdBoardSave, board("next week", today + 7));
  auto sent = out_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, Sent::All);
  EXPECT_EQ(sent[0].userId, 0);  // the author too
  auto info = sent[0].as<TBoardInfo>();
  EXPECT_EQ(info.ID, 1);
  EXPECT_EQ(info.FromID, 1);
  EXPECT_EQ(info.FromName, "user1");
  EXPECT_EQ(info.WhoName, "李四");
  EXPECT_NEAR(info.CreateDate, kNow, 1.0 / 86400.0);
  request(author, cmdBoardSave, board("yesterday", today - 1));
  EXPECT_EQ(out_.take().size(), 1u);
  request(author, cmdBoardSave, board("two days ago", today - 2));
  request(author, cmdBoardSave, board("eight days ago", today - 8));
  EXPECT_TRUE(out_.take().empty());

  // Refused: no board permission.
  request(reader, cmdBoardSave, board("not allowed", today));
  EXPECT_EQ(count("SELECT COUNT(*) FROM TBoard"), 4);

  // At login: due within the last seven days, newest first.
  office_->pushBoardSummaries(reader, out_);
  sent = out_.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].as<TBoardInfo>().Title, "yesterday");
  EXPECT_EQ(sent[1].as<TBoardInfo>().Title, "two days ago");

  // Get: the whole entry, the body cut to what the record carries with its full length.
  request(reader, cmdBoardGet, boardRef<TBoardInfo>(1));
  sent = out_.take();
  ASSERT_EQ(sent.size(), 1u);
  auto data = sent[0].as<TBoardData>();
  EXPECT_EQ(data.Title, "next week");
  EXPECT_EQ(data.ContentLength, 1048);
  EXPECT_EQ(data.Content.find_first_not_of('x'), 1047u);  // the field's last byte stays 0
  EXPECT_EQ(data.TrueFileName, "a.txt");
  EXPECT_EQ(data.FromName, "user1");
  request(reader, cmdBoardGet, boardRef<TBoardInfo>(42));
  EXPECT_TRUE(out_.take().empty());

  // Replace: by the author only.
  auto changed = board("changed", today + 3);
  changed.ID = 1;
  request(poster, cmdBoardSave, changed);
  request(author, cmdBoardGet, boardRef<TBoardInfo>(1));
  EXPECT_EQ(out_.take().at(0).as<TBoardData>().Title, "next week");
  request(author, cmdBoardSave, changed);
  EXPECT_TRUE(out_.take().empty());  // a replaced entry is not pushed again
  request(author, cmdBoardGet, boardRef<TBoardInfo>(1));
  EXPECT_EQ(out_.take().at(0).as<TBoardData>().Title, "changed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM TBoard"), 4);

  // Delete: the author or an account of level 3; passed on to everybody but the requester.
  request(poster, cmdBoardSave, board("poster's", today));
  out_.take();
  TBoardData del;
  del.ID = 5;
  request(reader, cmdBoardDelete, del);
  EXPECT_TRUE(out_.take().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM TBoard WHERE ID=5"), 1);
  request(poster, cmdBoardDelete, del);
  sent = out_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, Sent::All);
  EXPECT_EQ(sent[0].userId, 2);
  EXPECT_EQ(sent[0].payload, encode(del));
  del.ID = 2;
  request(author, cmdBoardDelete, del);                  // the author

  request(who(4, 3), cmdBoardDelete, boardRef<TBoardData>(3));  // level 3, not the author
  EXPECT_EQ(out_.take().size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM TBoard"), 2);
}

TWorkData work(const std::string& title, int type, TDateTime date, const std::string& remark = "") {
  TWorkData w;
  w.Title = title;
  w.Content = "内容 of " + title;
  w.TypeID = type;
  w.WorkDate = date;
  w.Remark = remark;
  w.UserID = 99;
  w.UserName = "forged";
  w.DeptID = 99;
  return w;
}

std::vector<std::string> titles(const std::vector<Sent>& sent) {
  std::vector<std::string> t;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto r = sent[i].as<TWorkRow>();
    EXPECT_EQ(r.Index, static_cast<std::int32_t>(i + 1));
    EXPECT_EQ(r.Count, static_cast<std::int32_t>(sent.size()));
    t.push_back(r.Work.Title);
  }
  return t;
}

TEST_P(OfficeStore, WorkQueryAppliesItsDateRangeTextConditionsAndVisibility) {
  const TDateTime day = std::floor(kNow);
  // Owners: user2 (dept 2), user3 (dept 3), user4 (dept 4), user5 (dept 5), user6 (dept 1).
  struct Item {
    int owner;
    const char* title;
    int type;
    int dayOffset;
    const char* remark;
  };
  const Item items[] = {
      {2, "A private of 2", 1, -5, ""},      {3, "B public of 3", 0, -4, "100%_done"},
      {4, "C dept of 4", 2, -3, "1000 done"}, {3, "D superior of 3", 4, -2, ""},
      {2, "E dept of 2", 2, -1, ""},          {6, "F type3 of 6", 3, 0, ""},
      {5, "G private of 5", 1, 1, ""},
  };
  for (const auto& it : items) {
    request(who(it.owner), cmdWorkSave, work(it.title, it.type, day + it.dayOffset, it.remark));
    auto sent = out_.take();
    ASSERT_EQ(sent.size(), 1u);
    auto info = sent[0].as<TWorkInfo>();
    EXPECT_EQ(info.UserID, it.owner);  // from the account, not the record
    EXPECT_EQ(info.UserName, "user" + std::to_string(it.owner));
    EXPECT_EQ(info.DeptID, (it.owner - 1) % 5 + 1);
  }

  struct Case {
    const char* what;
    Requester viewer;
    TWorkData filter;
    std::vector<std::string> expected;
  };
  auto all = [] {
    TWorkData f;
    f.WorkDate = -1.0;
    f.Title = " ";
    f.UserName = " ";
    f.Remark = " ";
    f.Content = " ";
    f.ContentLength = 1;
    return f;
  };
  auto with = [&](auto change) {
    TWorkData f = all();
    change(f);
    return f;
  };
  const std::vector<std::string> everyone = {"B public of 3", "C dept of 4", "D superior of 3", "E dept of 2",
                                             "F type3 of 6"};
  const Case cases[] = {
      {"level 3 sees all but others' private", who(1, 3), all(), everyone},
      {"level 2 sees its subtree 2, 4, 5", who(2, 2), all(),
       {"A private of 2", "B public of 3", "C dept of 4", "E dept of 2"}},
      {"level 2 from a leaf department", who(4, 2), all(), {"B public of 3", "C dept of 4"}},
      {"level 1 sees its own department", who(3, 1), all(), {"B public of 3", "D superior of 3"}},
      {"level 1 in department 2", who(7, 1), all(), {"B public of 3", "E dept of 2"}},
      {"level 0 sees only his own", who(5, 0), all(), {"B public of 3", "G private of 5"}},
      {"other levels too", who(6, 9), all(), {"B public of 3", "F type3 of 6"}},
      {"date range", who(1, 3), with([&](TWorkData& f) {
         f.WorkDate = day - 3;
         f.CreateDate = day - 1 + 86399.0 / 86400.0;
       }),
       {"C dept of 4", "D superior of 3", "E dept of 2"}},
      {"WorkDate 0 means no range", who(1, 3), with([](TWorkData& f) { f.WorkDate = 0; }), everyone},
      {"title", who(1, 3), with([](TWorkData& f) { f.Title = "  dept "; }), {"C dept of 4", "E dept of 2"}},
      {"user name", who(1, 3), with([](TWorkData& f) { f.UserName = "user3"; }),
       {"B public of 3", "D superior of 3"}},
      {"remark with % and _ typed", who(1, 3), with([](TWorkData& f) { f.Remark = "0%_d"; }), {"B public of 3"}},
      {"a lone % matches only a %", who(1, 3), with([](TWorkData& f) { f.Remark = "%"; }), {"B public of 3"}},
      {"quote and escape characters", who(1, 3), with([](TWorkData& f) { f.Title = "x' OR '1'='1 !"; }), {}},
      {"content", who(1, 3), with([](TWorkData& f) {
         f.Content = "内容 of D";
         f.ContentLength = static_cast<std::int32_t>(utf8ToGbk(f.Content).size());
       }),
       {"D superior of 3"}},
      {"content ignored when its length is at most 1", who(1, 3), with([](TWorkData& f) {
         f.Content = "Z";
         f.ContentLength = 1;
       }),
       everyone},
  };
  for (const auto& c : cases) {
    request(c.viewer, cmdWorkQuery, c.filter);
    EXPECT_EQ(titles(out_.take()), c.expected) << c.what;
  }

  // What the query dialog sends: the first three bytes of the text (here half of the second
  // character of 内容) and the whole text's length.
  auto raw = encode(all());
  const std::string gbk = utf8ToGbk("内容 of D");
  std::fill(raw.begin() + 105, raw.begin() + 105 + 999, 0);
  std::copy(gbk.begin(), gbk.begin() + 3, raw.begin() + 105);
  pokeInt32(raw, 1108, static_cast<std::int32_t>(gbk.size()));
  office_->request(who(1, 3), cmdWorkQuery, raw, out_);
  EXPECT_EQ(titles(out_.take()).size(), 7u - 2u);  // every visible item's body starts with 内
}

TEST_P(OfficeStore, WorkItemsAreReadAndChangedOnlyAsTheirOwnerAndVisibilityAllow) {
  const TDateTime day = std::floor(kNow);
  request(who(2), cmdWorkSave, work("private", 1, day));
  request(who(2), cmdWorkSave, work("dept", 2, day));
  out_.take();
  auto get = [&](const Requester& r, int id) {
    TWorkData q;
    q.WorkID = id;
    request(r, cmdWorkGet, q);
    auto sent = out_.take();
    return sent.empty() ? std::optional<TWorkData>() : sent[0].as<TWorkData>();
  };
  ASSERT_TRUE(get(who(2), 1));
  EXPECT_EQ(get(who(2), 1)->Content, "内容 of private");
  EXPECT_FALSE(get(who(1, 3), 1));  // somebody else's private item
  EXPECT_TRUE(get(who(7, 1), 2));   // same department
  EXPECT_FALSE(get(who(3, 1), 2));  // another department
  EXPECT_FALSE(get(who(2), 42));    // missing

  // Replace and delete: the owner only.
  auto changed = work("changed", 1, day + 1);
  changed.WorkID = 1;
  request(who(7), cmdWorkSave, changed);
  EXPECT_TRUE(out_.take().empty());
  EXPECT_EQ(get(who(2), 1)->Title, "private");
  request(who(2), cmdWorkSave, changed);
  auto sent = out_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].as<TWorkInfo>().WorkID, 1);
  EXPECT_EQ(get(who(2), 1)->Title, "changed");

  TWorkData del;
  del.WorkID = 1;
  request(who(7, 3), cmdWorkDelete, del);
  EXPECT_TRUE(out_.take().empty());
  request(who(2), cmdWorkDelete, del);
  sent = out_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, Sent::Reply);
  EXPECT_EQ(sent[0].payload, encode(del));
  EXPECT_EQ(count("SELECT COUNT(*) FROM TWork"), 1);

  // At login: the user's own items created in the last three days.
  now_ = kNow + 2;
  request(who(2), cmdWorkSave, work("later", 0, day + 5));
  out_.take();
  out_.online = {2};
  now_ = kNow + 3.5;
  office_->pushWorkSummaries(who(2), out_);
  sent = out_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].as<TWorkInfo>().Title, "later");
  out_.online.clear();
  office_->pushWorkSummaries(who(2), out_);
  EXPECT_TRUE(out_.take().empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, OfficeStore, ::testing::Values("sqlite", "postgresql", "mysql", "odbc"),
                         [](const auto& info) { return info.param; });

// A replace whose insert fails keeps the old row (SQLite: a trigger refuses the new one).
TEST(OfficeReplace, AFailedInsertKeepsTheOldRow) {
  auto tdb = test::TestDatabase::make("sqlite");
  Database db(tdb->target());
  Organisation directory;
  db.with([&](soci::session& s) {
    createTables(s, DbKind::SQLite);
    seedDemo(s, DemoOptions{1, 2, "pass"});
    s << "CREATE TRIGGER refuse_work BEFORE INSERT ON TWork WHEN NEW.Title='refused' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END";
    s << "CREATE TRIGGER refuse_board BEFORE INSERT ON TBoard WHEN NEW.Title='refused' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END";
    directory.replace(loadOrganisation(s, DbKind::SQLite));
  });
  OfficeServices office(db, directory);
  RecordingOutput out;
  Requester owner{.userId = 1, .deptId = 1, .levelId = 3, .sendId = 3, .boardId = 1, .userCode = "user1",
                  .userName = "User 1"};
  TWorkData w;
  w.Title = "kept";
  w.WorkDate = nowDateTime();
  office.request(owner, cmdWorkSave, encode(w), out);
  TBoardData b;
  b.Title = "kept";
  b.HintDate = nowDateTime();
  office.request(owner, cmdBoardSave, encode(b), out);
  out.take();

  w.WorkID = 1;
  w.Title = "refused";
  b.ID = 1;
  b.Title = "refused";
  EXPECT_ANY_THROW(office.request(owner, cmdWorkSave, encode(w), out));
  EXPECT_ANY_THROW(office.request(owner, cmdBoardSave, encode(b), out));
  EXPECT_TRUE(out.take().empty());
  std::string work, entry;
  db.with([&](soci::session& s) {
    s << "SELECT Title FROM TWork WHERE WorkID=1", soci::into(work);
    s << "SELECT Title FROM TBoard WHERE ID=1", soci::into(entry);
  });
  EXPECT_EQ(work, "kept");
  EXPECT_EQ(entry, "kept");
}

TEST(OfficeText, PatternsEscapeWhatUsersTypeAndRoomsReadBackInStoredOrder) {
  EXPECT_EQ(containsPattern("100%_a!b[c]", DbKind::PostgreSQL), "%100!%!_a!!b[c]%");
  EXPECT_EQ(containsPattern("[x]", DbKind::SqlServer), "%![x]%");
  TChatMessage m;
  m.RoomCount = 3;
  m.Room = {5, 6, 7};
  EXPECT_EQ(roomText(m), "7,6,5,");
  TChatMessage back;
  parseRoom("7,6,5,", back);
  EXPECT_EQ(back.RoomCount, 3);
  EXPECT_EQ((std::vector<int>{back.Room[0], back.Room[1], back.Room[2]}), (std::vector<int>{7, 6, 5}));
  parseRoom("1,x,2,3", back);  // the unterminated 3 does not count, nor does x
  EXPECT_EQ(back.RoomCount, 2);
  m.RoomCount = 99;  // never more than the record holds
  const std::string capped = roomText(m);
  EXPECT_EQ(std::count(capped.begin(), capped.end(), ','), 16);
}

}  // namespace
