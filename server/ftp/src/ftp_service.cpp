// The FTP service: the listening socket, the accepted sessions, start and stop. The sessions
// themselves are in session.h and the files it names.
#include "server/ftp/ftp_service.h"

#include <algorithm>
#include <asio.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "server/ftp/src/session.h"

namespace mirelo::ftp {

namespace {

void acceptNext(const std::shared_ptr<FtpService::Shared>& sh, asio::io_context& io);

// acceptorMutex stays held to the end, so a new session is either listed before stop() sets
// `stopped`, and is then closed by it, or its socket is dropped. sessionsMutex nests inside
// acceptorMutex, not the other way round.
void onAccepted(const std::shared_ptr<FtpService::Shared>& sh, asio::io_context& io,
                std::error_code ec, tcp::socket s) {
  std::lock_guard l(sh->acceptorMutex);
  if (sh->stopped) return;  // a connection that raced stop() is dropped here
  if (!ec) {
    auto session = std::make_shared<Session>(sh, std::move(s));
    {
      std::lock_guard sl(sh->sessionsMutex);
      // The list holds weak pointers and keeps no session alive, so dead entries are pruned at
      // each accept to stop it growing.
      std::erase_if(sh->sessions, [](const auto& w) { return w.expired(); });
      sh->sessions.push_back(session);
    }
    // start() has to run on the session's strand. Posted while acceptorMutex is held, it is queued
    // ahead of the close() that stop() posts.
    asio::post(session->executor(), [session] { session->start(); });
  }
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors or similar: try again shortly instead of spinning.
    auto t = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(200));
    // The handler owns `t`, since destroying the timer would cancel the wait. It runs without the
    // caller's lock, so it takes acceptorMutex and checks `stopped` again.
    t->async_wait([sh, &io, t](std::error_code) {
      std::lock_guard l(sh->acceptorMutex);
      if (!sh->stopped) acceptNext(sh, io);
    });
    return;
  }
  acceptNext(sh, io);
}

// Called with acceptorMutex held.
void acceptNext(const std::shared_ptr<FtpService::Shared>& sh, asio::io_context& io) {
  sh->acceptor->async_accept(asio::make_strand(io),
                             [sh, &io](std::error_code ec, tcp::socket s) {
                               onAccepted(sh, io, ec, std::move(s));
                             });
}

}  // namespace

FtpService::FtpService(asio::io_context& io, FtpConfig config)
    : io_(io), shared_(std::make_shared<Shared>()) {
  shared_->config = std::move(config);
}

// Taking the pool out under poolMutex makes Shared::post return false from then on, which makes
// runFs close its session. The join waits for queued jobs after the lock is released, so it does
// not hold up callers of post().
FtpService::~FtpService() {
  stop();
  std::unique_ptr<asio::thread_pool> pool;
  {
    std::lock_guard l(shared_->poolMutex);
    pool = std::move(shared_->pool);
  }
  if (pool) pool->join();
}

// The steps that can fail work on locals, and Shared is filled in only once listening has
// succeeded, so a failed start can be tried again. After a success `started` stays set, even past
// stop().
StartResult FtpService::start() {
  auto& sh = *shared_;
  std::lock_guard l(sh.acceptorMutex);
  if (sh.started) return {false, "the FTP service was already started"};
  std::string error;
  auto home = HomeDir::open(sh.config.homeDir, error);
  if (!home) return {false, error};

  std::error_code ec;
  auto addr = asio::ip::make_address(sh.config.bindAddress, ec);
  if (ec) return {false, "bad listening address \"" + sh.config.bindAddress + "\""};
  tcp::endpoint ep(addr, sh.config.port);
  auto acceptor = std::make_unique<tcp::acceptor>(io_);
  const std::string where = sh.config.bindAddress + ":" + std::to_string(sh.config.port);
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  // With v6_only off, a socket on the IPv6 wildcard address takes IPv4 clients too; this must be
  // set before bind.
  if (!ec && addr.is_v6() && addr.to_v6().is_unspecified())
    acceptor->set_option(asio::ip::v6_only(false), ec);
  if (ec) return {false, "socket for " + where + ": " + ec.message()};
  acceptor->bind(ep, ec);
  if (ec) return {false, "bind " + where + ": " + ec.message()};
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return {false, "listen " + where + ": " + ec.message()};

  sh.home = std::move(home);
  // With port 0 configured the system picks one, so the real number is read back.
  sh.port = acceptor->local_endpoint(ec).port();
  sh.acceptor = std::move(acceptor);
  {
    std::lock_guard pl(sh.poolMutex);
    sh.pool = std::make_unique<asio::thread_pool>(std::max<std::size_t>(1, sh.config.workerThreads));
  }
  sh.started = true;
  acceptNext(shared_, io_);
  sh.log("FTP service listening on port " + std::to_string(sh.port));
  return {true, {}};
}

void FtpService::stop() {
  auto& sh = *shared_;
  {
    std::lock_guard l(sh.acceptorMutex);
    if (sh.stopped) return;
    sh.stopped = true;
    std::error_code ec;
    if (sh.acceptor) sh.acceptor->close(ec);
    sh.port = 0;
  }
  // Strong pointers keep the sessions alive until their close() has run on their own strands; the
  // posting happens outside the lock.
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard l(sh.sessionsMutex);
    for (auto& w : sh.sessions)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) asio::post(s->executor(), [s] { s->close(); });
  if (sh.started) sh.log("FTP service stopped");
}

bool FtpService::running() const {
  std::lock_guard l(shared_->acceptorMutex);
  return shared_->started && !shared_->stopped;
}

std::uint16_t FtpService::port() const {
  std::lock_guard l(shared_->acceptorMutex);
  return shared_->port;
}

std::size_t FtpService::sessionCount() const {
  std::lock_guard l(shared_->sessionsMutex);
  return static_cast<std::size_t>(
      std::count_if(shared_->sessions.begin(), shared_->sessions.end(),
                    [](const auto& w) { return !w.expired(); }));
}

}  // namespace mirelo::ftp
