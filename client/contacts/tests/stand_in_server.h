// A stand-in for the server in the presence tests: it answers any login with success and the
// departments and accounts it was given, keeps every record the client sends, and sends what the
// test asks for to every client.
#pragma once

#include <QTcpServer>
#include <QTcpSocket>
#include <map>
#include <memory>
#include <vector>

#include "protocol/framing.h"
#include "protocol/records.h"

namespace mirelo::test {

// Plays the server's half of the protocol on the loopback interface, driven by Qt signals. An
// accepted socket gets a FrameReader of its own, which cuts the incoming bytes into messages for
// onRead to answer or record. A login is answered from depts and accounts as they stand at that
// moment, so a test fills them before the client logs in. The socket list and the reader map share
// the socket as key and are trimmed together on disconnect.
class StandInServer : public QObject {
  Q_OBJECT
 public:
  std::vector<TDeptInfo> depts;
  std::vector<TEmployeeInfo> accounts;
  std::vector<TStateInfo> states;  // cmdUserState received

  StandInServer() {
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        clients_.push_back(s);
        readers_[s] = std::make_unique<FrameReader>(Direction::ClientToServer);
        connect(s, &QTcpSocket::readyRead, this, [this, s] { onRead(s); });
        connect(s, &QTcpSocket::disconnected, this, [this, s] {
          std::erase(clients_, s);
          readers_.erase(s);
          // Deferred because this runs inside a signal of the socket itself.
          s->deleteLater();
        });
      }
    });
  }
  ~StandInServer() override {
    // The sockets are children of server_, which is destroyed after clients_ and readers_; a late
    // signal would reach a handler whose containers are gone.
    for (auto* s : clients_) s->disconnect(this);
  }
  bool listen() { return server_.listen(QHostAddress::LocalHost); }
  quint16 port() const { return server_.serverPort(); }
  void broadcast(const std::vector<std::uint8_t>& m) {
    for (auto* s : clients_) s->write(reinterpret_cast<const char*>(m.data()), static_cast<qint64>(m.size()));
  }

 private:
  void onRead(QTcpSocket* s) {
    auto it = readers_.find(s);
    if (it == readers_.end()) return;
    const QByteArray data = s->readAll();
    it->second->feed({reinterpret_cast<const std::uint8_t*>(data.constData()), static_cast<std::size_t>(data.size())});
    // One read can bring several messages or just part of one, so the reader is drained.
    while (auto m = it->second->next()) {
      if (m->code == cmdLogin) {
        const auto in = decode<TLoginInfo>(m->payload);
        TLoginResult r;
        r.Success = true;
        write(s, buildMessage(cmdLoginResult, r));
        const auto nd = static_cast<std::int32_t>(depts.size()), na = static_cast<std::int32_t>(accounts.size());
        // Index counts from 1 and travels with the total: two departments go out as 1 of 2 and 2
        // of 2.
        for (std::int32_t i = 0; i < nd; ++i) write(s, buildMessage(cmdDeptItem, TDeptListItem{i + 1, nd, depts[i]}));
        // The client completes its login at the item whose Index equals Count, so an empty
        // accounts list leaves it waiting.
        for (std::int32_t i = 0; i < na; ++i) {
          TEmployeeInfo e = accounts[i];
          if (e.UserCode == in.UserCode) e.StateText = in.StateText;
          write(s, buildMessage(cmdUserItem, TEmployeeListItem{i + 1, na, e}));
        }
      } else if (m->code == cmdHeartbeat) {
        write(s, buildMessage(cmdHeartbeat));
      } else if (m->code == cmdUserState) {
        states.push_back(decode<TStateInfo>(m->payload));
      }
    }
  }
  void write(QTcpSocket* s, const std::vector<std::uint8_t>& m) {
    s->write(reinterpret_cast<const char*>(m.data()), static_cast<qint64>(m.size()));
  }

  QTcpServer server_;
  std::vector<QTcpSocket*> clients_;
  std::map<QTcpSocket*, std::unique_ptr<FrameReader>> readers_;
};

}  // namespace mirelo::test
