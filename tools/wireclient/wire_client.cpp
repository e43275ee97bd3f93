/*
 * Drives one connection to the server from the client side. Bytes go out and come in through
 * transfer(), which picks plain socket or TLS by whether ssl_ is set; received bytes collect in
 * reader_, which cuts them into messages. The waiting calls build on receive() and share one
 * deadline across the messages they pass over. connect() must come first, then startTls() if
 * wanted, before any message is sent or read.
 */
#include "tools/wireclient/wire_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mirelo::testing {

using Clock = std::chrono::steady_clock;

WireClient::~WireClient() { close(); }

bool WireClient::connect(const std::string& host, std::uint16_t port) {
  // Reconnecting is allowed: the old socket and TLS state go first, so a failed attempt leaves the
  // client unconnected.
  close();
  addrinfo hints{}, *res = nullptr;
  // IPv4 only, which localPort() relies on when it reads the address as a sockaddr_in.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0 && ::connect(fd, res->ai_addr, res->ai_addrlen) == 0;
  freeaddrinfo(res);
  if (!ok) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
  peerClosed_ = false;
  // A fresh reader, so that half a frame left from an earlier connection can't run into the new
  // stream.
  reader_ = FrameReader(Direction::ServerToClient);
  return true;
}

std::string WireClient::startTls() {
  if (fd_ < 0) return {};
  // Built once on first use, shared by all clients and kept until the process ends.
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd_);
  if (SSL_connect(ssl) != 1) {
    SSL_free(ssl);
    return {};
  }
  // Set only after the handshake succeeded: from here on transfer() and receive() take the TLS
  // path.
  ssl_ = ssl;
  X509* cert = SSL_get1_peer_certificate(ssl);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  std::string fp;
  if (cert && X509_digest(cert, EVP_sha256(), md, &n)) {
    static const char* hex = "0123456789ABCDEF";
    for (unsigned i = 0; i < n; ++i) {
      // Colons go between bytes, not before the first: the bytes 0xAB 0xCD give "AB:CD", and a
      // full SHA-256 gives 32 pairs.
      if (i) fp += ':';
      fp += hex[md[i] >> 4];
      fp += hex[md[i] & 15];
    }
  }
  X509_free(cert);
  return fp;
}

// One read or write on the socket or through TLS: bytes moved, 0 at the end, -1 on error
// (-2: try again).
long WireClient::transfer(bool write, void* data, std::size_t size) {
  if (!ssl_) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the process.
    ssize_t n = write ? ::send(fd_, data, size, MSG_NOSIGNAL) : ::recv(fd_, data, size, 0);
    if (n < 0 && errno == EINTR) return -2;
    return n;
  }
  auto* ssl = static_cast<SSL*>(ssl_);
  // OpenSSL takes the size as an int, so it is capped at 1 GiB; send() loops over whatever
  // remains.
  int n = write ? SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)))
                : SSL_read(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
  if (n > 0) return n;
  int e = SSL_get_error(ssl, n);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return -2;
  if (e == SSL_ERROR_ZERO_RETURN) return 0;
  return write ? -1 : 0;  // a peer that hung up without the close alert: the end all the same
}

void WireClient::close() {
  // SSL_free leaves the descriptor open, as SSL_set_fd doesn't hand over ownership, so the socket
  // is closed separately below.
  if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
  ssl_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::uint16_t WireClient::localPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

bool WireClient::send(const std::vector<std::uint8_t>& msg) {
  if (fd_ < 0) return false;
  std::size_t done = 0;
  while (done < msg.size()) {
    // The cast is only there because transfer() has one pointer for both directions; writing
    // doesn't change the data.
    long n = transfer(true, const_cast<std::uint8_t*>(msg.data()) + done, msg.size() - done);
    if (n == -2) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<Message> WireClient::receive(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Buffered messages come before the check for a closed peer, so those that arrived just ahead
    // of the close are still delivered.
    if (auto m = reader_.next()) return Message{m->code, {m->payload.begin(), m->payload.end()}};
    if (fd_ < 0 || peerClosed_ || reader_.failed()) return std::nullopt;
    // A time limit of 0 (or one that has passed) still takes what has arrived already.
    auto left = std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    // Bytes OpenSSL has already decrypted no longer show on the socket, so poll could time out
    // with data at hand; with any pending, the wait is skipped.
    if (!ssl_ || SSL_pending(static_cast<SSL*>(ssl_)) == 0) {
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
    }
    auto area = reader_.prepare(65536);
    long n = transfer(false, area.data(), area.size());
    if (n == -2) {
      reader_.commit(0);
      continue;
    }
    if (n <= 0) {
      peerClosed_ = true;
      // Goes round once more: no further message is found, and peerClosed_ then ends the call.
      continue;
    }
    reader_.commit(static_cast<std::size_t>(n));
  }
}

std::optional<Message> WireClient::receiveCode(std::uint8_t code, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Unlike receive(), a limit of 0 returns nothing here, even if a message is waiting. With 1000
    // ms, an unrelated message after 300 ms leaves 700 ms for the next.
    if (left.count() <= 0) return std::nullopt;
    auto m = receive(left);
    if (!m) return std::nullopt;
    if (m->code == code) return m;
  }
}

std::optional<TStateInfo> WireClient::receiveState(std::int32_t userId, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = receiveCode(cmdUserState, left);
    if (!m) return std::nullopt;
    auto s = m->as<TStateInfo>();
    if (s.UserID == userId) return s;
  }
}

bool WireClient::waitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!peerClosed_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // The messages read while waiting are dropped.
    receive(left);
  }
  return true;
}

LoginOutcome WireClient::login(const std::string& user, const std::string& password,
                               std::chrono::milliseconds timeout, const std::string& state,
                               std::int32_t version) {
  LoginOutcome out;
  TLoginInfo info;
  info.UserCode = user;
  info.Password = password;
  info.StateText = state;
  info.LocalIP = "127.0.0.1";
  info.LocalPort = localPort();
  info.MachineId = "0a1b2c3d4e5f";
  info.Version = version;
  if (!send(cmdLogin, info)) return out;
  auto r = receiveCode(cmdLoginResult, timeout);
  if (!r) return out;
  out.result = r->as<TLoginResult>();
  if (!out.result.Success) return out;
  // The directory gets a time limit of its own, so a login can take up to about twice `timeout`.
  const auto deadline = Clock::now() + timeout;
  bool deptsDone = false, usersDone = false;
  std::int32_t myId = 0;
  while (Clock::now() < deadline) {
    auto m = receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!m) break;
    if (!usersDone && m->code == cmdDeptItem) {
      auto d = m->as<TDeptListItem>();
      out.depts.push_back(d.Dept);
      // Index counts up to Count: of three departments, the one with Index 3 ends the list.
      deptsDone = d.Index == d.Count;
    } else if (!usersDone && m->code == cmdUserItem) {
      auto e = m->as<TEmployeeListItem>();
      out.accounts.push_back(e.Employee);
      // The own id is learned from the directory, by the login name; the final state message is
      // matched against it.
      if (e.Employee.UserCode == user) myId = e.Employee.UserID;
      usersDone = e.Index == e.Count;
    } else {
      out.after.push_back(*m);
      // An own state that comes before the last account is kept in `after` but doesn't end the
      // login.
      if (usersDone && m->code == cmdUserState && m->as<TStateInfo>().UserID == myId) {
        // With no departments there is no last item to set deptsDone, so an empty list counts as
        // finished too.
        out.complete = deptsDone || out.depts.empty();
        break;
      }
    }
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> receiveDatagram(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
  // Larger than any UDP payload over IPv4 (65507 bytes), so no datagram is cut short. An empty
  // datagram gives an empty vector, not nullopt.
  std::vector<std::uint8_t> buf(65536);
  ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace mirelo::testing
