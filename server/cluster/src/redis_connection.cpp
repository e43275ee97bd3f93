/*
 * Drives one hiredis async connection from an Asio strand: hiredis's read and write interest
 * becomes one-shot readiness waits on its own descriptor. An attempt passes from connect() through
 * the connect and handshake callbacks to ready(), which subscribes and reports up; failures meet
 * in lost() and scheduleReconnect(). Commands are posted to the strand and answered with a reply
 * or nullopt. The flags and the context pointer have no lock, so whatever touches them after
 * start() must run on the strand.
 */
#include "server/cluster/redis_connection.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <future>

namespace mirelo::server::cluster {

// Deep copy, because hiredis frees its reply once the callback returns. Nested arrays recurse;
// types not listed, nil among them, keep the default type.
RedisReply RedisReply::from(const redisReply& r) {
  RedisReply out;
  switch (r.type) {
    case REDIS_REPLY_INTEGER:
      out.type = Type::Integer;
      out.integer = r.integer;
      break;
    case REDIS_REPLY_STRING:
      out.type = Type::String;
      out.str.assign(r.str, r.len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Type::Status;
      out.str.assign(r.str, r.len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Type::Error;
      out.str.assign(r.str, r.len);
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Type::Array;
      for (std::size_t i = 0; i < r.elements; ++i) out.elements.push_back(from(*r.element[i]));
      break;
    default:
      break;
  }
  return out;
}

// The timer is built on the strand, as the descriptor is later, so their handlers never overlap
// posted work.
RedisConnection::RedisConnection(asio::any_io_executor ex, std::string host, int port, std::string name)
    : strand_(asio::make_strand(ex)), host_(std::move(host)), name_(std::move(name)), port_(port), retry_(strand_) {}

RedisConnection::~RedisConnection() {
  // stop() ran on the strand before the last reference went; a context left here would call
  // back into a dead object.
  if (socket_) socket_->release();  // hiredis closes the descriptor
  if (ac_) {
    // With both pointers null, the hooks and callbacks that redisAsyncFree triggers return before
    // touching this object.
    ac_->ev.data = nullptr;
    ac_->data = nullptr;
    redisAsyncFree(ac_);
  }
}

// Stores without going through the strand, so call it before start(). The channels are kept
// because every accepted connection subscribes afresh.
void RedisConnection::subscriber(std::vector<std::string> channels, Message m) {
  channels_ = std::move(channels);
  message_ = std::move(m);
}

void RedisConnection::start() {
  asio::post(strand_, [self = shared_from_this()] { self->connect(); });
}

// Blocks the caller, so it must not be called from the strand, which would hold up the very
// handler it waits for.
void RedisConnection::stop() {
  auto self = shared_from_this();
  std::promise<void> done;
  auto fut = done.get_future();
  asio::post(strand_, [self, &done] {
    // Set before the free below: the disconnect callback it can run would otherwise report a loss
    // and schedule a retry.
    self->stopped_ = true;
    self->retry_.cancel();
    if (self->ac_) {
      redisAsyncContext* ac = self->ac_;
      redisAsyncFree(ac);  // runs the cleanup hook and every waiting callback with no reply
      self->ac_ = nullptr;
    }
    self->connected_ = false;
    done.set_value();
  });
  // Waits unless the strand's threads are gone (the io_context stopped): then nothing runs it.
  if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return;
}

void RedisConnection::connect() {
  // A retry that had already expired when stop() cancelled the timer still arrives here, and ends
  // here.
  if (stopped_ || ac_) return;
  redisAsyncContext* ac = redisAsyncConnect(host_.c_str(), port_);
  if (!ac) {
    lost("out of memory");
    scheduleReconnect();
    return;
  }
  if (ac->err) {
    std::string why = ac->errstr;
    redisAsyncFree(ac);
    lost(why);
    scheduleReconnect();
    return;
  }
  ac_ = ac;
  ++generation_;
  ac->data = this;
  ac->ev.data = this;
  ac->ev.addRead = &RedisConnection::addRead;
  ac->ev.delRead = &RedisConnection::delRead;
  ac->ev.addWrite = &RedisConnection::addWrite;
  ac->ev.delWrite = &RedisConnection::delWrite;
  ac->ev.cleanup = &RedisConnection::cleanup;
  // Wraps the descriptor hiredis owns, so every path must release() it before destroying the
  // wrapper. It must exist before the connect callback is set, since hiredis asks for write
  // interest at that point.
  socket_ = std::make_unique<asio::posix::stream_descriptor>(strand_, ac->c.fd);
  wantRead_ = wantWrite_ = readArmed_ = writeArmed_ = false;
  redisAsyncSetConnectCallback(ac, &RedisConnection::connectCallback);
  redisAsyncSetDisconnectCallback(ac, &RedisConnection::disconnectCallback);
  // The connect completes on the first write event.
  addWrite(this);
}

void RedisConnection::connectCallback(const redisAsyncContext* ac, int status) {
  auto* self = static_cast<RedisConnection*>(ac->data);
  if (!self) return;
  if (status != REDIS_OK) {
    // hiredis frees the context after this returns.
    std::string why = ac->errstr;
    // Dropped first so nothing uses the dying context. The retry runs on the strand, after hiredis
    // has called cleanup() and removed the old socket.
    self->ac_ = nullptr;
    self->lost(why);
    self->scheduleReconnect();
    return;
  }
  // Nothing else goes out before Redis has accepted this connection.
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  auto add = [&](const std::string& a) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  };
  static const std::string kAuth = "AUTH", kPing = "PING";
  // PING makes the server answer even without a password, so a refusal shows up here. User "u"
  // with password "p" sends AUTH u p; a password alone sends AUTH p; a user without a password is
  // ignored.
  if (self->password_.empty()) {
    add(kPing);
  } else {
    add(kAuth);
    if (!self->user_.empty()) add(self->user_);
    add(self->password_);
  }
  redisAsyncCommandArgv(self->ac_, &RedisConnection::handshakeCallback, nullptr, static_cast<int>(argv.size()),
                        argv.data(), lens.data());
}

void RedisConnection::handshakeCallback(redisAsyncContext* ac, void* reply, void*) {
  auto* self = static_cast<RedisConnection*>(ac->data);
  if (!self || !reply) return;  // the connection went meanwhile: its disconnect handles it
  auto* r = static_cast<redisReply*>(reply);
  if (r->type != REDIS_REPLY_ERROR) return self->ready();
  const std::string error(r->str, r->len);
  std::string why;
  if (!self->password_.empty())
    why = "Redis 拒绝了 [Cluster] " + std::string(self->user_.empty() ? "RedisPassword" : "RedisUser 和 RedisPassword") +
          "：" + error;
  else if (error.rfind("NOAUTH", 0) == 0)
    why = "Redis 要求密码，而 Server.ini 的 [Cluster] RedisPassword 没有设置：" + error;
  else
    why = "Redis 没有接受连接：" + error;
  // Once until a connection is accepted, however often the retries are refused.
  if (!self->refusalTold_) {
    self->refusalTold_ = true;
    // Cleared so the refusal is reported even if this outage already was. lost() sets it again,
    // which keeps the disconnect that follows silent.
    self->downTold_ = false;
    self->lost(why);
  }
  redisAsyncDisconnect(ac);  // after this callback; the disconnect callback schedules the retry
}

void RedisConnection::ready() {
  // Set before up_ runs, since commandHere() answers nullopt while it is false.
  connected_ = true;
  downTold_ = false;
  refusalTold_ = false;
  backoff_ = std::chrono::milliseconds(500);
  if (!channels_.empty()) {
    std::vector<const char*> argv{"SUBSCRIBE"};
    // The length of "SUBSCRIBE". Channels "a" and "bc" give lengths 9, 1, 2.
    std::vector<std::size_t> lens{9};
    for (auto& c : channels_) {
      argv.push_back(c.data());
      lens.push_back(c.size());
    }
    redisAsyncCommandArgv(ac_, &RedisConnection::messageCallback, nullptr, static_cast<int>(argv.size()), argv.data(),
                          lens.data());
  }
  if (up_) up_();
}

void RedisConnection::disconnectCallback(const redisAsyncContext* ac, int status) {
  auto* self = static_cast<RedisConnection*>(ac->data);
  if (!self) return;
  std::string why = status == REDIS_OK ? "closed" : (ac->errstr[0] ? ac->errstr : "connection lost");
  self->ac_ = nullptr;
  self->lost(why);
  self->scheduleReconnect();
}

// Reports once per outage: further failures stay silent until ready() clears the flag.
void RedisConnection::lost(const std::string& why) {
  connected_ = false;
  if (downTold_ || stopped_) return;
  downTold_ = true;
  if (down_) down_(why);
}

void RedisConnection::scheduleReconnect() {
  if (stopped_) return;
  // Waits the current delay, then doubles it for next time: after a good connection 500, 1000,
  // 2000, 4000, then 5000 ms from there on. Resetting the expiry cancels a pending wait, so one
  // retry at most is outstanding.
  retry_.expires_after(backoff_);
  backoff_ = std::min(backoff_ * 2, std::chrono::milliseconds(5000));
  retry_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (!ec) self->connect();
  });
}

void RedisConnection::addRead(void* p) {
  auto* self = static_cast<RedisConnection*>(p);
  if (!self) return;
  self->wantRead_ = true;
  self->armRead();
}
// Only withdraws interest. A wait already armed still fires, finds the flag false and does not arm
// again.
void RedisConnection::delRead(void* p) {
  if (auto* self = static_cast<RedisConnection*>(p)) self->wantRead_ = false;
}
void RedisConnection::addWrite(void* p) {
  auto* self = static_cast<RedisConnection*>(p);
  if (!self) return;
  self->wantWrite_ = true;
  self->armWrite();
}
void RedisConnection::delWrite(void* p) {
  if (auto* self = static_cast<RedisConnection*>(p)) self->wantWrite_ = false;
}

void RedisConnection::cleanup(void* p) {
  auto* self = static_cast<RedisConnection*>(p);
  if (!self) return;
  self->wantRead_ = self->wantWrite_ = false;
  // Outdates waits still queued: one armed under generation 7 sees 8 and returns, rather than
  // clearing the armed flag of the next connection.
  ++self->generation_;
  if (self->socket_) {
    std::error_code ec;
    self->socket_->cancel(ec);
    self->socket_->release();  // hiredis closes the descriptor itself
    self->socket_.reset();
  }
}

void RedisConnection::armRead() {
  if (readArmed_ || !wantRead_ || !socket_) return;
  readArmed_ = true;
  socket_->async_wait(asio::posix::stream_descriptor::wait_read,
                      [self = shared_from_this(), gen = generation_](std::error_code ec) {
                        if (gen != self->generation_) return;
                        // Cleared before hiredis runs, because it may call addRead() from inside
                        // and that must be able to arm a new wait.
                        self->readArmed_ = false;
                        if (ec || !self->ac_) return;
                        if (self->wantRead_) redisAsyncHandleRead(self->ac_);
                        // Handling the read can free the context and run cleanup(), so the
                        // generation is compared again before arming.
                        if (gen == self->generation_) self->armRead();
                      });
}

void RedisConnection::armWrite() {
  if (writeArmed_ || !wantWrite_ || !socket_) return;
  writeArmed_ = true;
  // The first event here also finishes the connect: hiredis then runs connectCallback from inside
  // redisAsyncHandleWrite.
  socket_->async_wait(asio::posix::stream_descriptor::wait_write,
                      [self = shared_from_this(), gen = generation_](std::error_code ec) {
                        if (gen != self->generation_) return;
                        self->writeArmed_ = false;
                        if (ec || !self->ac_) return;
                        if (self->wantWrite_) redisAsyncHandleWrite(self->ac_);
                        if (gen == self->generation_) self->armWrite();
                      });
}

void RedisConnection::replyCallback(redisAsyncContext*, void* reply, void* privdata) {
  // Takes back the heap object commandHere() released, so it is freed on every path. A null reply
  // means the connection ended before an answer came.
  std::unique_ptr<Reply> done(static_cast<Reply*>(privdata));
  if (!done || !*done) return;
  if (reply)
    (*done)(RedisReply::from(*static_cast<redisReply*>(reply)));
  else
    (*done)(std::nullopt);
}

void RedisConnection::messageCallback(redisAsyncContext* ac, void* reply, void*) {
  auto* self = static_cast<RedisConnection*>(ac->data);
  if (!self || !reply || !self->message_) return;
  auto* r = static_cast<redisReply*>(reply);
  if (r->type != REDIS_REPLY_ARRAY || r->elements != 3) return;
  // Subscribe confirmations also have three elements, but their last is an integer with no string,
  // so the kind is tested before element 2 is read.
  if (std::string_view(r->element[0]->str, r->element[0]->len) != "message") return;
  self->message_(std::string(r->element[1]->str, r->element[1]->len),
                 std::string(r->element[2]->str, r->element[2]->len));
}

// Callable from any thread. The lambda owns the arguments until they are sent, and done never runs
// inside this call.
void RedisConnection::command(std::vector<std::string> args, Reply done) {
  // Always through the queue: a callback may issue the next command while hiredis is inside
  // its own read loop.
  asio::post(strand_, [self = shared_from_this(), args = std::move(args), done = std::move(done)]() mutable {
    self->commandHere(args, std::move(done));
  });
}

void RedisConnection::commandHere(const std::vector<std::string>& args, Reply done) {
  if (!ac_ || !connected_) {
    if (done) done(std::nullopt);
    return;
  }
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  // Pointers suffice because hiredis copies the arguments into its output buffer during the call.
  // Explicit lengths let values contain zero bytes.
  for (auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  // hiredis owns the callback from here on and hands it back exactly once.
  auto held = std::make_unique<Reply>(std::move(done));
  if (redisAsyncCommandArgv(ac_, &RedisConnection::replyCallback, held.get(), static_cast<int>(argv.size()),
                            argv.data(), lens.data()) == REDIS_OK) {
    held.release();
  } else if (*held) {
    (*held)(std::nullopt);
  }
}

// Sends buffered output without waiting for the write event. Call it on the strand; a failed write
// can run the disconnect path, down_ included, before it returns.
void RedisConnection::writeNow() {
  // The socket's write readiness armed meanwhile finds nothing left to write (hiredis withdraws
  // its interest once the buffer is out) and does nothing.
  if (ac_ && connected_ && wantWrite_) redisAsyncHandleWrite(ac_);
}

}  // namespace mirelo::server::cluster
