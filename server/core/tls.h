// TLS on the server's sockets: the context made from the certificate and key files named in
// Server.ini, the self-signed pair a first install starts with, certificate fingerprints, and a
// stream that is plain TCP or TLS over it, so the same session code serves both ports.
//
// Threads: a context is read-only once made and shared by every connection that uses it.
// A TcpOrTls stream is used by one strand at a time, with at most one read and one write in
// flight; writeNow() is the one exception (see there).
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mirelo::server {

// The memory OpenSSL holds, counted by routing its allocations through counting functions (the
// server's own accounting of what TLS sessions cost). countTlsMemory() must run before anything
// else uses OpenSSL; it returns false when that was too late. tlsMemoryBytes() is -1 uncounted.
bool countTlsMemory();
long long tlsMemoryBytes();

// A server context that speaks TLS 1.2 and 1.3 only, with the PEM certificate (chain) and key.
// Throws std::runtime_error with a text for the log when a file is missing or they do not match.
std::shared_ptr<asio::ssl::context> makeServerTlsContext(const std::filesystem::path& certificate,
                                                         const std::filesystem::path& key);

// TLS 1.3 session tickets sealed with keys kept in `file` (readable by its owner only), made
// when missing: a client that reconnects after a restart of the server resumes its session
// instead of making a full handshake. A new key is made every day; the one before still opens
// the tickets it sealed (those are renewed), so a ticket lives at most two days. Throws
// std::runtime_error when the file cannot be read or written.
void useTicketKeys(asio::ssl::context& ctx, const std::filesystem::path& file);

// Writes a new key and a self-signed certificate for `commonName` (valid ten years) as PEM files;
// the key file is readable by its owner only. Returns the certificate's SHA-256 fingerprint.
std::string makeSelfSignedCertificate(const std::filesystem::path& certificate,
                                      const std::filesystem::path& key, const std::string& commonName);

// SHA-256 over the DER form of the first certificate in a PEM file, as "AB:CD:…" (what browsers
// and `openssl x509 -fingerprint -sha256` show). Throws std::runtime_error when unreadable.
std::string certificateFingerprint(const std::filesystem::path& certificate);

// A TCP socket, optionally with TLS over it, the TLS records read and written by OpenSSL straight
// on the socket (no record buffers of our own). With OpenSSL's buffer release an idle session
// holds no record buffers at all, and a write may be made from any thread that holds the owner's
// lock while nothing else is in flight (writeNow): every OpenSSL call on the session takes the
// stream's own mutex, so the owner's reads never overlap such a write. Not movable: the
// waits refer to the stream.
class TcpOrTls {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;

  explicit TcpOrTls(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  ~TcpOrTls();
  TcpOrTls(const TcpOrTls&) = delete;
  TcpOrTls& operator=(const TcpOrTls&) = delete;

  // Puts TLS over the socket; the handshake is still to be made. Without session tickets the
  // server sends nothing after the handshake on its own: a peer that only writes (an FTP upload)
  // then closes with nothing unread, so its kernel ends the connection with FIN, not a reset.
  void useTls(asio::ssl::context& ctx, bool sessionTickets = true);
  bool tls() const { return ssl_ != nullptr; }
  // The OpenSSL session (null without TLS); only under lockTls() once the stream is in use.
  SSL* nativeTls() const { return ssl_; }
  std::unique_lock<std::mutex> lockTls() { return std::unique_lock(mutex_); }
  // The handshake is done (always true without TLS).
  bool established() const { return !ssl_ || established_.load(std::memory_order_acquire); }

  asio::ip::tcp::socket& socket() { return socket_; }
  executor_type get_executor() { return socket_.get_executor(); }

  template <class Handler>
  void async_handshake(asio::ssl::stream_base::handshake_type type, Handler&& h) {
    {
      std::lock_guard lock(mutex_);
      if (type == asio::ssl::stream_base::server)
        SSL_set_accept_state(ssl_);
      else
        SSL_set_connect_state(ssl_);
    }
    drive([this] { return attemptHandshake(); }, executorOf(h),
          [h = std::forward<Handler>(h)](std::error_code ec, std::size_t) mutable { h(ec); }, true);
  }
  // Sends the TLS close alert and waits for the peer's; the caller bounds the wait.
  template <class Handler>
  void async_shutdown(Handler&& h) {
    drive([this] { return attemptShutdown(); }, executorOf(h),
          [h = std::forward<Handler>(h)](std::error_code ec, std::size_t) mutable { h(ec); }, true);
  }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& b, Handler&& h) {
    if (!ssl_) return socket_.async_read_some(b, std::forward<Handler>(h));
    asio::mutable_buffer first = *asio::buffer_sequence_begin(b);
    for (auto it = asio::buffer_sequence_begin(b); first.size() == 0 && it != asio::buffer_sequence_end(b); ++it)
      first = *it;
    auto ex = executorOf(h);
    drive([this, first, fresh = true]() mutable {
      bool wait = fresh;
      fresh = false;
      return attemptRead(first.data(), first.size(), wait);
    }, ex, std::decay_t<Handler>(std::forward<Handler>(h)), true);
  }
  // Writes up to one TLS record's worth: several small buffers go out as one record.
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& b, Handler&& h) {
    if (!ssl_) return socket_.async_write_some(b, std::forward<Handler>(h));
    std::vector<asio::const_buffer> parts(asio::buffer_sequence_begin(b), asio::buffer_sequence_end(b));
    auto ex = executorOf(h);
    drive([this, parts = std::move(parts)] { return attemptWrite(parts); }, ex,
          std::decay_t<Handler>(std::forward<Handler>(h)), true);
  }

  // Writes what the socket takes now, without waiting, from any thread, while no write of the
  // owner is in flight (the caller's lock says so). Returns the bytes written (fewer than `n`
  // when the socket is full: the rest must be the start of the owner's next write), or -1 when
  // the stream failed or is not ready (the owner's next write finds out).
  std::ptrdiff_t writeNow(const std::uint8_t* data, std::size_t n);

 private:
  enum class Step { done, wantRead, wantWrite };
  struct Outcome {
    Step step = Step::done;
    std::error_code ec;
    std::size_t n = 0;
  };
  Outcome attemptHandshake();
  Outcome attemptShutdown();
  // `waitFirst`: when OpenSSL holds nothing unread, wait for the socket before reading (a read
  // now would find nothing: the caller has just read everything there was).
  Outcome attemptRead(void* data, std::size_t n, bool waitFirst);
  Outcome attemptWrite(const std::vector<asio::const_buffer>& parts);
  Outcome outcomeOf(int ret);  // under mutex_, right after the OpenSSL call
  static Outcome closedOutcome();

  template <class Handler>
  auto executorOf(const Handler& h) {
    return asio::get_associated_executor(h, socket_.get_executor());
  }

  // Tries `attempt`; while OpenSSL waits for the socket, waits for it and tries again. The
  // handler runs on `ex`, never inside the initiating call.
  //
  // The socket's readiness may have come (and been taken by the reactor with nobody waiting)
  // between OpenSSL's failed read or write and the wait: its edge is gone, and the wait would
  // last until the next. So once the wait is queued, poll() says whether the socket is ready
  // already; if so this call goes on itself, and whichever of the two comes first takes the
  // attempt (the other finds it taken and ends).
  template <class Attempt, class Executor, class Handler>
  void drive(Attempt attempt, Executor ex, Handler h, bool initiating) {
    struct Wait {
      std::atomic<bool> taken{false};
      Attempt attempt;
      Handler h;
    };
    Outcome o = attempt();
    if (o.step == Step::done) {
      if (initiating)
        asio::post(ex, [h = std::move(h), o]() mutable { h(o.ec, o.n); });
      else
        h(o.ec, o.n);
      return;
    }
    const bool reading = o.step == Step::wantRead;
    std::shared_ptr<Wait> w(new Wait{{false}, std::move(attempt), std::move(h)});
    socket_.async_wait(reading ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                       asio::bind_executor(ex, [this, w, ex](std::error_code ec) {
                         if (w->taken.exchange(true)) return;
                         if (ec) return w->h(ec, std::size_t{0});
                         drive(std::move(w->attempt), ex, std::move(w->h), false);
                       }));
    if (!readyNow(reading) || w->taken.exchange(true)) return;
    drive(std::move(w->attempt), ex, std::move(w->h), initiating);
  }
  bool readyNow(bool reading);

  asio::ip::tcp::socket socket_;
  std::mutex mutex_;  // every OpenSSL call on ssl_
  SSL* ssl_ = nullptr;
  std::atomic<bool> established_{false};
};

// The end of a TLS stream: a close alert reads as end of file, a peer that just hung up as a
// truncated stream. Either is the end of what the peer sent.
inline bool endOfStream(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace mirelo::server
