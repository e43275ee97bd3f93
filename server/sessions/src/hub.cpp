/*
 * Keeps the live connections and the account table, and routes incoming messages to their
 * handlers. An accepted socket is filtered by address, registered, counted if it speaks TLS and
 * then started; its messages come back through handle(), which picks a handler by role and code. A
 * directory reload builds a new table and swaps the pointer under tableMutex_, so readers take a
 * pointer from table() and lock just the account they look at. Handshakes, the connection list and
 * the lazy flush list have a mutex each, and callbacks and closes run after those locks are
 * released.
 */
#include "server/sessions/hub.h"

#include <algorithm>

#include "protocol/framing.h"
#include "server/sessions/address_filter.h"
#include "server/sessions/connection.h"
#include "server/sessions/online_table.h"

namespace mirelo::server {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Ms = std::chrono::milliseconds;

SessionHub::SessionHub(SessionSettings settings, std::shared_ptr<AccountStore> store, DatagramSender sendDatagram)
    : settings_(std::move(settings)),
      store_(std::move(store)),
      udp_(std::move(sendDatagram), settings_.echoEntries, settings_.largeAnswerInterval),
      workers_(std::max(1u, settings_.workerThreads)),
      loginWorkers_(std::max(1u, settings_.loginThreads), "mirelo-login", settings_.loginNiceness),
      fanOut_(settings_.fanOutThreads),
      table_(std::make_shared<OnlineTable>()) {}

SessionHub::~SessionHub() { shutdown(); }

void SessionHub::shutdown() {
  // Runs once: the destructor calls this again after an explicit shutdown and returns here.
  if (shutDown_.exchange(true)) return;
  {
    // The acceptor's owner may be gone by the time the last handshake ends.
    std::lock_guard lock(handshakeMutex_);
    handshakeWaiter_ = nullptr;
  }
  closeAll();
  {
    // A flush that will not come any more: the list would keep its connections (and they this hub).
    std::lock_guard lock(lazyMutex_);
    lazy_.clear();
  }
  // The work in hand finishes (it hands results to connections that are closing).
  loginWorkers_.join();
  // A pass begun after this still completes, because FanOut::run() sees the stop and does all
  // shares on the calling thread. Jobs still running in workers_ can therefore use it until the
  // join below.
  fanOut_.stop();
  workers_.join();
}

// Empty before a login. An id that has left the table is shown as its number, so 42 becomes "42".
std::string SessionHub::accountName(const Connection& c) const {
  if (c.userId == 0) return {};
  auto a = accountById(c.userId);
  return a ? a->info->userCode : std::to_string(c.userId);
}

void SessionHub::failed(const Connection& c, int code, const std::string& error) {
  failed(code, accountName(c), error);
}

// Called from catch blocks of posted jobs, so an exception from the log callback must not get out
// of here.
void SessionHub::failed(int code, const std::string& account, const std::string& error) {
  if (!failureLog_) return;
  try {
    failureLog_(code, account, error);
  } catch (...) {
  }
}

// Cut to 32 bits, so it wraps after about 49.7 days. Unsigned subtraction still gives the right
// distance across the wrap: 5 - 4294967290 is 11.
std::uint32_t SessionHub::tick() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

Ms SessionHub::gap(int ms) const { return settings_.pacing ? Ms(ms) : Ms(0); }

// The caller's pointer keeps its table alive after setDirectory() swaps in another, so indexes
// read from it stay valid for that table.
std::shared_ptr<const OnlineTable> SessionHub::table() const {
  std::lock_guard lock(tableMutex_);
  return table_;
}

std::shared_ptr<OnlineAccount> SessionHub::accountById(std::int32_t userId) const {
  auto t = table();
  auto it = t->byId.find(userId);
  return it == t->byId.end() ? nullptr : t->accounts[it->second];
}

std::shared_ptr<OnlineAccount> SessionHub::accountOf(const Connection& c) const {
  if (c.userId == 0) return nullptr;
  return accountOf(*table(), c);
}

// The user id alone is not enough: a connection whose account was taken over keeps its id, but the
// account's conn no longer points to it, and the answer is null. The lock is released on return,
// so the binding may change afterwards.
std::shared_ptr<OnlineAccount> SessionHub::accountOf(const OnlineTable& t, const Connection& c) const {
  if (c.userId == 0) return nullptr;
  auto a = t.byUserId(c.userId);
  if (!a) return nullptr;
  std::lock_guard lock(a->m);
  auto bound = a->conn.lock();
  return bound.get() == &c ? a : nullptr;
}

void SessionHub::setDirectory(std::shared_ptr<const OrgSnapshot> org) {
  {
    // The same snapshot again (the service starts listening after its load): nothing changes,
    // and the sessions of logins under way stay where they are.
    std::lock_guard lock(tableMutex_);
    if (table_->org == org) return;
  }
  // Built before the lock is taken, so that readers of the current table do not wait for it.
  auto fresh = OnlineTable::build(std::move(org));
  std::vector<std::pair<std::string, std::int32_t>> vanished;
  {
    std::lock_guard lock(tableMutex_);
    // Carrying over and swapping share one lock: a caller of table() gets the old table or the
    // finished new one, not one in between. A login that was checking a password meanwhile looks
    // its account up again by id.
    vanished = fresh->carryOver(*table_);
    table_ = fresh;
  }
  for (auto& [ip, port] : vanished) {
    std::error_code ec;
    auto addr = asio::ip::make_address(ip, ec);
    if (ec) continue;
    TLoginResult r;
    r.Success = false;
    r.Message = kAccountDeletedText;
    udp_.send({addr, static_cast<unsigned short>(port)}, buildMessage(cmdLoginResult, r));
  }
}

void SessionHub::accept(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls) {
  // Not make_shared: a weak reference (an account's last connection) would then keep the whole
  // object's memory, buffers included, until that reference goes too.
  std::shared_ptr<Connection> c(new Connection(shared_from_this(), std::move(socket), std::move(tls)));
  // A connection from a refused network is closed without being read.
  if ((!settings_.allowedIP.empty() && !addressMatches(c->peerIP, settings_.allowedIP)) ||
      (!settings_.deniedIP.empty() && addressMatches(c->peerIP, settings_.deniedIP))) {
    c->close();
    return;
  }
  {
    std::lock_guard lock(connMutex_);
    // The iterator is kept so that forget() can erase this entry without a search; list iterators
    // survive changes to other entries.
    c->registration_ = connections_.insert(connections_.end(), c);
  }
  if (c->stream_.tls()) {
    // Counted before the acceptor asks for the next one.
    c->handshaking_ = true;
    handshakeBegun();
  }
  c->start();
}

// Runs next at once while there is room, otherwise parks it for handshakeEnded(). With a limit of
// 2 and 2 handshakes running it waits; when one ends, 1 < 2 and it runs. A limit of 0 means no
// limit. There is one slot, so a later parked call replaces an earlier one.
void SessionHub::whenHandshakeFree(std::function<void()> next) {
  {
    std::lock_guard lock(handshakeMutex_);
    if (settings_.tlsHandshakes != 0 && handshakes_ >= settings_.tlsHandshakes && !shutDown_) {
      handshakeWaiter_ = std::move(next);
      return;
    }
  }
  next();
}

void SessionHub::handshakeBegun() {
  std::lock_guard lock(handshakeMutex_);
  ++handshakes_;
}

void SessionHub::handshakeEnded() {
  std::function<void()> next;
  {
    std::lock_guard lock(handshakeMutex_);
    --handshakes_;
    if (handshakeWaiter_ && (settings_.tlsHandshakes == 0 || handshakes_ < settings_.tlsHandshakes)) {
      next = std::move(handshakeWaiter_);
      // A moved-from std::function has an unspecified value, so the slot is emptied explicitly
      // before the next test of it.
      handshakeWaiter_ = nullptr;
    }
  }
  // Outside the lock, because the callback may lead back to whenHandshakeFree() or
  // handshakeBegun(), which take the same mutex.
  if (next) next();
}

void SessionHub::forget(std::list<std::weak_ptr<Connection>>::iterator entry) {
  std::lock_guard lock(connMutex_);
  connections_.erase(entry);
}

void SessionHub::closeAll() {
  // The strong references are let go outside the lock: a connection that ends meanwhile takes its
  // own entry out (under that lock) when the last one goes.
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(connMutex_);
    all.reserve(connections_.size());
    for (auto& w : connections_)
      if (auto c = w.lock()) all.push_back(std::move(c));
  }
  for (auto& c : all) c->close();
}

// The numbers are read one after another under different locks, so they need not add up while
// connections come and go.
SessionHub::LiveCounts SessionHub::liveCounts() const {
  LiveCounts n;
  n.connections = live_.connections.load();
  n.tlsConnections = live_.tls.load();
  n.sessions = live_.sessions.load();
  n.pendingLogins = live_.pendingLogins.load();
  n.loginTimers = live_.loginTimers.load();
  {
    std::lock_guard lock(handshakeMutex_);
    n.tlsHandshakes = handshakes_;
  }
  {
    std::lock_guard lock(connMutex_);
    n.registered = connections_.size();
  }
  {
    std::lock_guard lock(lazyMutex_);
    n.flushWaiting = lazy_.size();
  }
  n.online = onlineCount();
  return n;
}

std::size_t SessionHub::onlineCount() const {
  auto t = table();
  std::size_t n = 0;
  for (auto& a : t->accounts) {
    std::lock_guard lock(a->m);
    if (!a->offline()) ++n;
  }
  return n;
}
std::vector<SessionHub::OnlineEntry> SessionHub::onlineAccounts() const {
  auto t = table();
  std::vector<OnlineEntry> out;
  for (auto& a : t->accounts) {
    std::lock_guard lock(a->m);
    if (a->offline()) continue;
    out.push_back({a->id(), a->info->userCode, a->userName, a->stateText});
  }
  return out;
}

// True lets the connection read on. False means that a handler has taken over and calls resume()
// when its answer is out, as a login does after its password check. Codes without a role or a case
// are ignored and reading goes on.
bool SessionHub::handle(const std::shared_ptr<Connection>& c, std::uint8_t code, std::span<const std::uint8_t> payload) {
  switch (serverRole(code)) {
    case ServerRole::Relay:
      handleRelay(c, code, payload);
      return true;
    case ServerRole::Store:
      return handleChat(c, payload);
    case ServerRole::Answer:
      return handleOffice(c, code, payload);
    case ServerRole::Session:
      break;
    case ServerRole::None:
      return true;
  }
  switch (code) {
    case cmdLogin:
      return handleLogin(c, decode<TLoginInfo>(payload));
    case cmdUserState:
      handleState(c, payload);
      return true;
    case cmdHeartbeat:
      return handleHeartbeat(c, decode<THeartbeat>(payload).ListIndex);
    case cmdChangeNamePassword:
      return handleChangeNamePassword(c, decode<TNamePassword>(payload));
    default:
      return true;
  }
}

}  // namespace mirelo::server
