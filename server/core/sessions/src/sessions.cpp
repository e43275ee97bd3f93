/*
 * Keeps the table of accounts with their presence and passes messages between client connections
 * through it. Bytes read from a socket are cut into messages in Connection::process and given to
 * SessionHub::handle, which answers, relays to another account's connection, or puts slow work on
 * the worker pool. A handler that returns false leaves its connection paused until resume() runs
 * on the strand, so one client's requests are handled in order. Outgoing messages pass through a
 * queue per connection, with one write at a time and optional pauses. Live account fields are
 * guarded by the account's mutex, the table pointer by tableMutex_. Datagrams are handled apart:
 * address echoes are answered, and peer datagrams go on to recently echoed endpoints.
 */
#include "server/core/sessions/sessions.h"

#include <algorithm>
#include <deque>
#include <unordered_map>

#include "protocol/framing.h"
#include "protocol/text.h"

namespace mirelo::server {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Ms = std::chrono::milliseconds;

namespace {

constexpr std::size_t kReadChunk = 2048;
constexpr std::size_t kMaxDatagram = 2048;
// The limit is tested before a message is added, so a batch may end above it by part of its last
// message.
constexpr std::size_t kBatchBytes = 64 * 1024;
constexpr auto kEchoLifetime = 10min;
// At this size datagram() first drops expired entries and, if that frees nothing, empties the
// whole map.
constexpr std::size_t kMaxEchoEntries = 1u << 20;

// One immutable buffer can sit in many connection queues at once, so a broadcast encodes its
// message a single time.
SharedBytes share(Bytes b) { return std::make_shared<const Bytes>(std::move(b)); }

template <class R>
SharedBytes message(std::uint8_t code, const R& r) {
  return share(buildMessage(code, r));
}

const SharedBytes& heartbeatAnswer() {
  // Built on the first call and then shared by the connections; initialization of a function-local
  // static is thread-safe in C++.
  static const SharedBytes answer = share(buildMessage(cmdHeartbeat));
  return answer;
}

// Relayed records whose second Integer is the sender's own user ID.
bool namesSenderAt4(std::uint8_t code) {
  // handleRelay compares that Integer with the account of the sending connection and drops a
  // mismatch. A code that falls to the default is relayed without this comparison, so a new record
  // with the sender at offset 4 must be added here.
  switch (code) {
    case cmdChatMessage:
    case cmdMessageStored:
    case cmdFileOffer:
    case cmdFileAbort:
    case cmdFileDone:
    case cmdFileResume:
    case cmdAudioData:
    case cmdAudioInvite:
    case cmdAudioReply:
    case cmdAudioCancel:
    case cmdAudioStop:
    case cmdVideoInvite:
    case cmdVideoCancel:
    case cmdVideoReply:
    case cmdVideoStop:
    case cmdVideoData:
    case cmdTyping:
    case cmdPeerAddress:
    case cmdMediaRelay:
      return true;
    default:
      return false;
  }
}

std::string dotted(const asio::ip::address& a) {
  // A dual-stack socket reports IPv4 peers as mapped IPv6 addresses. Turning them back to dotted
  // form lets the address lists and the echo keys compare plain IPv4 text.
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

std::string endpointKey(const std::string& ip, unsigned port) { return ip + ":" + std::to_string(port); }

// Strips the space character and no other whitespace; text made of spaces alone gives an empty
// string. For "  ab " the first hit is 2 and the last is 3, so 3 - 2 + 1 = 2 characters are taken.
std::string trimSpaces(const std::string& s) {
  auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// A ShortString[15] read straight from a raw record.
std::string rawShortString(std::span<const std::uint8_t> p, std::size_t off) {
  // The length byte comes from the sender, so it is cut to 15 to stay inside the field. The caller
  // must make sure that the 16 bytes from `off` exist.
  std::size_t n = std::min<std::size_t>(p[off], 15);
  return std::string(reinterpret_cast<const char*>(p.data() + off + 1), n);
}

}  // namespace

// Picks the requests that handle() passes to the services on the worker pool. A code missing here
// never reaches services_->request.
bool isOfficeCode(std::uint8_t code) {
  switch (code) {
    case cmdSysMsgSend:
    case cmdSysMsgDelete:
    case cmdBoardSave:
    case cmdBoardGet:
    case cmdBoardDelete:
    case cmdWorkSave:
    case cmdWorkGet:
    case cmdWorkDelete:
    case cmdWorkQuery:
      return true;
    default:
      return false;
  }
}

// Compares whole dot-separated components from the left, so an entry is a prefix of an address.
// The entry "10.1" covers addresses whose first two parts are 10 and 1, but not one that starts
// with 10.12, which a plain text comparison would accept.
bool addressMatches(std::string_view address, std::string_view list) {
  auto split = [](std::string_view s, auto isSep) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    // The bound is inclusive, so text ending in a separator yields a last empty part, and empty
    // text yields one empty part. "a," gives "a" and "".
    while (i <= s.size()) {
      std::size_t j = i;
      while (j < s.size() && !isSep(s[j])) ++j;
      parts.push_back(s.substr(i, j - i));
      i = j + 1;
    }
    return parts;
  };
  auto addr = split(address, [](char c) { return c == '.'; });
  auto entries = split(list, [](char c) { return c == ';' || c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
  for (auto e : entries) {
    while (!e.empty() && e.back() == '.') e.remove_suffix(1);
    // Doubled separators and entries made of dots alone end up empty here and match nothing.
    if (e.empty()) continue;
    auto comps = split(e, [](char c) { return c == '.'; });
    // Besides being unable to match, a longer entry would make std::equal read past the end of
    // `addr`, because it is given no end for the second range.
    if (comps.size() > addr.size()) continue;
    if (std::equal(comps.begin(), comps.end(), addr.begin())) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// The online table

struct SessionHub::Account {
  std::shared_ptr<const DirectorySnapshot> dir;  // keeps `info` alive
  const TEmployeeInfo* info = nullptr;           // the fields that only a reload changes

  // Guards the live fields below and the cached directory item. `info` is set before the table is
  // published and not changed after, so id() reads it without the lock. The mutex is not
  // recursive: whoever holds it must not call accountOf, requesterOf or broadcast for this
  // account.
  mutable std::mutex m;
  std::string userName;
  std::string storedPassword;
  // Presence is this text itself: offline() compares it with kOfflineText. An account with that
  // text gets no broadcasts or relayed messages, even while `conn` is still bound.
  std::string stateText = kOfflineText;
  std::string localIP, peerIP, machineId;
  std::int32_t localPort = 0, peerPort = 0;
  bool audio = false, video = false;
  // Weak, so the table does not keep a finished connection alive; lock() gives null once it is
  // gone.
  std::weak_ptr<Connection> conn;
  std::uint32_t lastActive = 0, beatCount = 0;
  // Raised at login and lowered when the login sequence has been written. Meanwhile state messages
  // and heartbeats leave the presence alone.
  bool busy = false;
  std::uint32_t busySince = 0;

  std::int32_t id() const { return info->UserID; }
  bool offline() const { return stateText == kOfflineText; }
  // The caller holds the mutex. Unsigned subtraction survives the wrap of the 32-bit clock: with
  // busySince 4294967290 and now 10 the difference is 16 ms. The guard also ends by itself after
  // `limit`, even if nobody clears `busy`.
  bool guarded(std::uint32_t now, Ms limit) const {
    return busy && now - busySince < static_cast<std::uint32_t>(limit.count());
  }
  // The caller holds the mutex and announces the change after releasing it. The audio, video and
  // busy fields stay as they are, so callers that want them cleared do it themselves.
  void goOffline() {
    stateText = kOfflineText;
    peerIP.clear();
    peerPort = 0;
    localIP.clear();
    localPort = 0;
    conn.reset();
  }
  // This account's cmdUserItem at position `index` of `count`. Every login sends every account,
  // so the encoded message is kept and reused until one of the fields it shows has changed.
  SharedBytes directoryItem(std::int32_t index, std::int32_t count) const {
    std::lock_guard lock(m);
    Shown now{userName, stateText, localIP, peerIP, machineId, localPort, peerPort, audio, video, index, count};
    // Position and count belong to the comparison because they are part of the encoded message.
    // Replacing the cached item does not disturb queues that still hold the former one, since they
    // share ownership of it.
    if (item_ && itemShows_ == now) return item_;
    TEmployeeListItem msg;
    msg.Index = index;
    msg.Count = count;
    msg.Employee = publicRecordLocked();
    item_ = std::make_shared<const std::vector<std::uint8_t>>(buildMessage(cmdUserItem, msg));
    itemShows_ = std::move(now);
    return item_;
  }

 private:
  // The key of the cached item. A live field that publicRecordLocked() copies into the message
  // must also appear here, or clients would keep getting a stale record after it changes.
  struct Shown {
    std::string userName, stateText, localIP, peerIP, machineId;
    std::int32_t localPort = 0, peerPort = 0;
    bool audio = false, video = false;
    std::int32_t index = 0, count = 0;
    bool operator==(const Shown&) const = default;
  };
  mutable SharedBytes item_;
  mutable Shown itemShows_;

  // The record as clients get it: no password, no server-side fields.
  TEmployeeInfo publicRecordLocked() const {
    // Starts from the directory record, then lays the live values over it. The caller holds the
    // mutex.
    TEmployeeInfo e = *info;
    e.UserName = userName;
    e.Password.clear();
    e.StateText = stateText;
    e.LocalIP = localIP;
    e.LocalPort = localPort;
    e.PeerIP = peerIP;
    e.PeerPort = peerPort;
    e.MachineId = machineId;
    e.HasAudioDevice = audio;
    e.HasVideoDevice = video;
    e.Busy = false;
    e.BusySince = 0;
    e.LastActive = 0;
    e.BeatCount = 0;
    e.Connection = 0;
    e.TreeNodeRef = 0;
    e.ChatSessionRef = 0;
    return e;
  }
};

// One generation of the directory. setDirectory replaces the table as a whole, so its vectors and
// indexes stay fixed once published; only the fields inside the accounts change.
struct SessionHub::Table {
  // Starts as an empty snapshot, so that `dir` can be followed before the first directory is set.
  std::shared_ptr<const DirectorySnapshot> dir = std::make_shared<DirectorySnapshot>();
  std::vector<std::shared_ptr<Account>> accounts;  // in directory order
  std::unordered_map<std::int32_t, std::size_t> byId;
  // Several accounts may share a user code, hence a list of positions; login tries them in
  // directory order.
  std::unordered_map<std::string, std::vector<std::size_t>> byCode;
};

// ---------------------------------------------------------------------------------------------
// One client connection

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The object must be owned by a shared_ptr before start(), send() or close() is called, because
  // these use shared_from_this(); reading therefore cannot begin in the constructor.
  Connection(std::shared_ptr<SessionHub> hub, asio::ip::tcp::socket socket)
      : hub_(std::move(hub)),
        strand_(asio::make_strand(socket.get_executor())),
        socket_(std::move(socket)),
        gapTimer_(strand_),
        reader_(Direction::ClientToServer) {
    // If the peer has already left, the address stays empty and the port 0. An empty address
    // matches no list entry, so such a connection is refused when an allow list is set.
    std::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) {
      peerIP = dotted(ep.address());
      peerPort = ep.port();
    }
  }

  using Strand = asio::strand<asio::any_io_executor>;
  const Strand& strand() const { return strand_; }

  void start() {
    // The hub and the accounts hold weak pointers, so the shared pointers captured by pending
    // handlers are what keep the connection alive.
    asio::dispatch(strand_, [self = shared_from_this()] { self->readMore(); });
  }

  // Queues one message; the queue pauses `gap` after writing it. Safe from any thread.
  void send(SharedBytes msg, Ms gap) { enqueue(Item{std::move(msg), nullptr, gapOf(gap)}); }

  // Queues messages made one at a time when the writer reaches them (a directory of thousands of
  // accounts is never held in memory whole). The generator returns null when done.
  void sendGenerated(std::function<SharedBytes()> gen, Ms gap) {
    enqueue(Item{nullptr, std::make_unique<Work>(Work{std::move(gen), {}}), gapOf(gap)});
  }

  // Runs `fn` on this strand once everything queued before it has been written.
  void after(std::function<void()> fn) { enqueue(Item{nullptr, std::make_unique<Work>(Work{{}, std::move(fn)}), 0}); }

  // Closes once the queue is written out.
  void closeAfterFlush() {
    // The mark never enters the queue: admit() turns it into closing_, which stops further reads,
    // and pump() closes the socket when it finds the queue empty.
    Item mark;
    mark.closeMark = true;
    enqueue(std::move(mark));
  }

  void close() {
    // Unlike closeAfterFlush(), this drops whatever is still queued.
    asio::dispatch(strand_, [self = shared_from_this()] { self->shutdown(); });
  }

  // Continues with the buffered messages after an asynchronous handler step (on the strand).
  void resume() {
    // Messages already in the reader must be handled before the socket is read again, so this goes
    // through process() and not straight to readMore(). Call it once per pause: a second call
    // could start a second read into the same buffer.
    paused_ = false;
    process();
  }

  bool closed() const { return closed_; }

  std::string peerIP;
  unsigned short peerPort = 0;
  // The account this connection logged in as (strand only) and whether another login took it.
  std::int32_t userId = 0;
  // Set from the strand of the connection that takes the account over, hence atomic. It keeps
  // heartbeats on the old connection from putting the account back online.
  std::atomic<bool> kicked{false};

 private:
  // A login storm queues millions of presence messages behind directories still being sent, so
  // a queued message is kept small: the shared bytes and its pause. Generators and callbacks are
  // rare and live apart.
  struct Work {
    // One of the two is set. A generator stays at the head of the queue until it returns null; a
    // callback runs once and is removed.
    std::function<SharedBytes()> gen;
    std::function<void()> callback;
  };
  struct Item {
    SharedBytes msg;
    std::unique_ptr<Work> work;
    std::int32_t gapMs = 0;
    bool closeMark = false;
    Ms gap() const { return Ms(gapMs); }
  };
  static std::int32_t gapOf(Ms gap) { return static_cast<std::int32_t>(gap.count()); }

  // Everything queued for this connection passes through here, in call order. On the strand with
  // nothing waiting it goes straight to the queue; from elsewhere it waits in the inbox, and only
  // the first item of a batch posts a drain to the strand: a broadcast to thousands of clients
  // costs one lock per connection, not one strand handler per message.
  void enqueue(Item item) {
    if (strand_.running_in_this_thread()) {
      std::unique_lock lock(inboxMutex_);
      // Going straight to the queue now would overtake messages that other threads put in the
      // inbox earlier.
      if (!inbox_.empty()) {
        inbox_.push_back(std::move(item));  // a drain is on its way
        return;
      }
      // The lock must be gone before pump(): it can run a callback that queues more on this same
      // connection and takes the mutex again.
      lock.unlock();
      admit(std::move(item));
      pump();
      return;
    }
    bool post = false;
    {
      std::lock_guard lock(inboxMutex_);
      inbox_.push_back(std::move(item));
      post = !drainPosted_;
      drainPosted_ = true;
    }
    if (post) asio::post(strand_, [self = shared_from_this()] { self->drain(); });
  }

  void drain() {
    std::vector<Item> items;
    {
      std::lock_guard lock(inboxMutex_);
      // The swap and the reset of drainPosted_ share one lock. An item arriving later therefore
      // sees false and posts a new drain, so none is left behind in the inbox.
      items.swap(inbox_);
      drainPosted_ = false;
    }
    // The whole batch is admitted before pumping, so that messages without a pause can go out in
    // one write.
    for (auto& it : items) admit(std::move(it));
    pump();
  }

  void admit(Item&& it) {
    if (closed_) return;
    if (it.closeMark) {
      closing_ = true;
      return;
    }
    if (it.msg) {
      // Counts messages that are ready in memory. Generated ones are not counted, as they are made
      // only when the writer reaches them.
      queuedBytes_ += it.msg->size();
      if (queuedBytes_ > hub_->settings().maxQueueBytes) {
        // The client stopped reading.
        shutdown();
        return;
      }
    }
    queue_.push_back(std::move(it));
  }

  void readMore() {
    if (closed_ || closing_) return;
    // Reads are started from start() and from process(), and process() runs after a read has
    // finished or a pause has ended, so one read at a time uses the reader's buffer.
    auto area = reader_.prepare(kReadChunk);
    socket_.async_read_some(asio::buffer(area.data(), area.size()),
                            asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec, std::size_t n) {
                              if (ec) {
                                self->shutdown();
                                return;
                              }
                              self->reader_.commit(n);
                              self->process();
                            }));
  }

  void process() {
    auto self = shared_from_this();
    while (!paused_ && !closed_) {
      auto m = reader_.next();
      if (!m) break;
      bool goOn = true;
      try {
        // False means that the rest of the request runs elsewhere and will call resume(). Until
        // then, messages already received wait in the reader and the socket is not read.
        goOn = hub_->handle(self, m->code, m->payload);
      } catch (...) {
        // A failed request gets no answer; the connection reads on.
      }
      if (!goOn) {
        paused_ = true;
        return;
      }
    }
    if (closed_) return;
    // Checked after next() has run dry, so complete messages that arrived ahead of the bad code
    // are still handled.
    if (reader_.failed()) {
      // A code outside the table: the message boundary is lost.
      shutdown();
      return;
    }
    readMore();
  }

  void pump() {
    // writing_ covers both the write and the pause after it. Starting another async_write
    // meanwhile could mix the bytes of two messages on the wire.
    if (writing_ || closed_) return;
    while (!queue_.empty()) {
      Item& front = queue_.front();
      if (front.work && front.work->callback) {
        // The callback is taken out and its item removed before the call, because it may queue
        // more messages and so enter pump() again and change the queue.
        auto cb = std::move(front.work->callback);
        queue_.pop_front();
        cb();
        // Such a nested pump() may have started a write or closed the connection; going on would
        // start a second write.
        if (closed_ || writing_) return;
        continue;
      }
      std::vector<SharedBytes> batch;
      std::size_t bytes = 0;
      Ms gap{0};
      if (front.work && front.work->gen) {
        // A generator holds its place at the head, so messages queued after a directory wait until
        // the directory is complete.
        gap = front.gap();
        // Paced: one message per write. Unpaced: as many as fit a batch.
        while (bytes < kBatchBytes) {
          SharedBytes m = front.work->gen();
          // The end is noticed on the call after the last message, when `front` becomes invalid
          // through the pop and must not be used again.
          if (!m) {
            queue_.pop_front();
            break;
          }
          bytes += m->size();
          batch.push_back(std::move(m));
          if (gap.count() > 0) break;
        }
        // A paced generator ends up here: its last message went out in the previous write, and
        // this round yields nothing, so the next item gets its turn.
        if (batch.empty()) continue;
      } else if (front.gapMs > 0) {
        gap = front.gap();
        batch.push_back(std::move(front.msg));
        queuedBytes_ -= batch.back()->size();
        queue_.pop_front();
      } else {
        // Stops at the first paced message, generator or callback, which keeps the queue order.
        // With messages of 30, 40 and 10 KB the sum after two is 70 KB, above the 64 KB limit, so
        // the third waits for the next write.
        while (!queue_.empty() && queue_.front().msg && queue_.front().gapMs == 0 && bytes < kBatchBytes) {
          bytes += queue_.front().msg->size();
          queuedBytes_ -= queue_.front().msg->size();
          batch.push_back(std::move(queue_.front().msg));
          queue_.pop_front();
        }
      }
      write(std::move(batch), gap);
      return;
    }
    // Reached when nothing is queued or being written, so a requested close does not cut off
    // earlier messages.
    if (closing_) shutdown();
  }

  // Writes whole messages (one or several in one call), then pauses `gap`.
  void write(std::vector<SharedBytes> batch, Ms gap) {
    writing_ = true;
    // These buffers point into the messages without owning them. The completion handler carries
    // `batch` along to keep the bytes alive until the write has ended.
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(batch.size());
    for (auto& m : batch) bufs.emplace_back(m->data(), m->size());
    asio::async_write(socket_, bufs,
                      asio::bind_executor(strand_, [self = shared_from_this(), batch = std::move(batch), gap](std::error_code ec, std::size_t) {
                        if (ec) {
                          self->writing_ = false;
                          self->shutdown();
                          return;
                        }
                        // writing_ stays true through the pause, so messages queued meanwhile wait
                        // for the timer.
                        if (gap.count() > 0) {
                          self->gapTimer_.expires_after(gap);
                          // The timer was built on the strand, so the handler runs there too. When
                          // shutdown() cancels the wait, the handler still runs, and pump()
                          // returns at once because closed_ is set.
                          self->gapTimer_.async_wait([self](std::error_code) {
                            self->writing_ = false;
                            self->pump();
                          });
                          return;
                        }
                        self->writing_ = false;
                        self->pump();
                      }));
  }

  void shutdown() {
    if (closed_) return;
    // Set before anything else, so that repeated calls, later sends and handlers still pending
    // find the connection closed and do nothing.
    closed_ = true;
    std::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    gapTimer_.cancel();
    queue_.clear();
    queuedBytes_ = 0;
    // The hub takes the account offline if it is still bound to this connection; an account that
    // has moved to another connection is left alone.
    hub_->disconnected(shared_from_this());
  }

  std::shared_ptr<SessionHub> hub_;
  // Members are initialized in declaration order: strand_ needs the executor of the socket
  // argument before socket_ moves it away, and gapTimer_ is built on strand_.
  Strand strand_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer gapTimer_;
  FrameReader reader_;
  std::deque<Item> queue_;
  // Guards inbox_ and drainPosted_, the part of the queue that other threads touch; queue_ itself
  // is worked on the strand.
  std::mutex inboxMutex_;
  std::vector<Item> inbox_;
  bool drainPosted_ = false;
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool paused_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

// ---------------------------------------------------------------------------------------------

SessionHub::SessionHub(SessionSettings settings, std::shared_ptr<AccountStore> store, DatagramSender sendDatagram)
    : settings_(std::move(settings)),
      store_(std::move(store)),
      sendDatagram_(std::move(sendDatagram)),
      workers_(std::max(1u, settings_.workerThreads)),
      table_(std::make_shared<Table>()) {}

SessionHub::~SessionHub() {
  // Tasks that have not started are given up, and join() waits for the running ones, because they
  // use the hub's members through `this`.
  workers_.stop();
  workers_.join();
}

// Milliseconds cut to 32 bits, which wrap after about 49.7 days. Values must be compared through
// their unsigned difference, not by which is larger. The steady clock is unaffected by changes of
// the system time.
std::uint32_t SessionHub::tick() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// With pacing off the pauses become 0, which also lets the writer join such messages into larger
// writes.
Ms SessionHub::gap(int ms) const { return settings_.pacing ? Ms(ms) : Ms(0); }

// The lock covers the copy of the pointer alone. A caller goes on with its own table, whose
// accounts stay alive, even if a reload replaces it meanwhile.
std::shared_ptr<const SessionHub::Table> SessionHub::table() const {
  std::lock_guard lock(tableMutex_);
  return table_;
}

std::shared_ptr<SessionHub::Account> SessionHub::accountById(std::int32_t userId) const {
  auto t = table();
  auto it = t->byId.find(userId);
  return it == t->byId.end() ? nullptr : t->accounts[it->second];
}

// Gives the account only while it is still bound to this very connection. After a takeover the
// older connection gets null here, so its further requests have no effect. Call it on the
// connection's strand and without holding the account's mutex.
std::shared_ptr<SessionHub::Account> SessionHub::accountOf(const Connection& c) const {
  if (c.userId == 0) return nullptr;
  auto a = accountById(c.userId);
  if (!a) return nullptr;
  std::lock_guard lock(a->m);
  auto bound = a->conn.lock();
  return bound.get() == &c ? a : nullptr;
}

// Builds the new table aside, carries the presence of surviving accounts over by user ID,
// publishes it in one step and then notifies online accounts that are gone from the directory.
void SessionHub::setDirectory(std::shared_ptr<const DirectorySnapshot> dir) {
  auto fresh = std::make_shared<Table>();
  fresh->dir = dir;
  fresh->accounts.reserve(dir->accounts.size());
  for (std::size_t i = 0; i < dir->accounts.size(); ++i) {
    auto a = std::make_shared<Account>();
    a->dir = dir;
    // Points into the snapshot's own vector, which the account's `dir` keeps alive.
    a->info = &dir->accounts[i];
    a->userName = a->info->UserName;
    if (i < dir->storedPasswords.size()) a->storedPassword = dir->storedPasswords[i];
    // emplace keeps the first entry if an ID occurs twice, so lookups by ID find the earlier
    // account.
    fresh->byId.emplace(a->info->UserID, i);
    fresh->byCode[a->info->UserCode].push_back(i);
    fresh->accounts.push_back(std::move(a));
  }

  std::vector<std::pair<std::string, std::int32_t>> vanished;
  std::lock_guard lock(tableMutex_);
  for (auto& old : table_->accounts) {
    // The lock order is table first, then account. Elsewhere the table lock is released before an
    // account is locked; calling table() while holding an account's mutex could deadlock against
    // this loop.
    std::lock_guard ol(old->m);
    auto it = fresh->byId.find(old->id());
    if (it == fresh->byId.end()) {
      if (!old->offline() && old->peerPort != 0) vanished.emplace_back(old->peerIP, old->peerPort);
      continue;
    }
    // The new account needs no lock, as no other thread can see it before the table is published.
    // Its name and password come from the new directory.
    Account& n = *fresh->accounts[it->second];
    n.localIP = old->localIP;
    n.localPort = old->localPort;
    n.stateText = old->stateText;
    n.peerIP = old->peerIP;
    n.peerPort = old->peerPort;
    n.audio = old->audio;
    n.video = old->video;
    n.beatCount = old->beatCount;
    n.conn = old->conn;
    n.machineId = old->machineId;
    n.lastActive = 0;
  }
  table_ = fresh;
  for (auto& [ip, port] : vanished) {
    std::error_code ec;
    auto addr = asio::ip::make_address(ip, ec);
    // A stored address that does not parse is skipped, and the remaining ones are still notified.
    if (ec) continue;
    TLoginResult r;
    r.Success = false;
    r.Message = kAccountDeletedText;
    sendDatagram_({addr, static_cast<unsigned short>(port)}, buildMessage(cmdLoginResult, r));
  }
}

void SessionHub::accept(asio::ip::tcp::socket socket) {
  auto c = std::make_shared<Connection>(shared_from_this(), std::move(socket));
  // A connection from a refused network is closed without being read.
  if ((!settings_.allowedIP.empty() && !addressMatches(c->peerIP, settings_.allowedIP)) ||
      (!settings_.deniedIP.empty() && addressMatches(c->peerIP, settings_.deniedIP))) {
    // It was not started and has no account, so closing it changes nobody's presence.
    c->close();
    return;
  }
  {
    std::lock_guard lock(connMutex_);
    if (connections_.size() > 64 && connections_.size() > 2 * liveConnections_) {
      std::erase_if(connections_, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
      liveConnections_ = connections_.size();
    }
    connections_.push_back(c);
    ++liveConnections_;
  }
  c->start();
}

void SessionHub::closeAll() {
  std::vector<std::weak_ptr<Connection>> all;
  {
    std::lock_guard lock(connMutex_);
    // The list is taken out under the lock and the connections are closed without it, so closing
    // does not hold up accept().
    all.swap(connections_);
    liveConnections_ = 0;
  }
  for (auto& w : all)
    if (auto c = w.lock()) c->close();
}

std::size_t SessionHub::connectionCount() const {
  std::lock_guard lock(connMutex_);
  return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(), [](const auto& w) {
    auto c = w.lock();
    return c && !c->closed();
  }));
}

std::size_t SessionHub::onlineCount() const {
  auto t = table();
  std::size_t n = 0;
  for (auto& a : t->accounts) {
    std::lock_guard lock(a->m);
    // Counts by presence text, not by open sockets. Accounts are locked one after another, so the
    // sum is not a picture of a single instant.
    if (!a->offline()) ++n;
  }
  return n;
}

TLoginResult SessionHub::loginResultTemplate() const {
  TLoginResult r;
  r.AlwaysOne = 1;
  r.FtpOnServerHost = settings_.serverFtp;
  r.FtpEnabled = settings_.clientFtp;
  r.UrlName = settings_.urlName;
  r.FtpUser = settings_.ftpUser;
  r.FtpPassword = settings_.ftpPassword;
  r.FtpPort = settings_.ftpPort;
  r.FtpHost = settings_.ftpHost;
  r.FtpPath = settings_.ftpPath;
  return r;
}

// Encoded once by the caller and queued for the connections of online accounts. `skip` is compared
// by identity, and null leaves nobody out.
void SessionHub::broadcast(const SharedBytes& msg, Ms gapAfter, const Account* skip) {
  auto t = table();
  for (auto& a : t->accounts) {
    if (a.get() == skip) continue;
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lock(a->m);
      if (a->offline()) continue;
      c = a->conn.lock();
    }
    // Sent after the account's mutex is released: if this is the connection of the running strand
    // and its queue overflows, send() shuts it down at once, and disconnected() locks the same
    // account.
    if (c) c->send(msg, gapAfter);
  }
}

void SessionHub::broadcastState(std::int32_t userId, const std::string& text, bool audio, bool video, Ms gapAfter,
                                const Account* skip) {
  TStateInfo s;
  s.UserID = userId;
  s.StateText = text;
  s.HasAudioDevice = audio;
  s.HasVideoDevice = video;
  s.StateFlag = 0;
  broadcast(message(cmdUserState, s), gapAfter, skip);
}

// Runs on the connection's strand. Returning true lets process() take the next message; returning
// false promises that resume() will be called on that strand later. Without that call the client
// would not be read again.
bool SessionHub::handle(const std::shared_ptr<Connection>& c, std::uint8_t code, std::span<const std::uint8_t> payload) {
  switch (code) {
    case cmdLogin:
      return handleLogin(c, decode<TLoginInfo>(payload));
    case cmdUserState:
      handleState(c, payload);
      return true;
    case cmdHeartbeat:
      return handleHeartbeat(c, peekInt32(payload, 0));
    case cmdChangeNamePassword:
      return handleChangeNamePassword(c, decode<TNamePassword>(payload));
    case cmdChatMessage:
      return handleChat(c, payload);
    default:
      // The two groups are tested separately, and a code in neither is ignored without an answer.
      if (isRelayCode(code)) handleRelay(c, code, payload);
      if (isOfficeCode(code)) return handleOffice(c, code, payload);
      return true;
  }
}

// Works in three stages: candidates are collected on the strand, passwords are checked on the
// worker pool, and finishLogin() changes the presence back on the strand.
bool SessionHub::handleLogin(const std::shared_ptr<Connection>& c, const TLoginInfo& info) {
  if (info.Version != ProtocolVersion) {
    TLoginResult r = loginResultTemplate();
    r.Success = false;
    r.Message = kOldVersionText;
    r.UrlName = settings_.updateFile;
    c->send(message(cmdLoginResult, r), Ms(0));
    return true;
  }
  // Candidates in table order; the first whose password checks out wins.
  std::vector<std::pair<std::shared_ptr<Account>, std::string>> candidates;
  {
    auto t = table();
    // An unknown user code leaves the list empty and ends in the same answer as a wrong password.
    auto it = t->byCode.find(info.UserCode);
    if (it != t->byCode.end())
      for (std::size_t i : it->second) {
        auto& a = t->accounts[i];
        std::lock_guard lock(a->m);
        candidates.emplace_back(a, a->storedPassword);
      }
  }
  // Password hashing is slow on purpose: it runs on the worker pool, and this connection reads
  // nothing more until the answer is out.
  asio::post(workers_, [this, c, info, candidates = std::move(candidates)]() mutable {
    std::shared_ptr<Account> match;
    for (auto& [a, stored] : candidates) {
      bool ok = false;
      std::string replacement;
      try {
        // If the check throws, the candidate counts as not matching and the next one is tried.
        ok = store_->verifyPassword(a->id(), stored, info.Password, &replacement);
      } catch (...) {
      }
      if (ok) {
        if (!replacement.empty()) {
          std::lock_guard lock(a->m);
          // The check ran without the lock, so the password may have been changed meanwhile. The
          // replacement belongs to the old value and must not overwrite a newer one.
          if (a->storedPassword == stored) a->storedPassword = replacement;
        }
        match = a;
        break;
      }
    }
    candidates.clear();
    auto strand = c->strand();
    asio::post(strand, [this, c = std::move(c), info = std::move(info), match = std::move(match)]() mutable {
      bool resumeNow = true;
      try {
        resumeNow = finishLogin(c, info, std::move(match));
      } catch (...) {
      }
      // False means that a service task is running and will resume the connection itself. If
      // finishLogin() throws, resumeNow is still true, so the connection does not stay paused.
      if (resumeNow) c->resume();
    });
  });
  return false;
}

bool SessionHub::finishLogin(const std::shared_ptr<Connection>& c, const TLoginInfo& info, std::shared_ptr<Account> match) {
  // The client left while its password was being checked; the table stays untouched, so the
  // account is not shown online with a dead connection.
  if (c->closed()) return true;
  if (!match) {
    TLoginResult r;
    r.Success = false;
    r.Message = kBadLoginText;
    c->send(message(cmdLoginResult, r), Ms(0));
    // The answer is written before the close takes effect.
    c->closeAfterFlush();
    return true;
  }
  const std::int32_t id = match->id();
  const std::uint32_t now = tick();

  // Logged in before on this connection as somebody else: that account goes offline.
  if (c->userId != 0 && c->userId != id) {
    if (auto prev = accountOf(*c)) {
      bool a, v;
      {
        std::lock_guard lock(prev->m);
        prev->goOffline();
        a = prev->audio = false;
        v = prev->video = false;
      }
      broadcastState(prev->id(), kOfflineText, a, v, gap(30), prev.get());
    }
  }

  // The same account on another live connection from another address: that one is told and
  // written off (its connection stays open, but it no longer speaks for the account).
  std::shared_ptr<Connection> old;
  {
    std::lock_guard lock(match->m);
    old = match->conn.lock();
  }
  // A repeated login on the same connection is no takeover and sends no kick message.
  if (old && old != c && !old->closed() && (old->peerIP != c->peerIP || old->peerPort != c->peerPort)) {
    TLoginResult r;
    r.Success = false;
    r.Message = kKickedText;
    old->send(message(cmdLoginResult, r), gap(30));
    old->kicked = true;
    bool a, v;
    {
      std::lock_guard lock(match->m);
      // This also unbinds the old connection, so its later disconnect cannot take the new login
      // offline.
      match->goOffline();
      match->busy = true;
      match->busySince = now;
      match->lastActive = now;
      a = match->audio;
      v = match->video;
    }
    broadcastState(id, kOfflineText, a, v, gap(10));
  }

  std::string stateText;
  bool audio, video;
  {
    std::lock_guard lock(match->m);
    // From here on messages for the account go to this connection. The fields change under one
    // lock, so other threads do not see half a login.
    match->conn = c;
    match->peerIP = fitGbk(c->peerIP, 15);
    match->peerPort = c->peerPort;
    match->localIP = info.LocalIP;
    match->localPort = info.LocalPort;
    match->machineId = info.MachineId;
    match->audio = info.HasAudioDevice;
    match->video = info.HasVideoDevice;
    match->stateText = info.StateText;
    match->lastActive = now;
    match->beatCount = 0;
    match->busy = true;
    match->busySince = now;
    stateText = match->stateText;
    audio = match->audio;
    video = match->video;
  }
  c->userId = id;
  c->kicked = false;

  TLoginResult ok = loginResultTemplate();
  ok.Success = true;
  // The order matters to the client: the result, then the directory, then the presence broadcast,
  // which includes this account and so waits behind the directory in its own queue.
  c->send(message(cmdLoginResult, ok), gap(30));
  queueDirectory(c, table());
  broadcastState(id, stateText, audio, video, gap(20));
  // The guard lasts until the whole login sequence has gone out.
  auto releaseGuard = [c, match] {
    // Queued as a callback, so it runs after the messages ahead of it are written. Renewing
    // lastActive there keeps a long directory transfer from counting as silence. If the connection
    // closes first, the callback is dropped and the guard runs out by time.
    c->after([match] {
      std::lock_guard lock(match->m);
      match->busy = false;
      match->busySince = 0;
      match->lastActive = tick();
    });
  };
  if (!services_) {
    releaseGuard();
    return true;
  }
  runService(c, [this, who = requesterOf(*match), releaseGuard](SessionOutput& out) {
    try {
      services_->afterLogin(who, out);
    } catch (...) {
    }
    // Queued after the replies of afterLogin(), so the guard covers them too, and also when the
    // service has thrown.
    releaseGuard();
  });
  return false;
}

// The generator keeps its table alive and walks one counter through the departments, then the
// accounts. With 3 departments and 5 accounts, a counter of 3 gives account 1 of 5, and a counter
// of 8 ends the list.
void SessionHub::queueDirectory(const std::shared_ptr<Connection>& c, const std::shared_ptr<const Table>& t) {
  std::size_t i = 0;
  c->sendGenerated(
      [t, i]() mutable -> SharedBytes {
        const std::size_t nd = t->dir->depts.size(), na = t->accounts.size();
        if (i < nd) {
          TDeptListItem item;
          item.Index = static_cast<std::int32_t>(i + 1);
          item.Count = static_cast<std::int32_t>(nd);
          item.Dept = t->dir->depts[i];
          item.Dept.NodeRef = 0;
          ++i;
          return message(cmdDeptItem, item);
        }
        if (i < nd + na) {
          std::size_t k = i - nd;
          ++i;
          // Encoded when the writer gets here, so it shows the presence at that moment and not at
          // login.
          return t->accounts[k]->directoryItem(static_cast<std::int32_t>(k + 1), static_cast<std::int32_t>(na));
        }
        return nullptr;
      },
      gap(30));
}

void SessionHub::handleState(const std::shared_ptr<Connection>& c, std::span<const std::uint8_t> payload) {
  auto a = accountOf(*c);
  if (!a) return;
  TStateInfo s = decode<TStateInfo>(payload);
  // Nobody sets another account's presence.
  if (s.UserID != a->id()) return;
  {
    std::lock_guard lock(a->m);
    const std::uint32_t now = tick();
    a->lastActive = now;
    // While the login guard holds, the state is dropped, but the client still counts as active.
    if (a->guarded(now, settings_.guardTime)) return;
    a->stateText = s.StateText;
    a->audio = s.HasAudioDevice;
    a->video = s.HasVideoDevice;
  }
  // The payload comes without its code byte, so the message is put together again from the
  // original bytes.
  Bytes raw(1 + payload.size());
  raw[0] = cmdUserState;
  std::copy(payload.begin(), payload.end(), raw.begin() + 1);
  broadcast(share(std::move(raw)), gap(30));
}

bool SessionHub::handleHeartbeat(const std::shared_ptr<Connection>& c, std::int32_t listIndex) {
  // Sent before any check, so a connection without a login is answered as well.
  c->send(heartbeatAnswer(), gap(30));
  if (listIndex < 0) return true;
  // Only ever the account this connection logged in as, whatever position the record names.
  if (c->userId == 0 || c->kicked) return true;
  auto a = accountById(c->userId);
  if (!a) return true;
  bool cameBack = false, audio = false, video = false, push = false;
  {
    std::lock_guard lock(a->m);
    auto bound = a->conn.lock();
    // Another connection speaks for the account now, so this heartbeat must not change its
    // presence.
    if (bound && bound != c) return true;
    const std::uint32_t now = tick();
    if (a->guarded(now, settings_.guardTime)) return true;
    a->lastActive = now;
    if (a->offline() || !bound) {
      // Written off while the connection stayed open: back online.
      a->stateText = kOnlineText;
      a->peerIP = fitGbk(c->peerIP, 15);
      a->peerPort = c->peerPort;
      a->conn = c;
      cameBack = true;
      audio = a->audio;
      video = a->video;
    } else if (++a->beatCount > 10) {
      // The counter is raised first and compared with 10, so the eleventh heartbeat triggers the
      // push and counting starts over.
      a->beatCount = 0;
      a->lastActive = now;
      push = true;
    }
  }
  // Done after the lock is released, because the broadcast locks this account again.
  if (cameBack) broadcastState(a->id(), kOnlineText, audio, video, gap(30));
  if (push && services_) {
    runService(c, [this, who = requesterOf(*a)](SessionOutput& out) { services_->pushSystemMessages(who, out); });
    return false;
  }
  return true;
}

bool SessionHub::handleChangeNamePassword(const std::shared_ptr<Connection>& c, const TNamePassword& np) {
  auto a = accountOf(*c);
  // Only one's own name and password.
  if (!a || np.UserID != a->id()) return true;
  std::optional<std::string> password;
  // A password that is empty or made of spaces means that the current one stays. Otherwise it is
  // passed on as typed, with its outer spaces.
  if (!trimSpaces(np.Password).empty()) password = np.Password;
  asio::post(workers_, [this, c, a, name = np.UserName, password]() mutable {
    std::optional<std::string> stored;
    bool ok = true;
    try {
      // The store comes first: if it throws, the account in memory keeps its old name and password
      // and nobody is told.
      stored = store_->changeNamePassword(a->id(), name, password);
    } catch (...) {
      ok = false;  // no answer
    }
    auto strand = c->strand();
    asio::post(strand, [this, c = std::move(c), a = std::move(a), name = std::move(name), stored = std::move(stored), ok]() mutable {
      if (ok) {
        {
          std::lock_guard lock(a->m);
          a->userName = name;
          if (stored) a->storedPassword = *stored;
        }
        TUserRenamed r;
        r.UserID = a->id();
        r.UserName = name;
        broadcast(message(cmdUserRenamed, r), gap(10));
      }
      // Needed after a failure too, or the client would stay paused for good.
      c->resume();
    });
  });
  return false;
}

Requester SessionHub::requesterOf(const Account& a) const {
  Requester r;
  r.userId = a.info->UserID;
  r.deptId = a.info->DeptID;
  r.levelId = a.info->LevelID;
  r.sendId = a.info->SendID;
  r.boardId = a.info->BoardID;
  r.userCode = a.info->UserCode;
  // The directory fields above need no lock, but the name can change at run time. The caller must
  // not hold this mutex.
  std::lock_guard lock(a.m);
  r.userName = a.userName;
  return r;
}

// What services use to reach clients. It works on a pool thread, where send() puts messages in the
// inbox, so replies leave in call order.
class SessionHub::Output : public SessionOutput {
 public:
  Output(SessionHub& hub, std::shared_ptr<Connection> c) : hub_(hub), c_(std::move(c)) {}
  void reply(std::vector<std::uint8_t> m, int gapMs) override { c_->send(share(std::move(m)), hub_.gap(gapMs)); }
  // False means that nothing was queued because the account is unknown or not connected. True
  // means queued, not yet received.
  bool sendTo(std::int32_t userId, std::vector<std::uint8_t> m, int gapMs) override {
    auto a = hub_.accountById(userId);
    if (!a) return false;
    std::shared_ptr<Connection> to;
    {
      std::lock_guard lock(a->m);
      if (!a->offline()) to = a->conn.lock();
    }
    if (!to) return false;
    to->send(share(std::move(m)), hub_.gap(gapMs));
    return true;
  }
  void broadcast(std::vector<std::uint8_t> m, int gapMs, std::int32_t skipUserId) override {
    // An ID of 0 leaves nobody out. The shared pointer keeps the skipped account alive during the
    // broadcast.
    auto skip = skipUserId ? hub_.accountById(skipUserId) : nullptr;
    hub_.broadcast(share(std::move(m)), hub_.gap(gapMs), skip.get());
  }
  bool isOnline(std::int32_t userId) override {
    auto a = hub_.accountById(userId);
    if (!a) return false;
    std::lock_guard lock(a->m);
    return !a->offline();
  }
  std::optional<Requester> account(std::int32_t userId) override {
    auto a = hub_.accountById(userId);
    if (!a) return std::nullopt;
    return hub_.requesterOf(*a);
  }

 private:
  SessionHub& hub_;
  std::shared_ptr<Connection> c_;
};

// Posts the resume itself, whether or not `work` throws, so the calling handler must return false
// and not resume a second time.
void SessionHub::runService(const std::shared_ptr<Connection>& c, std::function<void(SessionOutput&)> work) {
  asio::post(workers_, [this, c, work = std::move(work)]() mutable {
    {
      Output out(*this, c);
      try {
        work(out);
      } catch (...) {
        // A failed request gets no answer.
      }
    }
    work = nullptr;
    auto strand = c->strand();
    asio::post(strand, [c = std::move(c)]() mutable { c->resume(); });
  });
}

// The receiver's ID is at offset 0 and the sender's at offset 4. An online receiver gets the
// original bytes; for an offline one the message is stored; a message marked undelivered is stored
// and also prompts a check of the receiver.
bool SessionHub::handleChat(const std::shared_ptr<Connection>& c, std::span<const std::uint8_t> payload) {
  auto self = accountOf(*c);
  if (!self) return true;
  if (peekInt32(payload, 4) != self->id()) return true;  // forged sender
  auto target = accountById(peekInt32(payload, 0));
  if (!target) return true;  // unknown receiver: dropped
  std::shared_ptr<Connection> to;
  {
    std::lock_guard lock(target->m);
    if (!target->offline()) to = target->conn.lock();
  }
  TChatMessage msg = decode<TChatMessage>(payload);
  if (!to) {
    // Offline: stored for the next login, and the sender is told.
    if (!services_) return true;
    runService(c, [this, msg](SessionOutput& out) {
      // Only a message really stored is acknowledged: without the receipt the sender keeps it
      // and tries again.
      services_->storeMessage(msg);
      TMessageAck ack;
      // The receipt travels back, so the roles are swapped: for a message from 7 to 9 it has
      // TargetID 7 and SenderID 9.
      ack.TargetID = msg.SenderID;
      ack.SenderID = msg.ReceiverID;
      ack.TextLength = msg.TextLength;
      ack.Stamp = msg.Stamp;
      out.reply(buildMessage(cmdMessageStored, ack), 0);
    });
    return false;
  }
  if (msg.Stamp == kUndeliveredStamp) {
    // The sender could not reach the receiver itself: keep the message for the next login and
    // find out whether the receiver is still there.
    runService(c, [this, msg, target](SessionOutput&) {
      if (services_) {
        try {
          services_->storeMessage(msg);
        } catch (...) {
        }
      }
      {
        std::lock_guard lock(target->m);
        const std::uint32_t now = tick();
        if (target->guarded(now, settings_.guardTime)) return;
        // A receiver heard from within silenceLimit is taken as still present, and its state is
        // left alone.
        if (!target->offline() && now - target->lastActive < static_cast<std::uint32_t>(settings_.silenceLimit.count()))
          return;
        target->stateText = kOfflineText;
        target->peerIP.clear();
        target->peerPort = 0;
        // The socket is not closed. If its client still sends heartbeats, handleHeartbeat() finds
        // the account unbound and puts it back online with the audio and video flags kept here.
        target->conn.reset();
        target->busy = false;
        target->busySince = 0;
      }
      broadcastState(target->id(), kOfflineText, false, false, gap(30));
    });
    return false;
  }
  Bytes raw(1 + payload.size());
  raw[0] = cmdChatMessage;
  std::copy(payload.begin(), payload.end(), raw.begin() + 1);
  to->send(share(std::move(raw)), Ms(0));
  return true;
}

bool SessionHub::handleOffice(const std::shared_ptr<Connection>& c, std::uint8_t code, std::span<const std::uint8_t> payload) {
  auto self = accountOf(*c);
  if (!self || !services_) return true;
  // The payload is copied because the work runs after this call has returned.
  runService(c, [this, who = requesterOf(*self), code, bytes = Bytes(payload.begin(), payload.end())](SessionOutput& out) {
    services_->request(who, code, bytes, out);
  });
  return false;
}

void SessionHub::handleRelay(const std::shared_ptr<Connection>& c, std::uint8_t code, std::span<const std::uint8_t> payload) {
  auto self = accountOf(*c);
  if (!self) return;
  // A mismatch is dropped silently, so a client cannot send such a record in another account's
  // name.
  if (namesSenderAt4(code) && peekInt32(payload, 4) != self->id()) return;  // forged sender
  auto target = accountById(peekInt32(payload, 0));
  if (!target) return;
  std::shared_ptr<Connection> to;
  {
    std::lock_guard lock(target->m);
    if (!target->offline()) to = target->conn.lock();
  }
  if (!to) return;  // not online: the message disappears
  Bytes raw(1 + payload.size());
  raw[0] = code;
  std::copy(payload.begin(), payload.end(), raw.begin() + 1);
  to->send(share(std::move(raw)), Ms(0));
}

void SessionHub::disconnected(const std::shared_ptr<Connection>& c) {
  // Null if nobody logged in here or the account belongs to another connection by now; in both
  // cases nothing is announced.
  auto a = accountOf(*c);
  if (!a) return;
  {
    std::lock_guard lock(a->m);
    a->goOffline();
    a->audio = false;
    a->video = false;
  }
  broadcastState(a->id(), kOfflineText, false, false, gap(30), a.get());
}

void SessionHub::onlineCheck() {
  auto t = table();
  const std::uint32_t now = tick();
  // The limit is twice the check interval: with an interval of 60000 ms, an account quiet for
  // 120000 ms stays online and one quiet for 120001 ms does not.
  const auto silence = static_cast<std::uint32_t>(2 * settings_.onlineCheckInterval.count());
  for (auto it = t->accounts.rbegin(); it != t->accounts.rend(); ++it) {
    auto& a = *it;
    {
      std::lock_guard lock(a->m);
      if (a->offline() || now - a->lastActive <= silence) continue;
      if (a->guarded(now, settings_.onlineGuardTime)) continue;
      a->stateText = kOfflineText;
      a->peerIP.clear();
      a->peerPort = 0;
      // Unbinds the account without closing the socket, so a later heartbeat on it can bring the
      // account back.
      a->conn.reset();
      a->busy = false;
      a->busySince = 0;
    }
    broadcastState(a->id(), kOfflineText, false, false, gap(30));
  }
}

void SessionHub::datagram(std::span<const std::uint8_t> data, const asio::ip::udp::endpoint& from) {
  if (data.empty() || data.size() > kMaxDatagram) return;
  const std::string fromIP = dotted(from.address());
  switch (data[0]) {
    case cmdUserState: {
      // A state datagram of an old client version.
      TLoginResult r;
      r.Success = false;
      r.Message = kOldVersionText;
      sendDatagram_(from, buildMessage(cmdLoginResult, r));
      return;
    }
    case cmdAddressEcho: {
      if (data.size() < 1 + TAddressEcho::kSize) return;
      // Copies the code byte and the fixed record, leaving out bytes that follow it, then fills in
      // the address the datagram really came from.
      Bytes out(data.begin(), data.begin() + 1 + TAddressEcho::kSize);
      std::span<std::uint8_t> p(out.data() + 1, TAddressEcho::kSize);
      std::string ip = fitGbk(fromIP, 15);
      // Bytes 24 to 39 are a length byte and 15 characters. They are cleared first so that nothing
      // the client sent remains behind a shorter address.
      std::fill(p.begin() + 24, p.begin() + 40, 0);
      p[24] = static_cast<std::uint8_t>(ip.size());
      std::copy(ip.begin(), ip.end(), p.begin() + 25);
      pokeInt32(p, 40, from.port());
      {
        std::lock_guard lock(echoMutex_);
        auto now = std::chrono::steady_clock::now();
        // Scanning the map is costly, so expired entries are dropped at most once a minute unless
        // the map is full.
        if (now - echoPruned_ > 1min || echoed_.size() >= kMaxEchoEntries) {
          std::erase_if(echoed_, [&](const auto& kv) { return now - kv.second > kEchoLifetime; });
          // Clients forgotten this way must send another echo before peer datagrams are forwarded
          // to them.
          if (echoed_.size() >= kMaxEchoEntries) echoed_.clear();
          echoPruned_ = now;
        }
        echoed_[endpointKey(fromIP, from.port())] = now;
      }
      sendDatagram_(from, std::move(out));
      return;
    }
    case cmdPeerConnect:
    case cmdPeerProbeRequest:
    case cmdPeerConnected: {
      auto r = parseDatagram(data);
      if (r.status != DatagramStatus::Ok) return;
      // The address field takes bytes 8 to 23 of the payload, and the port follows at 24.
      std::string ip = rawShortString(r.message.payload, 8);
      std::int32_t port = peekInt32(r.message.payload, 24);
      // Checked before the cast to 16 bits, which would turn 65616 into port 80.
      if (port <= 0 || port > 65535) return;
      {
        // Only to a client that registered its address lately: the server is no open relay.
        std::lock_guard lock(echoMutex_);
        auto it = echoed_.find(endpointKey(ip, static_cast<unsigned>(port)));
        if (it == echoed_.end() || std::chrono::steady_clock::now() - it->second > kEchoLifetime) return;
      }
      std::error_code ec;
      auto addr = asio::ip::make_address_v4(ip, ec);
      if (ec) return;
      // Forwards the code byte and the parsed payload; surplus bytes of the datagram are left out.
      sendDatagram_({addr, static_cast<unsigned short>(port)}, Bytes(data.begin(), data.begin() + 1 + r.message.payload.size()));
      return;
    }
    default:
      return;
  }
}

}  // namespace mirelo::server
