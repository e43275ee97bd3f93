/*
 * Builds the requests and parses the replies that make a proxy open a tunnel to the server,
 * without touching a socket. start() picks the first request and the phase by proxy kind; feed()
 * then collects the proxy's bytes in one buffer and acts once the reply of the current phase is
 * complete, so replies may arrive in pieces of any size. Success removes the reply from the buffer
 * and leaves what follows it for takeLeftover(); failure stores a text and ends the exchange.
 */
#include "client/core/proxy_handshake.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace mirelo::client {
namespace {

// High byte first, as the SOCKS messages need it: port 1080 (0x0438) becomes 4, 56.
void putPort(std::vector<std::uint8_t>& v, std::uint16_t port) {
  v.push_back(static_cast<std::uint8_t>(port >> 8));
  v.push_back(static_cast<std::uint8_t>(port));
}

void putIpv4(std::vector<std::uint8_t>& v, std::uint32_t ip) {
  for (int shift = 24; shift >= 0; shift -= 8) v.push_back(static_cast<std::uint8_t>(ip >> shift));
}

void putText(std::vector<std::uint8_t>& v, const std::string& s) { v.insert(v.end(), s.begin(), s.end()); }

}  // namespace

// Twelve characters reach exactly to the end of the status code, so "HTTP/1.1 200" passes without
// a reason phrase, while "HTTP/1.1 407 ..." fails on the '4'.
bool httpTunnelOpened(std::string_view line) {
  // "HTTP/1." digit SP 2 digit digit
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1.") return false;
  if (line[7] < '0' || line[7] > '9' || line[8] != ' ') return false;
  return line[9] == '2' && std::isdigit(static_cast<unsigned char>(line[10])) &&
         std::isdigit(static_cast<unsigned char>(line[11]));
}

ProxyHandshake::ProxyHandshake(ProxyRequest req) : req_(std::move(req)) {}

// Returns an empty reply so that start() and feed() can fail and return in one statement with
// nothing to send.
std::vector<std::uint8_t> ProxyHandshake::fail(std::string why) {
  state_ = State::Failed;
  error_ = std::move(why);
  phase_ = Phase::Done;
  return {};
}

// `used` is the length of the last reply; only the bytes behind it stay in the buffer.
void ProxyHandshake::finish(std::size_t used) {
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(used));
  state_ = State::Open;
  phase_ = Phase::Done;
}

std::vector<std::uint8_t> ProxyHandshake::takeLeftover() {
  if (state_ != State::Open) return {};
  return std::exchange(buf_, {});
}

std::vector<std::uint8_t> ProxyHandshake::start() {
  std::vector<std::uint8_t> out;
  switch (req_.kind) {
    case ProxyKind::None:
      state_ = State::Open;
      phase_ = Phase::Done;
      return out;
    case ProxyKind::Socks4:
    case ProxyKind::Socks4A: {
      // When byName is false the address is present: plain SOCKS4 without one fails on the next
      // line, and SOCKS4A without one goes by name.
      const bool byName = req_.kind == ProxyKind::Socks4A && !req_.ipv4;
      if (req_.kind == ProxyKind::Socks4 && !req_.ipv4) return fail("SOCKS4 needs the server's IPv4 address");
      // A zero byte ends these fields in the message, so one inside a name would cut it short and
      // shift what follows.
      if (req_.user.find('\0') != std::string::npos || req_.host.find('\0') != std::string::npos)
        return fail("invalid name");
      out = {4, 1};
      putPort(out, req_.port);
      putIpv4(out, byName ? 1u : *req_.ipv4);  // 0.0.0.1: the proxy resolves the name
      putText(out, req_.user);
      out.push_back(0);
      if (byName) {
        putText(out, req_.host);
        out.push_back(0);
      }
      phase_ = Phase::Socks4Reply;
      return out;
    }
    case ProxyKind::Socks5:
      // Version, number of methods, then the methods: 0 is no authentication, 2 is user name and
      // password, offered only when there is a user name.
      if (req_.user.empty())
        out = {5, 1, 0};
      else
        out = {5, 2, 0, 2};
      phase_ = Phase::Socks5Method;
      return out;
    case ProxyKind::Http: {
      const std::string hostPort = req_.host + ":" + std::to_string(req_.port);
      // A space or line break in the host would split the request line or add header lines.
      if (req_.host.find_first_of("\r\n ") != std::string::npos) return fail("invalid host name");
      std::string text = "CONNECT " + hostPort + " HTTP/1.0\r\nHost: " + req_.host + "\r\n\r\n";
      phase_ = Phase::HttpHeader;
      return {text.begin(), text.end()};
    }
  }
  return fail("unknown proxy kind");
}

// With an address the request holds type 1 and four bytes; otherwise type 3, a length byte and the
// name, which the proxy resolves. Port 443 ends it as 1, 187.
std::vector<std::uint8_t> ProxyHandshake::socks5Connect() const {
  std::vector<std::uint8_t> out = {5, 1, 0};
  if (req_.ipv4) {
    out.push_back(1);
    putIpv4(out, *req_.ipv4);
  } else {
    out.push_back(3);
    out.push_back(static_cast<std::uint8_t>(req_.host.size()));
    putText(out, req_.host);
  }
  putPort(out, req_.port);
  return out;
}

std::vector<std::uint8_t> ProxyHandshake::feed(std::span<const std::uint8_t> data) {
  // Appended before the state check, so bytes arriving after the tunnel opened are also kept for
  // takeLeftover().
  buf_.insert(buf_.end(), data.begin(), data.end());
  if (state_ != State::Running) return {};
  switch (phase_) {
    case Phase::Socks4Reply:
      if (buf_.size() < 8) return {};
      if (buf_[0] != 0) return fail("not a SOCKS4 proxy");
      if (buf_[1] != 90) return fail("SOCKS4 request refused (" + std::to_string(buf_[1]) + ")");
      finish(8);
      return {};
    case Phase::Socks5Method: {
      if (buf_.size() < 2) return {};
      if (buf_[0] != 5) return fail("not a SOCKS5 proxy");
      const std::uint8_t method = buf_[1];
      // The later phases index the buffer from 0, so the method reply has to go first.
      buf_.erase(buf_.begin(), buf_.begin() + 2);
      if (method == 0) {
        phase_ = Phase::Socks5Reply;
        return socks5Connect();
      }
      if (method == 2 && !req_.user.empty()) {
        if (req_.user.size() > 255 || req_.password.size() > 255) return fail("user name or password too long");
        std::vector<std::uint8_t> out = {1, static_cast<std::uint8_t>(req_.user.size())};
        putText(out, req_.user);
        out.push_back(static_cast<std::uint8_t>(req_.password.size()));
        putText(out, req_.password);
        phase_ = Phase::Socks5Auth;
        return out;
      }
      return fail("the SOCKS5 proxy accepts none of the offered methods");
    }
    case Phase::Socks5Auth:
      if (buf_.size() < 2) return {};
      if (buf_[1] != 0) return fail("SOCKS5 user name or password refused");
      buf_.erase(buf_.begin(), buf_.begin() + 2);
      phase_ = Phase::Socks5Reply;
      return socks5Connect();
    case Phase::Socks5Reply: {
      // Five bytes are needed because a name-type address has its length in buf_[4].
      if (buf_.size() < 5) return {};
      if (buf_[0] != 5) return fail("not a SOCKS5 proxy");
      if (buf_[1] != 0) return fail("SOCKS5 request refused (" + std::to_string(buf_[1]) + ")");
      std::size_t addr = 0;
      switch (buf_[3]) {
        case 1: addr = 4; break;
        case 4: addr = 16; break;
        case 3: addr = 1 + static_cast<std::size_t>(buf_[4]); break;
        default: return fail("malformed SOCKS5 reply");
      }
      // Four fixed bytes, the address and a two-byte port: 10 in all for IPv4, 22 for IPv6, 16 for
      // a nine-letter name. Finishing earlier would hand the reply's tail on as server data.
      const std::size_t total = 4 + addr + 2;
      if (buf_.size() < total) return {};
      finish(total);
      return {};
    }
    case Phase::HttpHeader: {
      // The answer's header ends with an empty line; LF alone ends a line.
      static constexpr std::size_t kMaxHeader = 16384;
      std::size_t pos = 0;
      std::optional<std::string> first;
      // Nothing is consumed until the header is complete, so each call scans again from the first
      // line. For "HTTP/1.0 200 OK", CR LF, CR LF, pos goes to 17, then 19, and 19 bytes are
      // dropped.
      while (true) {
        auto nl = std::find(buf_.begin() + static_cast<std::ptrdiff_t>(pos), buf_.end(), '\n');
        if (nl == buf_.end()) {
          if (buf_.size() > kMaxHeader) return fail("HTTP proxy answer too long");
          return {};
        }
        std::string line(buf_.begin() + static_cast<std::ptrdiff_t>(pos), nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pos = static_cast<std::size_t>(nl - buf_.begin()) + 1;
        if (!first) {
          first = line;
          continue;
        }
        if (line.empty()) break;
      }
      if (!httpTunnelOpened(*first)) return fail("HTTP proxy refused: " + first->substr(0, 80));
      finish(pos);
      return {};
    }
    case Phase::Idle:
    case Phase::Done:
      return {};
  }
  return {};
}

}  // namespace mirelo::client
