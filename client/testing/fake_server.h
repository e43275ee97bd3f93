// The client tests' stand-in for the server, on loopback: it speaks the login exchange (reads
// cmdLogin, checks the account's password, answers cmdLoginResult and sends the departments and
// accounts), answers heartbeats, keeps the presence changes it receives and echoes them to every
// client (unless told not to), renames an account on cmdChangeNamePassword, and sends what a test
// broadcasts. Behaviour switches let a test make it refuse, stay silent or announce more.
//
// Threading: the thread that made it (its sockets live on that thread's event loop).
#pragma once

#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QVector>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/framing.h"
#include "protocol/records.h"

namespace mirelo::client::testing {

class FakeServer : public QObject {
  Q_OBJECT
 public:
  struct Account {
    std::int32_t id;
    std::string code, name, password;
    std::int32_t dept = 1;
    std::string state = "断开";  // the presence sent for everybody but the one logging in
    std::string job;
  };
  struct Dept {
    std::int32_t id, parent;
    std::string name;
  };

  explicit FakeServer(int accounts = 3, QObject* parent = nullptr);
  ~FakeServer() override;

  bool listen(quint16 port = 0) { return server_.listen(QHostAddress::LocalHost, port); }
  quint16 port() const { return server_.serverPort(); }
  void stop() {
    server_.close();
    const auto all = clients_;
    for (auto* s : all) s->abort();
  }

  // Behaviour switches.
  bool answerHeartbeats = true;
  bool answerLogin = true;
  bool answerRenames = true;
  std::string ftpHost;
  bool ftpOnServerHost = false;
  std::string refuseWith;  // non-empty: every login fails with this text
  std::int32_t announcedAccounts = 0;  // non-zero: the Count every cmdUserItem announces
  std::string statesAfterLogin;  // non-empty: a cmdUserState with this text for every account follows
  bool echoStates = true;  // a presence change goes back to every client, as the server sends it

  std::vector<TLoginInfo> logins;
  std::vector<THeartbeat> heartbeats;
  std::vector<TStateInfo> states;  // the presence changes received
  std::vector<TNamePassword> renames;
  int connections = 0;
  QStringList peerAddresses;  // where each connection came from

  std::vector<Account>& accounts() { return accounts_; }
  std::vector<Dept>& depts() { return depts_; }
  std::vector<TWorkData> workQueries;

  // Sends raw bytes to every connected client.
  void broadcast(const std::vector<std::uint8_t>& bytes) {
    for (auto* s : clients_) s->write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
  }
  int clientCount() const { return static_cast<int>(clients_.size()); }

 signals:
  void loginReceived();

 private:
  void accept();
  void send(QTcpSocket* s, const std::vector<std::uint8_t>& m);
  void onRead(QTcpSocket* s);
  void answer(QTcpSocket* s, const TLoginInfo& in);

  QTcpServer server_;
  QVector<QTcpSocket*> clients_;
  std::map<QTcpSocket*, std::unique_ptr<FrameReader>> readers_;
  std::vector<Account> accounts_;
  std::vector<Dept> depts_;
};

}  // namespace mirelo::client::testing
