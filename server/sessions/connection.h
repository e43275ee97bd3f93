// One client connection: its reader (messages handled one at a time, in arrival order, on the
// connection's strand) and its write queue (at most one write in flight; the pauses old clients
// expect are timers on the queue, never sleeps). Anything may be queued from any thread: on the
// connection's strand it goes straight to the queue, from elsewhere through the inbox; a relayed
// message for an idle connection is written at once from the sender's thread (sendNow).
// On the TLS port the same code runs over TLS: the handshake comes first, within the login time
// limit; sendNow encrypts on the sender's thread too (the stream serialises its OpenSSL calls).
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/framing.h"
#include "server/core/tls.h"

namespace mirelo::server {

class SessionHub;
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Executor = asio::strand<asio::any_io_executor>;
  using Ms = std::chrono::milliseconds;

  // `tls`: the TLS port's context, or null for plain TCP.
  Connection(std::shared_ptr<SessionHub> hub, asio::ip::tcp::socket socket,
             std::shared_ptr<asio::ssl::context> tls = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Where this connection's handlers run.
  const Executor& executor() const { return executor_; }

  // Starts reading.
  void start();

  // Queues one message; the queue pauses `gap` after writing it. Safe from any thread.
  void send(SharedBytes msg, Ms gap) { enqueue(Item{std::move(msg), nullptr, gapOf(gap)}); }

  // One relayed message or presence change, without a pause. From another thread, while this
  // connection has nothing queued or in flight, it is written at once (a non-blocking send under
  // the connection's lock): a relay costs no wake-up of the receiver's thread. Otherwise as send().
  void sendNow(SharedBytes msg);

  // One message of a broadcast, without hurry: it waits in the inbox for whatever is sent next,
  // and at the latest for the hub's next flush (SessionSettings::broadcastFlush), so that a storm
  // of logins costs every receiver one write a flush instead of one a login. Order with the
  // other calls is kept: everything passes through the same inbox.
  void sendLazy(SharedBytes msg);
  // The hub's flush: posts the drain of what sendLazy left waiting.
  void flushLazy();

  // Queues messages made one at a time when the writer reaches them (a directory of thousands of
  // accounts is never held in memory whole). The generator returns null when done.
  void sendGenerated(std::function<SharedBytes()> gen, Ms gap) {
    enqueue(Item{nullptr, std::make_unique<Work>(Work{std::move(gen), {}, {}}), gapOf(gap)});
  }

  // Queues one message whose writing matters to somebody: `done` runs once on the hub's worker
  // pool, with true once the message has been written whole, with false when the connection
  // closed before that.
  void sendTracked(SharedBytes msg, Ms gap, std::function<void(bool written)> done) {
    enqueue(Item{std::move(msg), std::make_unique<Work>(Work{{}, {}, std::move(done)}), gapOf(gap)});
  }

  // Runs `fn` on this connection's strand once everything queued before it has been written.
  void after(std::function<void()> fn) { enqueue(Item{nullptr, std::make_unique<Work>(Work{{}, std::move(fn), {}}), 0}); }

  // Closes once the queue is written out.
  void closeAfterFlush() {
    Item mark;
    mark.closeMark = true;
    enqueue(std::move(mark));
  }

  // Closes now (from any thread).
  void close();

  // Continues with the buffered messages after an asynchronous handler step (on its strand).
  void resume();

  // The login went through (on its strand): the login time limit no longer applies.
  void loggedIn();

  bool closed() const { return closed_; }


  std::string peerIP;
  unsigned short peerPort = 0;
  // The account this connection logged in as (strand only) and whether another login took it.
  std::int32_t userId = 0;
  std::atomic<bool> kicked{false};

 private:
  friend class SessionHub;
  // A login storm queues millions of presence messages behind directories still being sent, so
  // a queued message is kept small: the shared bytes and its pause. Generators and callbacks are
  // rare and live apart.
  struct Work {
    std::function<SharedBytes()> gen;
    std::function<void()> callback;
    std::function<void(bool)> done;  // of a tracked message
  };
  struct Item {
    SharedBytes msg;
    std::unique_ptr<Work> work;
    std::int32_t gapMs = 0;
    bool closeMark = false;
    Ms gap() const { return Ms(gapMs); }
  };
  static std::int32_t gapOf(Ms gap) { return static_cast<std::int32_t>(gap.count()); }

  void enqueue(Item item);
  void drain();
  void admit(Item&& it);
  void readMore();
  void process();
  void pump();
  void write(std::vector<SharedBytes> batch, std::vector<std::function<void(bool)>> dones, Ms gap);
  // The end of a write: tracked messages settled, then the pause or the next write.
  void written(std::error_code ec, std::vector<std::function<void(bool)>> dones, Ms gap);
  void shutdown();
  void disarmLoginTimer();
  void handshakeEnded();
  // Hands the outcome of tracked messages to the hub's worker pool.
  void settle(std::vector<std::function<void(bool)>> dones, bool written);
  static void collect(Item& it, std::vector<std::function<void(bool)>>& dones) {
    if (it.work && it.work->done) dones.push_back(std::move(it.work->done));
  }

  std::shared_ptr<SessionHub> hub_;
  // This connection's entry in the hub's list (set by SessionHub::accept), taken out on destruction.
  std::optional<std::list<std::weak_ptr<Connection>>::iterator> registration_;
  bool countedSession_ = false;      // counted in the hub's live sessions
  bool loginTimerArmed_ = false;     // counted in the hub's live login timers
  bool handshaking_ = false;         // counted in the hub's TLS handshakes in progress
  Executor executor_;
  std::shared_ptr<asio::ssl::context> tlsContext_;  // kept while the stream uses it
  TcpOrTls stream_;
  asio::steady_timer gapTimer_;
  asio::steady_timer loginTimer_;
  FrameReader reader_;
  std::deque<Item> queue_;
  // Guards the inbox, and `idle_`: true while nothing is queued or in flight on the owning
  // thread, the only time another thread may write to the socket (sendNow). The owning thread
  // clears it before it writes or closes.
  std::mutex inboxMutex_;
  std::vector<Item> inbox_;
  bool drainPosted_ = false;
  bool lazyListed_ = false;  // on the hub's flush list
  bool idle_ = true;
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool paused_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

}  // namespace mirelo::server
