#include "server/sessions/connection.h"

#include <sys/socket.h>

#include "server/sessions/hub.h"

namespace mirelo::server {

namespace {

constexpr std::size_t kReadChunk = 2048;
// At most this much goes out in one write: while thousands of directories are on their way, a
// round over every connection of a thread stays short, and a heartbeat waits no longer for its turn.
constexpr std::size_t kBatchBytes = 32 * 1024;

std::string dotted(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

}  // namespace

Connection::Connection(std::shared_ptr<SessionHub> hub, asio::ip::tcp::socket socket,
                       std::shared_ptr<asio::ssl::context> tls)
    : hub_(std::move(hub)),
      executor_(asio::make_strand(socket.get_executor())),
      tlsContext_(std::move(tls)),
      stream_(std::move(socket)),
      gapTimer_(executor_),
      loginTimer_(executor_),
      reader_(Direction::ClientToServer) {
  ++hub_->live_.connections;
  if (tlsContext_) {
    ++hub_->live_.tls;
    stream_.useTls(*tlsContext_);
  }
  std::error_code ec;
  auto ep = stream_.socket().remote_endpoint(ec);
  if (!ec) {
    peerIP = dotted(ep.address());
    peerPort = ep.port();
  }
}

Connection::~Connection() {
  --hub_->live_.connections;
  if (tlsContext_) --hub_->live_.tls;
  if (countedSession_) --hub_->live_.sessions;
  if (loginTimerArmed_) --hub_->live_.loginTimers;
  if (handshaking_) hub_->handshakeEnded();
  if (registration_) hub_->forget(*registration_);
}

void Connection::disarmLoginTimer() {
  if (!loginTimerArmed_) return;
  loginTimerArmed_ = false;
  --hub_->live_.loginTimers;
}

void Connection::handshakeEnded() {
  if (!handshaking_) return;
  handshaking_ = false;
  hub_->handshakeEnded();
}

void Connection::start() {
  asio::dispatch(executor_, [self = shared_from_this()] {
    // Every message is written whole and at once; Nagle's rule would hold small ones back behind
    // an unacknowledged one (relayed acknowledgements, chat) for tens of milliseconds.
    std::error_code nd;
    self->stream_.socket().set_option(asio::ip::tcp::no_delay(true), nd);
    // A connection that does not log in in time is closed: idle ones cannot take every
    // descriptor of the server.
    auto limit = self->hub_->settings().loginTimeout;
    if (limit.count() > 0) {
      self->loginTimer_.expires_after(limit);
      self->loginTimerArmed_ = true;
      ++self->hub_->live_.loginTimers;
      self->loginTimer_.async_wait([self](std::error_code ec) {
        self->disarmLoginTimer();
        if (!ec && self->userId == 0) self->shutdown();
      });
    }
    if (!self->stream_.tls()) return self->readMore();
    self->stream_.async_handshake(asio::ssl::stream_base::server,
                                  asio::bind_executor(self->executor_, [self](std::error_code ec) {
                                    self->handshakeEnded();
                                    if (ec) return self->shutdown();
                                    self->readMore();
                                  }));
  });
}

void Connection::loggedIn() {
  loginTimer_.cancel();
  if (!countedSession_) {
    countedSession_ = true;
    ++hub_->live_.sessions;
  }
}

void Connection::close() {
  asio::dispatch(executor_, [self = shared_from_this()] { self->shutdown(); });
}

void Connection::resume() {
  paused_ = false;
  process();
}

// Everything queued for this connection passes through here, in call order. On its strand with
// nothing waiting it goes straight to the queue; from elsewhere it waits in the inbox, and only
// the first item of a batch posts a drain to the strand: a broadcast to thousands of clients
// costs one lock per connection, not one strand handler per message.
void Connection::enqueue(Item item) {
  if (executor_.running_in_this_thread()) {
    std::unique_lock lock(inboxMutex_);
    if (!inbox_.empty()) {
      inbox_.push_back(std::move(item));
      if (drainPosted_) return;  // a drain is on its way
      // Only broadcast messages waiting for the flush: they go now, ahead of this one.
      lock.unlock();
      drain();
      return;
    }
    lock.unlock();
    admit(std::move(item));
    pump();
    return;
  }
  bool post = false;
  {
    std::lock_guard lock(inboxMutex_);
    inbox_.push_back(std::move(item));
    idle_ = false;
    post = !drainPosted_;
    drainPosted_ = true;
  }
  if (post) asio::post(executor_, [self = shared_from_this()] { self->drain(); });
}

void Connection::sendNow(SharedBytes msg) {
  if (executor_.running_in_this_thread()) return send(std::move(msg), Ms(0));
  bool post = false;
  {
    std::lock_guard lock(inboxMutex_);
    if (idle_) {
      // Over TLS: encrypted here too, one record straight to the socket (the stream's own lock
      // keeps it apart from the owning thread's reads).
      auto n = stream_.writeNow(msg->data(), msg->size());
      if (n == static_cast<std::ptrdiff_t>(msg->size())) return;
      // The rest (or all of it, or a failure for the owning thread to find) goes the usual way,
      // ahead of anything else.
      if (n > 0) msg = std::make_shared<const std::vector<std::uint8_t>>(msg->begin() + n, msg->end());
    }
    inbox_.push_back(Item{std::move(msg), nullptr, 0});
    idle_ = false;
    post = !drainPosted_;
    drainPosted_ = true;
  }
  if (post) asio::post(executor_, [self = shared_from_this()] { self->drain(); });
}

void Connection::sendLazy(SharedBytes msg) {
  bool list = false;
  {
    std::lock_guard lock(inboxMutex_);
    inbox_.push_back(Item{std::move(msg), nullptr, 0});
    idle_ = false;
    list = !drainPosted_ && !lazyListed_;
    lazyListed_ = lazyListed_ || list;
  }
  if (list) hub_->flushLater(shared_from_this());
}

void Connection::flushLazy() {
  bool post = false;
  {
    std::lock_guard lock(inboxMutex_);
    lazyListed_ = false;
    post = !inbox_.empty() && !drainPosted_;
    drainPosted_ = drainPosted_ || post;
  }
  if (post) asio::post(executor_, [self = shared_from_this()] { self->drain(); });
}

void Connection::drain() {
  std::vector<Item> items;
  {
    std::lock_guard lock(inboxMutex_);
    items.swap(inbox_);
    drainPosted_ = false;
  }
  for (auto& it : items) admit(std::move(it));
  pump();
}

void Connection::admit(Item&& it) {
  if (closed_) {
    std::vector<std::function<void(bool)>> dones;
    collect(it, dones);
    settle(std::move(dones), false);
    return;
  }
  if (it.closeMark) {
    closing_ = true;
    return;
  }
  if (it.msg) {
    queuedBytes_ += it.msg->size();
    if (queuedBytes_ > hub_->settings().maxQueueBytes) {
      // The client stopped reading. Said in the log: otherwise nobody learns why it was cut off.
      hub_->failed(*this, it.msg->empty() ? 0 : (*it.msg)[0],
                   "客户端未读取的数据超过 MaxQueueKB（" + std::to_string(hub_->settings().maxQueueBytes / 1024) +
                       " KB），连接已关闭");
      shutdown();
      std::vector<std::function<void(bool)>> dones;
      collect(it, dones);
      settle(std::move(dones), false);
      return;
    }
  }
  queue_.push_back(std::move(it));
}

void Connection::readMore() {
  if (closed_ || closing_) return;
  auto area = reader_.prepare(kReadChunk);
  stream_.async_read_some(asio::buffer(area.data(), area.size()),
                          asio::bind_executor(executor_, [self = shared_from_this()](std::error_code ec, std::size_t n) {
                            if (ec) {
                              self->shutdown();
                              return;
                            }
                            self->reader_.commit(n);
                            self->process();
                          }));
}

void Connection::process() {
  auto self = shared_from_this();
  while (!paused_ && !closed_) {
    auto m = reader_.next();
    if (!m) break;
    bool goOn = true;
    try {
      goOn = hub_->handle(self, m->code, m->payload);
    } catch (const std::exception& e) {
      // A failed request gets no answer; the connection reads on.
      hub_->failed(*this, m->code, e.what());
    } catch (...) {
      hub_->failed(*this, m->code, "unknown error");
    }
    if (!goOn) {
      paused_ = true;
      return;
    }
  }
  if (closed_) return;
  if (reader_.failed()) {
    // A code outside the table: the message boundary is lost.
    shutdown();
    return;
  }
  readMore();
}

void Connection::pump() {
  if (writing_ || closed_) return;
  while (!queue_.empty()) {
    Item& front = queue_.front();
    if (front.work && front.work->callback) {
      auto cb = std::move(front.work->callback);
      queue_.pop_front();
      cb();
      if (closed_ || writing_) return;
      continue;
    }
    std::vector<SharedBytes> batch;
    std::vector<std::function<void(bool)>> dones;
    std::size_t bytes = 0;
    Ms gap{0};
    if (front.work && front.work->gen) {
      gap = front.gap();
      // Paced: one message per write. Unpaced: as many as fit a batch.
      while (bytes < kBatchBytes) {
        SharedBytes m = front.work->gen();
        if (!m) {
          queue_.pop_front();
          break;
        }
        bytes += m->size();
        batch.push_back(std::move(m));
        if (gap.count() > 0) break;
      }
      if (batch.empty()) continue;
    } else if (front.gapMs > 0) {
      gap = front.gap();
      batch.push_back(std::move(front.msg));
      collect(front, dones);
      queuedBytes_ -= batch.back()->size();
      queue_.pop_front();
    } else {
      while (!queue_.empty() && queue_.front().msg && queue_.front().gapMs == 0 && bytes < kBatchBytes) {
        bytes += queue_.front().msg->size();
        queuedBytes_ -= queue_.front().msg->size();
        batch.push_back(std::move(queue_.front().msg));
        collect(queue_.front(), dones);
        queue_.pop_front();
      }
    }
    write(std::move(batch), std::move(dones), gap);
    return;
  }
  if (closing_) {
    shutdown();
    return;
  }
  std::lock_guard lock(inboxMutex_);
  idle_ = inbox_.empty();
}

// Writes whole messages (one or several in one call), then pauses `gap`.
void Connection::write(std::vector<SharedBytes> batch, std::vector<std::function<void(bool)>> dones, Ms gap) {
  writing_ = true;
  {
    std::lock_guard lock(inboxMutex_);  // waits for a sendNow in progress
    idle_ = false;
  }
  std::size_t taken = 0;  // bytes the socket took at once
  if (!stream_.tls() && batch.size() > 1) {
    // Many small messages (presence changes, directory items): one send of a copy of them all,
    // instead of a system call for every 64 buffers. What the socket does not take goes the
    // usual way; the completion is posted as the reactor would post it, so that a connection with
    // a long queue takes its turn with the others.
    thread_local std::vector<std::uint8_t> flat;
    flat.clear();
    for (auto& m : batch) flat.insert(flat.end(), m->begin(), m->end());
    auto n = stream_.writeNow(flat.data(), flat.size());
    if (n > 0) taken = static_cast<std::size_t>(n);
    if (taken == flat.size()) {
      asio::post(executor_, [self = shared_from_this(), dones = std::move(dones), gap]() mutable {
        self->written({}, std::move(dones), gap);
      });
      return;
    }
  }
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(batch.size());
  for (auto& m : batch) {
    if (taken >= m->size()) {
      taken -= m->size();
      continue;
    }
    bufs.emplace_back(m->data() + taken, m->size() - taken);
    taken = 0;
  }
  asio::async_write(stream_, bufs,
                    asio::bind_executor(executor_, [self = shared_from_this(), batch = std::move(batch),
                                                    dones = std::move(dones), gap](std::error_code ec, std::size_t) mutable {
                      self->written(ec, std::move(dones), gap);
                    }));
}

void Connection::written(std::error_code ec, std::vector<std::function<void(bool)>> dones, Ms gap) {
  settle(std::move(dones), !ec);
  if (ec) {
    writing_ = false;
    shutdown();
    return;
  }
  if (gap.count() > 0) {
    gapTimer_.expires_after(gap);
    gapTimer_.async_wait([self = shared_from_this()](std::error_code) {
      self->writing_ = false;
      self->pump();
    });
    return;
  }
  writing_ = false;
  pump();
}

void Connection::settle(std::vector<std::function<void(bool)>> dones, bool written) {
  if (dones.empty()) return;
  // Tracked messages are stored chat messages (their rows go once written).
  hub_->postWork([self = shared_from_this(), dones = std::move(dones), written] {
    for (auto& d : dones) {
      try {
        d(written);
      } catch (const std::exception& e) {
        self->hub_->failed(*self, cmdChatMessage, e.what());
      }
    }
  });
}

void Connection::shutdown() {
  if (closed_) return;
  {
    std::lock_guard lock(inboxMutex_);  // no sendNow on this descriptor from now on
    idle_ = false;
  }
  closed_ = true;
  std::error_code ec;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
  gapTimer_.cancel();
  loginTimer_.cancel();
  // What was queued and not written: tracked messages are told so.
  std::vector<std::function<void(bool)>> dones;
  for (auto& it : queue_) collect(it, dones);
  {
    std::lock_guard lock(inboxMutex_);
    for (auto& it : inbox_) collect(it, dones);
  }
  settle(std::move(dones), false);
  queue_.clear();
  queuedBytes_ = 0;
  hub_->disconnected(shared_from_this());
}

}  // namespace mirelo::server
