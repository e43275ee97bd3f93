// A small blocking client of the server's TCP protocol, for tests and tools: it connects, writes
// whole messages and reads framed server messages with a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "protocol/presence.h"
#include "protocol/framing.h"
#include "protocol/records.h"

namespace mirelo::testing {

struct Message {
  std::uint8_t code = 0;
  std::vector<std::uint8_t> payload;
  template <class R>
  R as() const {
    return decode<R>(payload);
  }
};

struct LoginOutcome {
  TLoginResult result;
  std::vector<TDeptInfo> depts;
  std::vector<TEmployeeInfo> accounts;
  // Everything after the directory that arrived while waiting for the own state broadcast.
  std::vector<Message> after;
  bool complete = false;  // the directory ended (Index = Count) and the own state arrived
};

class WireClient {
 public:
  WireClient() = default;
  ~WireClient();
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  bool connect(const std::string& host, std::uint16_t port);
  // TLS over the connection just made (the server's TLS port). Any certificate is taken: the
  // caller checks the SHA-256 fingerprint ("AB:CD:…") it returns. Empty when the handshake failed.
  std::string startTls();
  void close();
  bool connected() const { return fd_ >= 0; }
  // The local port of this end (what the server sees).
  std::uint16_t localPort() const;

  // Writes one whole message. Returns false when the connection is gone.
  bool send(const std::vector<std::uint8_t>& msg);
  template <class R>
  bool send(std::uint8_t code, const R& r) {
    return send(buildMessage(code, r));
  }

  // The next server message, or nothing on time-out or when the server closed the connection.
  // A time limit of 0 takes only what has arrived already.
  std::optional<Message> receive(std::chrono::milliseconds timeout);
  // The next message of `code`; messages of other codes on the way are dropped.
  std::optional<Message> receiveCode(std::uint8_t code, std::chrono::milliseconds timeout);
  // The next presence change of `userId`; other messages on the way are dropped.
  std::optional<TStateInfo> receiveState(std::int32_t userId, std::chrono::milliseconds timeout);
  // True once the server closed the connection (seen by a receive).
  bool peerClosed() const { return peerClosed_; }
  // Waits until the server closes the connection; false on time-out.
  bool waitClosed(std::chrono::milliseconds timeout);

  // Sends cmdLogin and reads the answer; on success also the directory and the own presence.
  LoginOutcome login(const std::string& user, const std::string& password,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20),
                     const std::string& state = std::string(presence::kOnline), std::int32_t version = ProtocolVersion);

 private:
  long transfer(bool write, void* data, std::size_t size);

  int fd_ = -1;
  void* ssl_ = nullptr;  // SSL*, while TLS is on
  bool peerClosed_ = false;
  FrameReader reader_{Direction::ServerToClient};
};

// One datagram from the UDP socket `fd`, or nothing after `timeoutMs` milliseconds.
std::optional<std::vector<std::uint8_t>> receiveDatagram(int fd, int timeoutMs);

}  // namespace mirelo::testing
