// Client sessions and the online table: the TCP dispatcher (login, presence, heartbeat, relay,
// change of name and password), the online check and the UDP endpoint of the server port.
//
// Threads: every connection's messages are handled in arrival order on that connection's strand
// (the next message is read only when the previous one is handled). Password checks and database
// writes run on a small worker pool; the connection resumes reading when they are done. Every
// connection has one outbound queue with at most one write in flight; the pauses between messages
// that clients expect are timers on that queue, so they never delay another connection. Account
// state is guarded per account; the directory is an immutable snapshot swapped whole on reload.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/records.h"
#include "server/core/directory.h"

namespace mirelo::server {

inline constexpr const char* kOnlineText = "联机";
inline constexpr const char* kOldVersionText = "你的程序太老了，请从服务器下载最新版程序！";
inline constexpr const char* kBadLoginText = "请检查用户名和密码！";
inline constexpr const char* kKickedText = "相同的用户在其它位置刚刚登录！";

struct SessionSettings {
  // Pauses between the messages of a bulk send, as old clients expect them; off on large sites.
  bool pacing = true;
  std::chrono::milliseconds onlineCheckInterval{300000};
  std::chrono::milliseconds guardTime{60000};
  // An undeliverable message writes off a receiver silent for longer than this.
  std::chrono::milliseconds silenceLimit{70000};
  std::chrono::milliseconds onlineGuardTime{600000};
  // A connection whose unsent messages pass this many bytes has stopped reading: it is closed.
  std::size_t maxQueueBytes = 8u << 20;
  // Network filter: allowed and denied address prefixes ([UserInfo] IP and limitIP).
  std::string allowedIP, deniedIP;
  // What a login answer carries besides success.
  bool serverFtp = true, clientFtp = true;
  std::string urlName, updateFile;
  std::string ftpUser, ftpPassword, ftpHost, ftpPath;
  int ftpPort = 0;
  unsigned workerThreads = 2;
};

// Database side of the sessions. Both calls run on a worker thread and may block.
class AccountStore {
 public:
  virtual ~AccountStore() = default;
  // Whether `entered` is the password of the account whose stored value is `stored`. A clear-text
  // stored value is replaced by its hash on the way: the new value goes to `*replacement`.
  virtual bool verifyPassword(std::int32_t userId, const std::string& stored,
                              const std::string& entered, std::string* replacement) = 0;
  // Stores a new display name and, when given, a new password. Returns the new stored password
  // value (a hash) when one was set. Throws when the database refuses or the row is gone.
  virtual std::optional<std::string> changeNamePassword(std::int32_t userId, const std::string& name,
                                                        const std::optional<std::string>& password) = 0;
};

// The requesting account as services see it (its values when the request arrived).
struct Requester {
  std::int32_t userId = 0, deptId = 0, levelId = 0, sendId = 0, boardId = 0;
  std::string userCode, userName;
};

// How a service answers and pushes. Safe from any thread. Gaps are the pauses old clients
// expect after each message of a bulk send; they apply only when pacing is on.
class SessionOutput {
 public:
  virtual ~SessionOutput() = default;
  // To the requesting connection.
  virtual void reply(std::vector<std::uint8_t> message, int gapMs) = 0;
  // To one account's connection; false when the account is not online.
  virtual bool sendTo(std::int32_t userId, std::vector<std::uint8_t> message, int gapMs) = 0;
  // To every online account except `skipUserId` (0: nobody skipped).
  virtual void broadcast(std::vector<std::uint8_t> message, int gapMs, std::int32_t skipUserId = 0) = 0;
  virtual bool isOnline(std::int32_t userId) = 0;
  // The requester's current account values (ones a rename changed included).
  virtual std::optional<Requester> account(std::int32_t userId) = 0;
};

// The stored parts of a session: the offline message store and the office requests. Every call
// runs on a worker thread and may block on the database; the requesting connection reads its
// next message only after the call returned. Exceptions abandon the request without an answer.
class SessionServices {
 public:
  virtual ~SessionServices() = default;
  // A chat message for somebody who cannot take it now.
  virtual void storeMessage(const TChatMessage& message) = 0;
  // After a login's directory and presence broadcast: the board summaries, the stored messages
  // (each deleted once sent) and the user's work summaries, in that order.
  virtual void afterLogin(const Requester& who, SessionOutput& out) = 0;
  // Every 11th heartbeat: the user's system messages.
  virtual void pushSystemMessages(const Requester& who, SessionOutput& out) = 0;
  // The office requests: cmdSysMsgSend, cmdSysMsgDelete, cmdBoardSave/Get/Delete,
  // cmdWorkSave/Get/Delete/Query.
  virtual void request(const Requester& who, std::uint8_t code, std::span<const std::uint8_t> payload,
                       SessionOutput& out) = 0;
};

// True for the codes SessionServices::request handles.
bool isOfficeCode(std::uint8_t code);

class Connection;
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// True when `address` (dotted IPv4) falls under one of the prefixes in `list` (separated by ';',
// ',' or white space). A prefix matches whole address components only.
bool addressMatches(std::string_view address, std::string_view list);

class SessionHub : public std::enable_shared_from_this<SessionHub> {
 public:
  using DatagramSender = std::function<void(const asio::ip::udp::endpoint&, std::vector<std::uint8_t>)>;

  SessionHub(SessionSettings settings, std::shared_ptr<AccountStore> store, DatagramSender sendDatagram);

  // Plugs in the stored services; without them messages for offline users are dropped and
  // office requests ignored. Set before clients connect.
  void setServices(std::shared_ptr<SessionServices> services) { services_ = std::move(services); }
  ~SessionHub();

  // Installs a freshly loaded directory, carrying the sessions of accounts that stay over (their
  // LastActive becomes 0). Online accounts that vanished get the deleted-account datagram.
  void setDirectory(std::shared_ptr<const DirectorySnapshot> dir);

  // A client connected (the hub owns the socket from now on).
  void accept(asio::ip::tcp::socket socket);
  // One datagram on the server port.
  void datagram(std::span<const std::uint8_t> data, const asio::ip::udp::endpoint& from);
  // The periodic online check.
  void onlineCheck();
  // Closes every connection (listening ends).
  void closeAll();

  // Tick count in milliseconds, compared by unsigned difference.
  static std::uint32_t tick();

  // Counts for the status display.
  std::size_t onlineCount() const;
  std::size_t connectionCount() const;

  const SessionSettings& settings() const { return settings_; }

 private:
  friend class Connection;
  struct Account;
  struct Table;
  class Output;

  std::shared_ptr<const Table> table() const;
  std::shared_ptr<Account> accountOf(const Connection& c) const;  // bound to this connection
  std::shared_ptr<Account> accountById(std::int32_t userId) const;

  // Handlers, on the connection's strand. Return false when the connection is to pause until
  // an asynchronous step resumes it.
  bool handle(const std::shared_ptr<Connection>& c, std::uint8_t code, std::span<const std::uint8_t> payload);
  bool handleLogin(const std::shared_ptr<Connection>& c, const TLoginInfo& info);
  // Returns false when a service step went on with the login (it resumes the connection).
  bool finishLogin(const std::shared_ptr<Connection>& c, const TLoginInfo& info, std::shared_ptr<Account> match);
  void handleState(const std::shared_ptr<Connection>& c, std::span<const std::uint8_t> payload);
  bool handleHeartbeat(const std::shared_ptr<Connection>& c, std::int32_t listIndex);
  bool handleChangeNamePassword(const std::shared_ptr<Connection>& c, const TNamePassword& np);
  void handleRelay(const std::shared_ptr<Connection>& c, std::uint8_t code, std::span<const std::uint8_t> payload);
  bool handleChat(const std::shared_ptr<Connection>& c, std::span<const std::uint8_t> payload);
  bool handleOffice(const std::shared_ptr<Connection>& c, std::uint8_t code, std::span<const std::uint8_t> payload);
  // Runs `work` on the worker pool with an output bound to `c`, then resumes `c`.
  void runService(const std::shared_ptr<Connection>& c, std::function<void(SessionOutput&)> work);
  Requester requesterOf(const Account& a) const;
  void disconnected(const std::shared_ptr<Connection>& c);

  TLoginResult loginResultTemplate() const;
  // Sends to every online account (optionally skipping one), each queue pausing `gap` after it.
  void broadcast(const SharedBytes& msg, std::chrono::milliseconds gap, const Account* skip = nullptr);
  void broadcastState(std::int32_t userId, const std::string& text, bool audio, bool video,
                      std::chrono::milliseconds gap, const Account* skip = nullptr);
  void queueDirectory(const std::shared_ptr<Connection>& c, const std::shared_ptr<const Table>& t);
  std::chrono::milliseconds gap(int ms) const;

  SessionSettings settings_;
  std::shared_ptr<AccountStore> store_;
  std::shared_ptr<SessionServices> services_;
  DatagramSender sendDatagram_;
  asio::thread_pool workers_;

  mutable std::mutex tableMutex_;
  std::shared_ptr<const Table> table_;

  mutable std::mutex connMutex_;
  std::vector<std::weak_ptr<Connection>> connections_;
  std::size_t liveConnections_ = 0;

  // Endpoints that asked for their address recently: the only ones hole-punching packets go to.
  std::mutex echoMutex_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> echoed_;
  std::chrono::steady_clock::time_point echoPruned_{};
};

}  // namespace mirelo::server
