// The FTP session's data connections (see session.h): a passive listener that takes only the
// control connection's peer, or an active connection back to that peer, handed to the next transfer.
#include "server/ftp/src/session.h"

#include <cstdio>
#include <memory>

namespace mirelo::ftp {

// Puts the data side back to no mode at all. Cancelling cannot recall a completion that is already
// queued, so raising dataGen_ retires those: the accept, connect and timer handlers each captured
// the old number and return when it no longer matches. A waiter still pending is dropped without
// being called.
void Session::resetData() {
  ++dataGen_;
  std::error_code ec;
  if (pasv_) pasv_->close(ec);
  pasv_.reset();
  pasvConn_.reset();
  waiter_ = nullptr;
  timer_.cancel();
  mode_ = DataMode::None;
}

// The acceptor stays local until every step has worked, so a failure leaves mode_ at None and no
// listener behind. The 425 has then been sent already, and the caller must not reply again.
bool Session::listenPassive(tcp::endpoint& bound) {
  resetData();
  std::error_code ec;
  auto acc = std::make_unique<tcp::acceptor>(ex_);
  // Port 0 lets the system pick a free port; local_endpoint() below reads back which one it was.
  tcp::endpoint ep(local_.address(), 0);
  acc->open(ep.protocol(), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(4, ec);
  if (!ec) bound = acc->local_endpoint(ec);
  if (ec) {
    reply("425 Can't open passive connection: " + ec.message() + ".");
    return false;
  }
  pasv_ = std::move(acc);
  mode_ = DataMode::Passive;
  acceptData();
  return true;
}

// Accepts the passive data connection; only the control connection's peer may make it.
void Session::acceptData() {
  pasv_->async_accept([self = shared_from_this(), gen = dataGen_](std::error_code ec,
                                                                  tcp::socket s) {
    // Must come before any use of pasv_, which after a reset is null or belongs to a newer
    // listener.
    if (gen != self->dataGen_ || self->closed_) return;
    if (ec) {
      if (ec != asio::error::operation_aborted) self->deliverData(ec, std::nullopt);
      return;
    }
    std::error_code ec2;
    auto from = s.remote_endpoint(ec2);
    // A stranger is dropped and the listener waits on, so somebody else connecting first does not
    // use up the client's chance.
    if (ec2 || !sameHost(from.address(), self->peer_.address())) {
      if (!ec2) self->log("refused a data connection from " + plain(from.address()).to_string());
      s.close(ec2);
      return self->acceptData();
    }
    self->pasv_->close(ec2);
    self->deliverData({}, std::move(s));
  });
}

// The client may connect before or after its transfer command. With a waiter present the result
// goes straight to it; without one, a good connection is parked in pasvConn_ for openData() to
// collect, and an error is dropped.
void Session::deliverData(std::error_code ec, std::optional<tcp::socket> s) {
  timer_.cancel();
  if (waiter_) {
    // Emptied before the call, so that the callback finds no waiter left if it starts another data
    // connection.
    auto w = std::move(waiter_);
    waiter_ = nullptr;
    w(ec, std::move(s));
  } else if (!ec) {
    pasvConn_ = std::move(s);
  }
}

// Hands w a socket or an error, once, unless resetData() comes first. The call can happen before
// openData() returns: when the passive connection is already parked, or when the active socket
// cannot be opened or bound.
void Session::openData(DataWaiter w) {
  if (mode_ == DataMode::Passive) {
    if (pasvConn_) {
      auto s = std::move(pasvConn_);
      pasvConn_.reset();
      return w({}, std::move(s));
    }
    waiter_ = std::move(w);
  } else {
    waiter_ = std::move(w);
    auto sock = std::make_shared<tcp::socket>(ex_);
    std::error_code ec;
    sock->open(portTarget_.protocol(), ec);
    // Leave from the address the client talks to, so the data comes from the host it expects.
    if (!ec) sock->bind(tcp::endpoint(local_.address(), 0), ec);
    if (ec) return deliverData(ec, std::nullopt);
    sock->async_connect(portTarget_,
                        [self = shared_from_this(), sock, gen = dataGen_](std::error_code ec) {
                          if (gen != self->dataGen_ || self->closed_) return;
                          if (ec) return self->deliverData(ec, std::nullopt);
                          self->deliverData({}, std::move(*sock));
                        });
  }
  timer_.expires_after(kDataConnectTimeout);
  timer_.async_wait([self = shared_from_this(), gen = dataGen_](std::error_code ec) {
    // The timer may expire just as a connection is delivered; its handler then arrives without an
    // error, and the empty waiter_ is what stops it.
    if (ec || gen != self->dataGen_ || self->closed_ || !self->waiter_) return;
    self->deliverData(asio::error::timed_out, std::nullopt);
  });
}

void Session::cmdPasv(const std::string&) {
  if (!plain(local_.address()).is_v4()) return reply("425 Use EPSV on IPv6 connections.");
  tcp::endpoint ep;
  if (!listenPassive(ep)) return;
  auto b = plain(local_.address()).to_v4().to_bytes();
  char text[96];
  // The port travels as two bytes, high one first: 50000 is sent as 195,80, since 195 * 256 + 80 =
  // 50000.
  std::snprintf(text, sizeof text, "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u).", b[0], b[1],
                b[2], b[3], ep.port() >> 8, ep.port() & 0xFF);
  reply(text);
}

void Session::cmdEpsv(const std::string& arg) {
  std::string a = upper(arg);
  if (a == "ALL") return reply("200 EPSV ALL ok.");
  if (!a.empty()) {
    bool v4 = plain(local_.address()).is_v4();
    if ((a == "1" && !v4) || (a == "2" && v4) || (a != "1" && a != "2"))
      return reply(v4 ? "522 Network protocol not supported, use (1)."
                      : "522 Network protocol not supported, use (2).");
  }
  tcp::endpoint ep;
  if (!listenPassive(ep)) return;
  reply("229 Entering Extended Passive Mode (|||" + std::to_string(ep.port()) + "|).");
}

// Active mode connects only back to the client's own address (no third-party "bounce").
void Session::useActive(const tcp::endpoint& target, const char* cmd) {
  // Tested before resetData(), so a refused PORT or EPRT leaves an earlier data mode in force.
  if (!sameHost(target.address(), peer_.address()) || target.port() == 0)
    return reply(std::string("500 Illegal ") + cmd + " command.");
  resetData();
  // An IPv4 target from a dual-stack control connection is reached through the mapped form.
  auto addr = target.address();
  if (addr.is_v4() && local_.address().is_v6())
    addr = asio::ip::make_address_v6(asio::ip::v4_mapped, addr.to_v4());
  portTarget_ = tcp::endpoint(addr, target.port());
  mode_ = DataMode::Active;
  reply(std::string("200 ") + cmd + " command successful.");
}

void Session::cmdPort(const std::string& arg) {
  // h1,h2,h3,h4,p1,p2
  unsigned v[6];
  std::size_t n = 0, i = 0;
  for (;;) {
    std::size_t j = arg.find(',', i);
    auto num = parseNumber(std::string_view(arg).substr(i, j == std::string::npos ? j : j - i));
    // The n == 6 test keeps a seventh number from being written past the end of v.
    if (!num || *num > 255 || n == 6) return reply("501 Syntax error in PORT arguments.");
    v[n++] = static_cast<unsigned>(*num);
    if (j == std::string::npos) break;
    i = j + 1;
  }
  if (n != 6) return reply("501 Syntax error in PORT arguments.");
  asio::ip::address_v4 a({static_cast<unsigned char>(v[0]), static_cast<unsigned char>(v[1]),
                          static_cast<unsigned char>(v[2]), static_cast<unsigned char>(v[3])});
  useActive(tcp::endpoint(a, static_cast<unsigned short>(v[4] * 256 + v[5])), "PORT");
}

void Session::cmdEprt(const std::string& arg) {
  // |proto|address|port|, with any printable delimiter
  if (arg.size() < 7) return reply("501 Syntax error in EPRT arguments.");
  char d = arg[0];
  if (d < 33 || d > 126 || arg.back() != d) return reply("501 Syntax error in EPRT arguments.");
  std::vector<std::string> f;
  std::size_t i = 1;
  while (i < arg.size() && f.size() < 4) {
    std::size_t j = arg.find(d, i);  // always found: the argument ends with the delimiter
    f.push_back(arg.substr(i, j - i));
    i = j + 1;
  }
  if (f.size() != 3) return reply("501 Syntax error in EPRT arguments.");
  std::error_code ec;
  auto addr = asio::ip::make_address(f[1], ec);
  auto port = parseNumber(f[2]);
  if (ec || !port || *port > 65535 || (f[0] != "1" && f[0] != "2"))
    return reply("501 Syntax error in EPRT arguments.");
  if ((f[0] == "1") != addr.is_v4()) return reply("522 Network protocol not supported.");
  useActive(tcp::endpoint(addr, static_cast<unsigned short>(*port)), "EPRT");
}

// Sends the 425 itself when it returns false, so a caller only has to return.
bool Session::haveDataMode() {
  if (mode_ != DataMode::None) return true;
  reply("425 Use PORT or PASV first.");
  return false;
}

}  // namespace mirelo::ftp
