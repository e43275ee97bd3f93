// One connection to Redis through hiredis's asynchronous API, driven by the server's own Asio
// threads: hiredis's read and write hooks become async_wait calls on the connection's socket, so
// no I/O thread ever blocks on Redis. The connection reconnects by itself with a growing pause
// (0.5 s up to 5 s) and tells its owner when it is up and when it went away.
//
// Threads: everything hiredis does runs on the connection's strand. command() and subscribe()
// may be called from any thread; their callbacks and the up/down callbacks run on the strand.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct redisAsyncContext;
struct redisReply;

namespace mirelo::server::cluster {

// A reply as the callbacks see it: nothing when the command did not get an answer (no
// connection, or it was lost before the answer).
struct RedisReply {
  enum class Type { Nil, Integer, String, Array, Error, Status } type = Type::Nil;
  long long integer = 0;
  std::string str;
  std::vector<RedisReply> elements;
  static RedisReply from(const redisReply& r);
};

class RedisConnection : public std::enable_shared_from_this<RedisConnection> {
 public:
  using Reply = std::function<void(std::optional<RedisReply>)>;
  // A message on a subscribed channel: the channel and the payload.
  using Message = std::function<void(const std::string& channel, const std::string& payload)>;

  RedisConnection(asio::any_io_executor ex, std::string host, int port, std::string name);
  ~RedisConnection();

  // Called on the strand: `up` after every (re)connection, `down` once per loss, with the error.
  void onUp(std::function<void()> up) { up_ = std::move(up); }
  void onDown(std::function<void(const std::string&)> down) { down_ = std::move(down); }
  // Makes this a subscriber connection: `channels` are subscribed at every connection, and each
  // message goes to `m`. A subscriber connection runs no other commands.
  void subscriber(std::vector<std::string> channels, Message m);
  // The password (and the ACL user, empty for the default one) sent with AUTH on every connection
  // before anything else. Without a password the connection checks with PING that Redis asks for
  // none. A refusal counts as a lost connection (told once until a connection is accepted) and
  // the connection tries again with the growing pause. Set before start().
  void credentials(std::string user, std::string password) {
    user_ = std::move(user);
    password_ = std::move(password);
  }

  void start();
  // Closes the connection; callbacks of commands under way get nothing. Idempotent.
  void stop();

  // Queues one command (binary-safe arguments); `done` runs on the strand with the reply.
  void command(std::vector<std::string> args, Reply done = nullptr);
  // The same from a handler already on the strand (never from inside a reply or message
  // callback, where hiredis is in its read loop): no second trip through the queue.
  void commandHere(const std::vector<std::string>& args, Reply done = nullptr);
  // On the strand, after commandHere: writes what is queued now rather than in a later turn of
  // the I/O thread (behind every handler that is ready by then).
  void writeNow();
  bool connected() const { return connected_; }
  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

 private:
  static void addRead(void* p);
  static void delRead(void* p);
  static void addWrite(void* p);
  static void delWrite(void* p);
  static void cleanup(void* p);
  static void connectCallback(const redisAsyncContext* ac, int status);
  static void disconnectCallback(const redisAsyncContext* ac, int status);
  static void replyCallback(redisAsyncContext* ac, void* reply, void* privdata);
  static void messageCallback(redisAsyncContext* ac, void* reply, void* privdata);
  static void handshakeCallback(redisAsyncContext* ac, void* reply, void* privdata);
  void ready();

  void connect();
  void armRead();
  void armWrite();
  void lost(const std::string& why);
  void scheduleReconnect();

  asio::strand<asio::any_io_executor> strand_;
  std::string host_, name_;
  int port_;
  redisAsyncContext* ac_ = nullptr;
  std::unique_ptr<asio::posix::stream_descriptor> socket_;
  bool wantRead_ = false, wantWrite_ = false, readArmed_ = false, writeArmed_ = false;
  bool connected_ = false, stopped_ = false, downTold_ = true, refusalTold_ = false;
  std::string user_, password_;  // never logged
  std::uint64_t generation_ = 0;
  asio::steady_timer retry_;
  std::chrono::milliseconds backoff_{500};
  std::vector<std::string> channels_;
  Message message_;
  std::function<void()> up_;
  std::function<void(const std::string&)> down_;
};

}  // namespace mirelo::server::cluster
