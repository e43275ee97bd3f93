// TLS on the server's sockets: the context made from the certificate and key files named in
// Server.ini, the self-signed pair a first install starts with, certificate fingerprints, and a
// stream that is plain TCP or TLS over it, so the same session code serves both ports.
//
// Threads: a context is read-only once made and shared by every connection that uses it.
// A TcpOrTls stream is used by one strand at a time, with at most one read and one write in
// flight (what asio::ssl::stream allows).
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace mirelo::server {

// A server context that speaks TLS 1.2 and 1.3 only, with the PEM certificate (chain) and key.
// Throws std::runtime_error with a text for the log when a file is missing or they do not match.
std::shared_ptr<asio::ssl::context> makeServerTlsContext(const std::filesystem::path& certificate,
                                                         const std::filesystem::path& key);

// Writes a new key and a self-signed certificate for `commonName` (valid ten years) as PEM files;
// the key file is readable by its owner only. Returns the certificate's SHA-256 fingerprint.
std::string makeSelfSignedCertificate(const std::filesystem::path& certificate,
                                      const std::filesystem::path& key, const std::string& commonName);

// SHA-256 over the DER form of the first certificate in a PEM file, as "AB:CD:…" (what browsers
// and `openssl x509 -fingerprint -sha256` show). Throws std::runtime_error when unreadable.
std::string certificateFingerprint(const std::filesystem::path& certificate);

// A TCP socket, optionally with TLS over it. Not movable: the TLS layer refers to the socket.
class TcpOrTls {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;

  explicit TcpOrTls(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  TcpOrTls(const TcpOrTls&) = delete;
  TcpOrTls& operator=(const TcpOrTls&) = delete;

  // Puts TLS over the socket; the handshake is still to be made. Without session tickets the
  // server sends nothing after the handshake on its own: a peer that only writes (an FTP upload)
  // then closes with nothing unread, so its kernel ends the connection with FIN, not a reset.
  void useTls(asio::ssl::context& ctx, bool sessionTickets = true) {
    tls_.emplace(socket_, ctx);
    if (!sessionTickets) SSL_set_num_tickets(tls_->native_handle(), 0);
  }
  bool tls() const { return tls_.has_value(); }

  asio::ip::tcp::socket& socket() { return socket_; }
  executor_type get_executor() { return socket_.get_executor(); }

  template <class Handler>
  void async_handshake(asio::ssl::stream_base::handshake_type type, Handler&& h) {
    tls_->async_handshake(type, std::forward<Handler>(h));
  }
  // Sends the TLS close alert and waits for the peer's; the caller bounds the wait.
  template <class Handler>
  void async_shutdown(Handler&& h) {
    tls_->async_shutdown(std::forward<Handler>(h));
  }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& b, Handler&& h) {
    if (tls_)
      tls_->async_read_some(b, std::forward<Handler>(h));
    else
      socket_.async_read_some(b, std::forward<Handler>(h));
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& b, Handler&& h) {
    if (tls_)
      tls_->async_write_some(b, std::forward<Handler>(h));
    else
      socket_.async_write_some(b, std::forward<Handler>(h));
  }

 private:
  asio::ip::tcp::socket socket_;
  std::optional<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
};

// The end of a TLS stream: a close alert reads as end of file, a peer that just hung up as a
// truncated stream. Either is the end of what the peer sent.
inline bool endOfStream(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace mirelo::server
