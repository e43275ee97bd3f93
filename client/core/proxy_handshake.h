// The client side of the proxy handshakes that open a tunnel to the server: SOCKS4, SOCKS4A,
// SOCKS5 (no authentication or user name and password) and HTTP CONNECT. A pure byte-level state
// machine: the caller writes what it returns and feeds what the proxy answers, so the same code
// runs over a socket and in a test.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mirelo::client {

enum class ProxyKind { None = 0, Socks4 = 1, Socks4A = 2, Socks5 = 3, Http = 4 };

struct ProxyRequest {
  ProxyKind kind = ProxyKind::None;
  std::string host;                     // the server as named by the user
  std::optional<std::uint32_t> ipv4;    // the server's address, host byte order (SOCKS4 needs it)
  std::uint16_t port = 0;
  std::string user;                     // non-empty switches authentication on
  std::string password;
};

class ProxyHandshake {
 public:
  enum class State { Running, Open, Failed };

  explicit ProxyHandshake(ProxyRequest req);

  // The first bytes to send once the proxy connection is up.
  std::vector<std::uint8_t> start();
  // Consumes the proxy's bytes; returns what must be sent next (often nothing).
  std::vector<std::uint8_t> feed(std::span<const std::uint8_t> data);

  State state() const { return state_; }
  const std::string& error() const { return error_; }
  // Bytes that arrived after the handshake's last byte: they belong to the server.
  std::vector<std::uint8_t> takeLeftover();

 private:
  enum class Phase { Idle, Socks4Reply, Socks5Method, Socks5Auth, Socks5Reply, HttpHeader, Done };
  std::vector<std::uint8_t> socks5Connect() const;
  std::vector<std::uint8_t> fail(std::string why);
  void finish(std::size_t used);

  ProxyRequest req_;
  Phase phase_ = Phase::Idle;
  State state_ = State::Running;
  std::string error_;
  std::vector<std::uint8_t> buf_;
};

// True for "HTTP/1.x 2xx ..." status lines: every success status of HTTP/1.0 and HTTP/1.1 opens
// the tunnel.
bool httpTunnelOpened(std::string_view statusLine);

}  // namespace mirelo::client
