/*
 * Plays the server's side of the protocol inside the test's own event loop. accept() gives each
 * socket its own FrameReader, onRead() feeds it and handles the complete messages one by one, and
 * answer() replies to a login from the account and department lists. Received messages are
 * recorded before any reply, so a test can inspect them even when the matching switch turns the
 * reply off.
 */
#include "client/testing/fake_server.h"

namespace mirelo::client::testing {

FakeServer::FakeServer(int accounts, QObject* parent) : QObject(parent) {
  // Ids start at 1 and the departments alternate: user1 is in department 2, user2 in department 1.
  // Every password is "pass".
  for (int i = 1; i <= accounts; ++i)
    accounts_.push_back({i, "user" + std::to_string(i), "用户" + std::to_string(i), "pass", 1 + (i % 2), "断开", ""});
  depts_ = {{1, 0, "总部"}, {2, 1, "研发部"}};
  connect(&server_, &QTcpServer::newConnection, this, &FakeServer::accept);
}

FakeServer::~FakeServer() {
  // The sockets are children of server_, which is destroyed after clients_ and readers_. Without
  // this, a disconnected signal at that point would run the handler on members that are gone.
  for (auto* s : clients_) s->disconnect(this);
}

void FakeServer::accept() {
  while (QTcpSocket* s = server_.nextPendingConnection()) {
    ++connections;
    peerAddresses << s->peerAddress().toString();
    clients_.push_back(s);
    // A reader for each socket, because a message may arrive in pieces and the beginning has to
    // wait for the rest of the same stream.
    readers_[s] = std::make_unique<FrameReader>(Direction::ClientToServer);
    connect(s, &QTcpSocket::readyRead, this, [this, s] { onRead(s); });
    connect(s, &QTcpSocket::disconnected, this, [this, s] {
      clients_.removeAll(s);
      readers_.erase(s);
      // Deleted later, since the socket is still in the middle of emitting this signal.
      s->deleteLater();
    });
  }
}

void FakeServer::send(QTcpSocket* s, const std::vector<std::uint8_t>& m) {
  s->write(reinterpret_cast<const char*>(m.data()), static_cast<qint64>(m.size()));
}

void FakeServer::onRead(QTcpSocket* s) {
  auto it = readers_.find(s);
  if (it == readers_.end()) return;
  const QByteArray data = s->readAll();
  it->second->feed({reinterpret_cast<const std::uint8_t*>(data.constData()), static_cast<std::size_t>(data.size())});
  while (auto m = it->second->next()) {
    if (m->code == cmdLogin) {
      logins.push_back(decode<TLoginInfo>(m->payload));
      // Emitted before the reply, so a directly connected slot can still set answerLogin or
      // refuseWith for this very login.
      emit loginReceived();
      if (answerLogin) answer(s, logins.back());
    } else if (m->code == cmdHeartbeat) {
      heartbeats.push_back(decode<THeartbeat>(m->payload));
      if (answerHeartbeats) send(s, buildMessage(cmdHeartbeat));
    } else if (m->code == cmdWorkQuery) {
      workQueries.push_back(decode<TWorkData>(m->payload));
    } else if (m->code == cmdUserState) {
      // Echo a presence change to everybody, as the server does.
      const auto st = decode<TStateInfo>(m->payload);
      states.push_back(st);
      if (!echoStates) continue;
      // The account keeps the new state, so a client that logs in later finds it in the user list.
      for (auto& a : accounts_)
        if (a.id == st.UserID) a.state = st.StateText;
      for (auto* c : clients_) send(c, buildMessage(cmdUserState, st));
    } else if (m->code == cmdChangeNamePassword) {
      auto np = decode<TNamePassword>(m->payload);
      renames.push_back(np);
      if (!answerRenames) continue;
      for (auto& a : accounts_)
        if (a.id == np.UserID) {
          a.name = np.UserName;
          // An empty password means the old one stays; the name is replaced in either case.
          if (!np.Password.empty()) a.password = np.Password;
        }
      TUserRenamed r{np.UserID, np.UserName};
      for (auto* c : clients_) send(c, buildMessage(cmdUserRenamed, r));
    }
    // A slot or a write above may have led to a disconnect that erased the reader, and `it` would
    // then be dangling. The two continue branches skip this check, having emitted and sent
    // nothing.
    if (readers_.find(s) == readers_.end()) return;
  }
}

void FakeServer::answer(QTcpSocket* s, const TLoginInfo& in) {
  TLoginResult r;
  const Account* who = nullptr;
  for (const auto& a : accounts_)
    if (a.code == in.UserCode) who = &a;
  // Comes before the account check, so even a correct password is refused while this text is set.
  if (!refuseWith.empty()) {
    r.Message = refuseWith;
  } else if (!who || who->password != in.Password) {
    r.Message = "请检查用户名和密码！";
  } else {
    r.Success = true;
    r.UrlName = "http://portal.example/";
    r.FtpEnabled = true;
    r.FtpPort = 9414;
    r.FtpUser = "ftpuser";
    r.FtpHost = ftpHost;
    r.FtpOnServerHost = ftpOnServerHost;
    r.FtpPath = "/FILES";
  }
  send(s, buildMessage(cmdLoginResult, r));
  // A refused client gets the result and no lists. After a success the order is result,
  // departments, users, then any extra states.
  if (!r.Success) return;
  const auto depts = static_cast<std::int32_t>(depts_.size());
  for (std::int32_t i = 0; i < depts; ++i) {
    TDeptListItem d;
    // Index counts from 1 up to Count, while ListIndex of the users below counts from 0.
    d.Index = i + 1;
    d.Count = depts;
    d.Dept.DeptID = depts_[i].id;
    d.Dept.PID = depts_[i].parent;
    d.Dept.DeptName = depts_[i].name;
    send(s, buildMessage(cmdDeptItem, d));
  }
  const auto n = static_cast<std::int32_t>(accounts_.size());
  for (std::int32_t i = 0; i < n; ++i) {
    TEmployeeListItem u;
    u.Index = i + 1;
    // With 3 accounts and 5 announced, the last item says 3 of 5, and the client is left with a
    // list that never completes.
    u.Count = announcedAccounts ? announcedAccounts : n;
    u.Employee.UserID = accounts_[i].id;
    u.Employee.DeptID = accounts_[i].dept;
    u.Employee.ListIndex = i;
    u.Employee.UserCode = accounts_[i].code;
    u.Employee.UserName = accounts_[i].name;
    // The user logging in appears with the state from the login request; the stored account is not
    // changed by it.
    u.Employee.StateText = accounts_[i].code == in.UserCode ? in.StateText : accounts_[i].state;
    u.Employee.JobLevel = accounts_[i].job;
    u.Employee.LocalIP = "192.168.10." + std::to_string(10 + accounts_[i].id);
    u.Employee.PeerIP = "203.0.113." + std::to_string(10 + accounts_[i].id);
    send(s, buildMessage(cmdUserItem, u));
  }
  if (!statesAfterLogin.empty())
    for (const auto& a : accounts_) send(s, buildMessage(cmdUserState, TStateInfo{a.id, statesAfterLogin, true, false, 0}));
}

}  // namespace mirelo::client::testing
