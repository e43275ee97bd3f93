// Client sessions and the online table: the TCP dispatcher (login, presence, heartbeat, relay,
// change of name and password), the online check and the UDP endpoint of the server port.
//
// Threads: every connection's messages are handled in arrival order on that connection's strand
// (the next message is read only when the previous one is handled). Password checks run on a
// pool of their own with a bounded queue, database work on the worker pool, so that a storm of
// logins never holds up storing; the connection resumes reading when they are done. A presence
// change written at once to thousands is shared with a fan-out helper (fan_out.h). Every
// connection has one outbound queue with at most one write in flight; the pauses between messages
// that clients expect are timers on that queue, so they never delay another connection. Account
// state is guarded per account; the organisation is an immutable snapshot swapped whole on reload.
//
// The parts, one source file each: connection.cpp (a connection and its write queue),
// online_table.cpp (accounts with their session state and every change of it), login.cpp (login,
// kick, the directory, renames), presence.cpp (state changes, heartbeat, logout and write-off,
// online check, broadcasts), relay.cpp (what the code table says: relayed records, chat messages
// stored for offline receivers, office requests on the worker pool),
// udp_endpoint.cpp, address_filter.cpp; network.cpp plugs the hub into the service.
#pragma once

#include <asio.hpp>
#include <asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/presence.h"
#include "protocol/records.h"
#include "server/org/org.h"
#include "server/sessions/background_pool.h"
#include "server/sessions/cluster_link.h"
#include "server/sessions/fan_out.h"
#include "server/sessions/services.h"
#include "server/sessions/udp_endpoint.h"

namespace mirelo::server {

// The two presence texts with a fixed meaning, as every program of the protocol spells them.
inline constexpr const char* kOfflineText = presence::kOffline.data();
inline constexpr const char* kOnlineText = presence::kOnline.data();
inline constexpr const char* kOldVersionText = "你的程序太老了，请从服务器下载最新版程序！";
inline constexpr const char* kBadLoginText = "请检查用户名和密码！";
inline constexpr const char* kKickedText = "相同的用户在其它位置刚刚登录！";
inline constexpr const char* kAccountDeletedText = "您所使用的帐号已被删除！";
inline constexpr const char* kBusyText = "服务器忙，请稍后再登录！";

struct SessionSettings {
  // Pauses between the messages of a bulk send, as old clients expect them; off on large sites.
  bool pacing = true;
  std::chrono::milliseconds onlineCheckInterval{300000};
  std::chrono::milliseconds guardTime{60000};
  // An undeliverable message writes off a receiver silent for longer than this.
  std::chrono::milliseconds silenceLimit{70000};
  std::chrono::milliseconds onlineGuardTime{600000};
  // How long a broadcast message may wait for others to the same receiver (see
  // Connection::sendLazy); 0: each goes at once.
  std::chrono::milliseconds broadcastFlush{20};
  // A connection whose unsent messages pass this many bytes has stopped reading: it is closed.
  std::size_t maxQueueBytes = 8u << 20;
  // Network filter: allowed and denied address prefixes ([UserInfo] IP and limitIP).
  std::string allowedIP, deniedIP;
  // What a login answer carries besides success.
  bool serverFtp = true, clientFtp = true;
  std::string urlName, updateFile;
  std::string ftpUser, ftpPassword, ftpHost, ftpPath;
  int ftpPort = 0;
  // Database work (stores, office requests, renames).
  unsigned workerThreads = 2;
  // Password checks: their own threads, and at most this many waiting; a login beyond that is
  // answered busy and closed.
  unsigned loginThreads = 2;
  std::size_t loginQueue = 4096;
  // Nice levels the password checks run below the sockets. When they compete for the cores (a
  // storm of logins), the sessions already open keep their pace: with the checks at the same
  // level a heartbeat waited up to 150-300 ms for an answer, three levels down 65-100 ms, at
  // the price of logins finishing some 10-20 % later; five or more levels starve the checks.
  int loginNiceness = 3;
  // A connection that has not logged in after this long is closed (0: never); on the TLS port
  // the handshake is part of that time.
  std::chrono::milliseconds loginTimeout{60000};
  // TLS handshakes in progress at most (0: no bound); beyond it the TLS port accepts no more
  // connections until one ends, so strangers who start handshakes and stall cost a bounded
  // amount of memory and CPU.
  std::size_t tlsHandshakes = 256;
  // Threads that share the writes of a presence change with the socket thread that received it
  // (0: it writes them all).
  unsigned fanOutThreads = 1;
  // UDP endpoint: registered echo addresses kept at most (the oldest go first), and how often one
  // source address may get an answer larger than its request.
  std::size_t echoEntries = 1u << 18;
  std::chrono::milliseconds largeAnswerInterval{10000};
};

// Database side of the sessions. Both calls run on a worker thread and may block.
class AccountStore {
 public:
  virtual ~AccountStore() = default;
  // Whether `entered` is the password of the account whose stored value is `stored`. A clear-text
  // stored value is replaced by its hash on the way: the new value goes to `*replacement`.
  virtual bool verifyPassword(std::int32_t userId, const std::string& stored,
                              const std::string& entered, std::string* replacement) = 0;
  // Spends the time of one verification against a dummy hash and fails: an unknown name takes
  // as long to refuse as a wrong password, so answers tell no stranger which names exist.
  virtual void verifyNobody(const std::string& entered) = 0;
  // Stores a new display name and, when given, a new password. Returns the new stored password
  // value (a hash) when one was set. Throws when the database refuses or the row is gone.
  virtual std::optional<std::string> changeNamePassword(std::int32_t userId, const std::string& name,
                                                        const std::optional<std::string>& password) = 0;
  // The stored password value of an account as the database has it now (another node of a
  // cluster changed it); none when unknown.
  virtual std::optional<std::string> storedPassword(std::int32_t /*userId*/) { return std::nullopt; }
};

class Connection;
struct OnlineAccount;
struct OnlineTable;
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

class SessionHub : public std::enable_shared_from_this<SessionHub> {
 public:
  SessionHub(SessionSettings settings, std::shared_ptr<AccountStore> store, DatagramSender sendDatagram);
  ~SessionHub();

  // Plugs in the stored services; without them messages for offline users are dropped and
  // office requests ignored. Set before clients connect.
  void setServices(std::shared_ptr<SessionServices> services) { services_ = std::move(services); }

  // Joins a cluster of servers on the same database: other nodes are told of the accounts held
  // here, and messages for accounts they hold go to them. Set before clients connect. The events
  // object is what the link calls back (it keeps the hub only weakly).
  void setCluster(std::shared_ptr<ClusterLink> link);
  std::shared_ptr<ClusterEvents> clusterEvents();

  // Where failed requests are told (the code, the account's login name, the error's text); the
  // server writes them to its daily log. Set before clients connect; called from any thread.
  using FailureLog = std::function<void(int code, const std::string& account, const std::string& error)>;
  void setFailureLog(FailureLog log) { failureLog_ = std::move(log); }

  // Installs a freshly loaded organisation, carrying the sessions of accounts that stay over
  // (their LastActive becomes 0). Online accounts that vanished get the deleted-account datagram.
  void setDirectory(std::shared_ptr<const OrgSnapshot> org);

  // A client connected (the hub owns the socket from now on); `tls` is the TLS port's context,
  // null on the plain port.
  void accept(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls = nullptr);
  // Calls `next` (on this or another thread) once a TLS handshake may begin: at once while fewer
  // than SessionSettings::tlsHandshakes are in progress, else when one ends. One caller waits
  // at a time (the TLS port's acceptor); a second call replaces the first's `next`.
  void whenHandshakeFree(std::function<void()> next);
  // One datagram on the server port.
  void datagram(std::span<const std::uint8_t> data, const asio::ip::udp::endpoint& from) {
    udp_.datagram(data, from);
  }
  // The periodic online check.
  void onlineCheck();
  // Closes every connection (listening ends).
  void closeAll();
  // Ends the hub's threads and pools: closes every connection, lets the work in hand finish and
  // drops what waits. Called once the hub is no longer fed (idempotent; the destructor calls it).
  void shutdown();

  // Tick count in milliseconds, compared by unsigned difference.
  static std::uint32_t tick();

  // Counts for the status display.
  std::size_t onlineCount() const;
  // The accounts online now, in directory order: user ID, login name, display name, presence.
  struct OnlineEntry {
    std::int32_t userId = 0;
    std::string userCode, userName, stateText;
  };
  std::vector<OnlineEntry> onlineAccounts() const;

  // What the hub holds alive right now, read cheaply from counters kept as objects come and go:
  // after every client has gone, each figure but `online` is back at zero, however the
  // connections ended. For the operator ("admin stats", the hourly line of the daily log).
  struct LiveCounts {
    std::size_t connections = 0;    // connection objects alive (plain and TLS)
    std::size_t tlsConnections = 0;  // of them on the TLS port
    std::size_t sessions = 0;        // of them logged in
    std::size_t pendingLogins = 0;   // logins between their request and their answer
    std::size_t loginTimers = 0;     // login time limits armed
    std::size_t tlsHandshakes = 0;   // TLS handshakes in progress
    std::size_t registered = 0;      // entries of the hub's connection list
    std::size_t flushWaiting = 0;    // connections waiting for the broadcast flush
    std::size_t online = 0;          // accounts online (here or, in a cluster, on other nodes)
  };
  LiveCounts liveCounts() const;

  const SessionSettings& settings() const { return settings_; }

  // A request of `c` with `code` failed.
  void failed(const Connection& c, int code, const std::string& error);
  void failed(int code, const std::string& account, const std::string& error);
  // Runs `fn` on the worker pool.
  template <class F>
  void postWork(F&& fn) {
    asio::post(workers_, std::forward<F>(fn));
  }

 private:
  friend class Connection;
  class Output;
  class ClusterSide;

  // Cluster hooks (no-ops without a cluster); see cluster_side.cpp.
  ClusterPresence presenceOf(const OnlineAccount& a) const;
  void clusterLoggedIn(const OnlineAccount& a);
  void clusterPresence(const OnlineAccount& a);
  void clusterLoggedOut(const OnlineAccount& a);
  // A message for `target` that has no connection here: when another node holds the account it
  // goes there and true is returned; `done` then tells whether that node took it.
  bool clusterForward(const OnlineAccount& target, std::vector<std::uint8_t> message,
                      std::function<void(bool taken)> done = nullptr);
  // The undelivered-message check for an account held here: written off when silent too long.
  void writeOffIfSilent(OnlineAccount& target) { writeOffIfSilent(target, settings_.guardTime, settings_.silenceLimit); }

  // What the others are told when an account's state changes (the changes themselves are
  // OnlineAccount's methods). Its session here ended: shown offline everywhere.
  void logOut(OnlineAccount& a);
  // An online account held here that has been silent for longer than `silence` and is not guarded
  // (for `guard`) is written off and shown offline everywhere; true when it was.
  bool writeOffIfSilent(OnlineAccount& a, std::chrono::milliseconds guard, std::chrono::milliseconds silence);
  // A newer login took the account over: its old connection is told and no longer speaks for it.
  void tellKicked(Connection& old);

  // `c` has broadcast messages waiting: flushed within settings().broadcastFlush.
  void flushLater(std::shared_ptr<Connection> c);

  std::shared_ptr<const OnlineTable> table() const;
  std::shared_ptr<OnlineAccount> accountOf(const Connection& c) const;  // bound to this connection
  // The same in a snapshot the caller holds (a relayed message looks up sender and receiver in one).
  std::shared_ptr<OnlineAccount> accountOf(const OnlineTable& t, const Connection& c) const;
  std::shared_ptr<OnlineAccount> accountById(std::int32_t userId) const;

  // Handlers, on the connection's strand. Return false when the connection is to pause until
  // an asynchronous step resumes it.
  bool handle(const std::shared_ptr<Connection>& c, std::uint8_t code, std::span<const std::uint8_t> payload);
  bool handleLogin(const std::shared_ptr<Connection>& c, const TLoginInfo& info);
  // The account whose password `info` carries, or none; on a login worker.
  std::shared_ptr<OnlineAccount> checkLogin(const TLoginInfo& info);
  std::string accountName(const Connection& c) const;
  // Returns false when a service step went on with the login (it resumes the connection).
  bool finishLogin(const std::shared_ptr<Connection>& c, const TLoginInfo& info, std::shared_ptr<OnlineAccount> match);
  void handleState(const std::shared_ptr<Connection>& c, std::span<const std::uint8_t> payload);
  bool handleHeartbeat(const std::shared_ptr<Connection>& c, std::int32_t listIndex);
  bool handleChangeNamePassword(const std::shared_ptr<Connection>& c, const TNamePassword& np);
  void handleRelay(const std::shared_ptr<Connection>& c, std::uint8_t code, std::span<const std::uint8_t> payload);
  bool handleChat(const std::shared_ptr<Connection>& c, std::span<const std::uint8_t> payload);
  // Keeps a message for its receiver's next login; once it is stored, the sender gets its receipt
  // on `out` when `acknowledge`. A failure is told to `out`. On a worker.
  void storeAndAcknowledge(const TChatMessage& msg, SessionOutput& out, bool acknowledge);
  bool handleOffice(const std::shared_ptr<Connection>& c, std::uint8_t code, std::span<const std::uint8_t> payload);
  // Runs `work` on the worker pool with an output bound to `c`, then resumes `c`. A failure is
  // logged as one of a request with `code`.
  void runService(const std::shared_ptr<Connection>& c, int code, std::function<void(SessionOutput&)> work);
  Requester requesterOf(const OnlineAccount& a) const;
  void disconnected(const std::shared_ptr<Connection>& c);

  TLoginResult loginResultTemplate() const;
  // Sends to every online account (optionally skipping one), each queue pausing `gap` after it.
  // `atOnce` (without a pause): receivers with nothing queued are written from this thread in
  // one pass, like relayed messages, instead of one strand handler each. For a lone change that
  // thousands wait for; never for the broadcasts of a login, which would hold this thread for a
  // write per receiver where queued messages go out batched. Otherwise, without a pause, each
  // receiver gets it with its next write or the next broadcast flush (Connection::sendLazy).
  void broadcast(const SharedBytes& msg, std::chrono::milliseconds gap, const OnlineAccount* skip = nullptr,
                 bool atOnce = false);
  void broadcastState(std::int32_t userId, const std::string& text, bool audio, bool video,
                      std::chrono::milliseconds gap, const OnlineAccount* skip = nullptr);
  void queueDirectory(const std::shared_ptr<Connection>& c, const std::shared_ptr<const OnlineTable>& t);
  std::chrono::milliseconds gap(int ms) const;

  SessionSettings settings_;
  // Counters behind liveCounts(), kept by the objects themselves; declared before the pools so
  // that work they drop on destruction still finds them.
  struct Live {
    std::atomic<std::size_t> connections{0}, tls{0}, sessions{0}, pendingLogins{0}, loginTimers{0};
  };
  // TLS handshakes in progress and the acceptor waiting for one to end.
  mutable std::mutex handshakeMutex_;
  std::size_t handshakes_ = 0;
  std::function<void()> handshakeWaiter_;
  void handshakeBegun();
  void handshakeEnded();
  Live live_;
  std::shared_ptr<AccountStore> store_;
  std::shared_ptr<SessionServices> services_;
  std::shared_ptr<ClusterLink> cluster_;
  UdpEndpoint udp_;
  FailureLog failureLog_;
  asio::thread_pool workers_;
  BackgroundPool loginWorkers_;
  FanOut fanOut_;
  std::atomic<std::size_t> loginsWaiting_{0};
  std::atomic<bool> shutDown_{false};

  mutable std::mutex tableMutex_;
  std::shared_ptr<const OnlineTable> table_;

  mutable std::mutex lazyMutex_;
  std::vector<std::shared_ptr<Connection>> lazy_;  // waiting for the next broadcast flush
  bool lazyArmed_ = false;

  // Every accepted connection, so that closeAll() reaches them. A connection takes its entry out
  // when it is destroyed (Connection::~Connection), so the list is exactly the live ones.
  mutable std::mutex connMutex_;
  std::list<std::weak_ptr<Connection>> connections_;
  void forget(std::list<std::weak_ptr<Connection>>::iterator entry);
};

}  // namespace mirelo::server
