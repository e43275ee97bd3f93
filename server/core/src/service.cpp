/*
 * Runs the server's life cycle: start, stop, recovery from a lost database, and the sockets. One
 * control thread carries out the sequences and timers, and public calls reach it through
 * onControl(); the sockets live on the strand net_, served by the io threads. startSequence()
 * opens the database, loads the directory and then listens, and stopSequence() takes that down
 * again. started_ means the directory is loaded, running means the ports are open, and checkTick()
 * compares both with the database to decide on a restart. statusMutex_ guards what other threads
 * read.
 */
#include "server/core/service.h"

#include <future>
#include <stdexcept>

#include "server/core/ini.h"

namespace mirelo::server {

// Stands in while no real handler is set: a client is disconnected at once, and errors from a
// socket that is already gone are ignored.
void ClosingHandler::onAccept(asio::ip::tcp::socket socket) {
  asio::error_code ec;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

ServerService::ServerService(ServiceOptions options, DailyLog& log)
    : opt_(std::move(options)),
      log_(log),
      target_(opt_.target ? *opt_.target : databaseTarget(opt_.config, opt_.home)),
      db_(std::make_unique<Database>(target_)),
      net_(asio::make_strand(io_)),
      acceptor_(net_),
      tlsAcceptor_(net_),
      udp_(net_),
      checkTimer_(control_),
      onlineTimer_(control_),
      handler_(std::make_shared<ClosingHandler>()) {
  // An interval given in the options wins. Otherwise ConnectInterval counts in minutes, and 0 or
  // less becomes 1 minute, so the timer never spins.
  if (opt_.checkInterval.count() <= 0) {
    int minutes = opt_.config.ConnectInterval > 0 ? opt_.config.ConnectInterval : 1;
    opt_.checkInterval = std::chrono::minutes(minutes);
  }
  // A request that cannot reach the database stops the server; the check timer brings it back.
  db_->setUnavailableHandler([this](const std::string&) {
    // Posted, so the reporting thread does not wait for the stop. When several requests report the
    // same loss, the later calls find nothing started and return.
    asio::post(control_, [this] { databaseLost(); });
  });
}

ServerService::~ServerService() {
  guarded("停止服务", [this] { shutdown(); });
}

// Keeps an exception from a handler, a listener or a timer step inside that step: it becomes a log
// line and the sequence around it goes on.
template <class F>
void ServerService::guarded(const char* where, F&& step) noexcept {
  try {
    step();
  } catch (const std::exception& e) {
    errors_.internal(where, e.what());
  } catch (...) {
    errors_.internal(where, "unknown error");
  }
}

// The source, the handler and the factory are stored without a lock, so they have to be set before
// launch() starts the threads that use them.
void ServerService::setDirectorySource(std::shared_ptr<DirectorySource> source) {
  directory_ = std::move(source);
}
void ServerService::setNetworkHandler(std::shared_ptr<NetworkHandler> handler) {
  // A null handler becomes a ClosingHandler, so the calls on handler_ need no null check.
  handler_ = handler ? std::move(handler) : std::make_shared<ClosingHandler>();
}
void ServerService::setFtpFactory(FtpFactory factory) { ftpFactory_ = std::move(factory); }
void ServerService::setStatusListener(std::function<void(const ServerStatus&)> listener) {
  std::lock_guard lock(statusMutex_);
  statusListener_ = std::move(listener);
}

// Runs `f` on the control thread and waits for it (runs at once when already there).
template <class F>
void ServerService::onControl(F&& f) {
  // The control thread cannot wait for itself: a handler called there that asks for stop() would
  // block for good on fut.get().
  if (std::this_thread::get_id() == controlThreadId_) {
    f();
    return;
  }
  // Before launch() and after shutdown() nothing runs the control thread: waiting would hang.
  if (!launched_ || shutDown_) throw std::logic_error("the server service is not running");
  std::promise<void> done;
  auto fut = done.get_future();
  // Capturing by reference works because the caller stays in fut.get() until f has ended. An
  // exception from f is rethrown there, in the caller's thread.
  asio::post(control_, [&] {
    try {
      f();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  fut.get();
}

// Returns after the first start attempt has ended. A database or port that fails does not throw
// here; it shows in status(), and the check timer tries again. A second call does nothing, even
// after shutdown().
void ServerService::launch() {
  if (launched_) return;
  launched_ = true;
  // The work guards keep both contexts running while nothing is queued.
  controlWork_.emplace(control_.get_executor());
  ioWork_.emplace(io_.get_executor());
  controlThread_ = std::thread([this] {
    controlThreadId_ = std::this_thread::get_id();
    control_.run();
  });
  // make sure controlThreadId_ is set before anyone compares against it
  {
    std::promise<void> up;
    asio::post(control_, [&] { up.set_value(); });
    up.get_future().get();
  }
  IoThreadsOptions threads;
  threads.most = std::max(1u, opt_.ioThreads);
  ioThreads_ = std::make_unique<IoThreads>(io_, threads);
  ioThreads_->start();
  onControl([this] {
    startSequence();
    // The database check runs from the start: a database lost while the server listens is
    // noticed here and the server comes back by itself when it returns.
    checkTimerOn_ = true;
    armCheckTimer();
    // startSequence() has already published once, so the status goes out again with the timer's
    // flag.
    publish();
  });
}

void ServerService::start() {
  onControl([this] {
    // A stop by button turned the timer off; a start turns it on again before the attempt,
    // whatever comes of that.
    checkTimerOn_ = true;
    armCheckTimer();
    startSequence();
  });
}

// With byButton the server stays stopped. Without it the check timer goes on, and its next tick
// starts the server again if the database answers.
void ServerService::stop(bool byButton) {
  onControl([this, byButton] { stopSequence(byButton); });
}

void ServerService::shutdown() {
  if (!launched_ || shutDown_) return;
  onControl([this] {
    stopSequence(true);
    checkTimer_.cancel();
    onlineTimer_.cancel();
  });
  // Set only now, since onControl() refuses work once it is true.
  shutDown_ = true;
  controlWork_.reset();
  ioWork_.reset();
  control_.stop();
  if (controlThread_.joinable()) controlThread_.join();
  // The io threads end last: the stop sequence waits for sockets to close on net_, which needs
  // them running.
  io_.stop();
  if (ioThreads_) ioThreads_->join();
}

ServerStatus ServerService::status() const {
  std::lock_guard lock(statusMutex_);
  return status_;
}

void ServerService::setState(std::string text) {
  std::lock_guard lock(statusMutex_);
  status_.stateText = std::move(text);
}

void ServerService::publish() {
  std::function<void(const ServerStatus&)> listener;
  ServerStatus copy;
  {
    std::lock_guard lock(statusMutex_);
    status_.checkTimerOn = checkTimerOn_;
    status_.deptCount = directory_ ? directory_->departmentCount() : 0;
    status_.accountCount = directory_ ? directory_->accountCount() : 0;
    listener = statusListener_;
    copy = status_;
  }
  // Called outside the lock and with a copy, so the listener can call status() without a deadlock.
  if (listener) guarded("显示服务状态", [&] { listener(copy); });
}

// Runs on the control thread. A database that cannot be opened or a directory that cannot be
// loaded ends the attempt with the check timer armed, so that it is repeated later.
void ServerService::startSequence() {
  // 1. what the window shows about the database and the port
  {
    std::lock_guard lock(statusMutex_);
    status_.dbKind = dbKindName(target_.kind);
    status_.dbName = target_.describe;
    status_.portLabel =
        opt_.config.ServerPort > 0 ? std::to_string(opt_.config.ServerPort) : "未设定";
  }
  if (status().running) stopSequence(false);  // a start while listening is a restart

  // 2. open the database
  std::unique_ptr<soci::session> session;
  try {
    session = openSession(target_);
  } catch (const std::exception& e) {
    std::string line = std::string("连接数据库服务器失败（ -- ") + e.what() + "）";
    setState(line);
    log_.log(line);
    started_ = false;
    checkTimerOn_ = true;
    armCheckTimer();
    publish();
    return;
  }
  // 3. load the directory
  try {
    if (!directory_) throw std::runtime_error("no directory source");
    directory_->load(*session, target_.kind);
    // Guarded on its own, so a fault in the handler is not taken for a failed load.
    guarded("组织结构载入后的处理", [this] { handler_->onDirectoryLoaded(); });
  } catch (const std::exception& e) {
    session.reset();
    std::string line = std::string("连接数据库服务器失败 可能死锁（ -- ") + e.what() + "）";
    setState(line);
    log_.log(line);
    started_ = false;
    checkTimerOn_ = true;
    armCheckTimer();
    publish();
    return;
  }
  // 4. the directory connection is closed; requests use their own
  session.reset();
  // True even if no port opens afterwards: with ServerPort 0 the server counts as started without
  // listening.
  started_ = true;
  {
    std::lock_guard lock(statusMutex_);
    status_.caption = kAppTitle;
  }

  // 5. listen
  const int port = opt_.config.ServerPort;
  if (port > 0) {
    // The TLS port's certificate: without it the server runs on its other ports, and says why.
    std::shared_ptr<asio::ssl::context> tls;
    // A certificate that cannot be loaded leaves tls null; only the encrypted port is then
    // missing.
    if (opt_.config.TlsPort > 0) {
      try {
        tls = makeServerTlsContext(opt_.home / opt_.config.TlsCertificate, opt_.home / opt_.config.TlsKey);
      } catch (const std::exception& e) {
        log_.log("未能打开加密端口：" + std::to_string(opt_.config.TlsPort) + "（ -- " + e.what() + "）");
      }
      // Clients that reconnect after a restart resume their sessions with these keys' tickets.
      if (tls) {
        try {
          useTicketKeys(*tls, opt_.home / "mirelo-tickets.key");
        } catch (const std::exception& e) {
          log_.log(std::string("加密会话的票据密钥不可用（ -- ") + e.what() + "），服务器重启后客户端须重新握手");
        }
      }
    }
    {
      std::lock_guard lock(statusMutex_);
      // Must come before bindSockets(), which reads tls_ to decide on the encrypted port. A null
      // value also clears the context of an earlier start.
      tls_ = tls;
    }
    std::string error;
    if (bindSockets(error)) {
      setState("正在监听...");
      std::string ports = "UDP/TCP端口：" + std::to_string(port);
      // With ServerPort 5000, plainPort() 0 and an encrypted port 5001 the text is
      // "UDP端口：5000，加密端口：5001".
      if (opt_.config.plainPort() != port)
        ports = "UDP端口：" + std::to_string(port) +
                (opt_.config.plainPort() > 0 ? "，TCP端口：" + std::to_string(opt_.config.plainPort()) : "");
      if (tls) ports += "，加密端口：" + std::to_string(opt_.config.TlsPort);
      log_.log("启动监听成功（开始监听" + ports + "）");
      {
        std::lock_guard lock(statusMutex_);
        status_.running = true;
        status_.caption = std::string(kAppTitle) + "(正在监听)";
      }
      // Armed after running is set, because its callback ends the chain when running is false.
      armOnlineTimer();
      guarded("开始监听后的处理", [this] { handler_->onListening(*this); });
      if (opt_.config.UserInfo.ServerFtp) {
        try {
          if (!ftpFactory_) throw std::runtime_error("本程序未包含 FTP 服务");
          auto ftp = ftpFactory_(opt_.config, opt_.home, log_);
          if (!ftp) throw std::runtime_error("本程序未包含 FTP 服务");
          ftp->start();
          // Kept only once start() has succeeded, so stopSequence() meets no service that failed
          // to start. An FTP failure leaves the main ports listening.
          ftp_ = std::move(ftp);
        } catch (const std::exception& e) {
          setState("未能打开ftp端口：" + std::to_string(opt_.config.UserInfo.FtpPort));
          log_.log(std::string("启动ftp失败（ -- ") + e.what() + "）");
        }
      }
    } else {
      // started_ stays true with running false; since ServerPort is above 0, checkTick() takes
      // this for a failed start and tries again.
      setState("未能打开UDP/TCP端口：" + std::to_string(port));
      log_.log("启动监听失败（ -- " + error + "）");
      std::lock_guard lock(statusMutex_);
      status_.running = false;
      status_.caption = std::string(kAppTitle) + "(已停止监听)";
    }
  }
  // 6. The portal's COM libraries have no counterpart on this platform: nothing to register.
  publish();
}

// Also works when nothing is open, as a restart or a shutdown may need. The sockets close before
// the directory is cleared, so no new connection or datagram meets an empty directory.
void ServerService::stopSequence(bool byButton) {
  // 1. no more listening; every client connection closes
  closeSockets();
  guarded("停止监听后的处理", [this] { handler_->onStopListening(); });
  onlineTimer_.cancel();
  // 2.
  setState("已停止监听");
  log_.log("已停止监听");
  {
    std::lock_guard lock(statusMutex_);
    status_.running = false;
    status_.caption = std::string(kAppTitle) + "(已停止监听)";
  }
  // 3.
  if (directory_) directory_->clear();
  started_ = false;
  // 4.
  if (byButton) {
    checkTimerOn_ = false;
    checkTimer_.cancel();
  }
  // 5.
  if (ftp_) {
    ftp_->stop();
    ftp_.reset();
  }
  db_->dropIdle();
  publish();
}

// Opens all the ports or none, on the strand, while the control thread waits. Every path has to
// set result exactly once, or the wait would not end; an empty string means success.
bool ServerService::bindSockets(std::string& error) {
  std::promise<std::string> result;
  asio::dispatch(net_, [&] {
    asio::error_code ec;
    auto addr = asio::ip::make_address(opt_.bindAddress, ec);
    if (ec) {
      result.set_value(ec.message());
      return;
    }
    // Checked before the cast to 16 bits, which would turn 70000 into 4464 and open the wrong
    // port.
    if (opt_.config.ServerPort > 65535) {
      result.set_value("port " + std::to_string(opt_.config.ServerPort) + " is out of range");
      return;
    }
    for (int p : {opt_.config.plainPort(), opt_.config.TlsPort}) {
      if (p > 65535) {
        result.set_value("port " + std::to_string(p) + " is out of range");
        return;
      }
    }
    auto port = static_cast<unsigned short>(opt_.config.ServerPort);
    asio::ip::udp::endpoint udpEp(addr, port);
    const bool tls = [&] {
      std::lock_guard lock(statusMutex_);
      return tls_ != nullptr;
    }();
    // Closes all three sockets, also those that opened, so the next attempt starts from closed
    // ones. p is 0 for UDP and leaves the port out of the message.
    auto fail = [&](const asio::error_code& e, int p) {
      asio::error_code ignore;
      acceptor_.close(ignore);
      tlsAcceptor_.close(ignore);
      udp_.close(ignore);
      result.set_value(p ? "port " + std::to_string(p) + ": " + e.message() : e.message());
    };
    udp_.open(udpEp.protocol(), ec);
    if (!ec) udp_.bind(udpEp, ec);
    if (ec) return fail(ec, 0);
    // ec counts only when openAcceptor() returns true; a port of 0 is skipped and is no error.
    if (openAcceptor(acceptor_, addr, opt_.config.plainPort(), ec) && ec) return fail(ec, opt_.config.plainPort());
    if (tls && openAcceptor(tlsAcceptor_, addr, opt_.config.TlsPort, ec) && ec) return fail(ec, opt_.config.TlsPort);
    // Accepting begins only after every port is open, so no client is served by a start that then
    // fails.
    if (acceptor_.is_open()) acceptNext(acceptor_, false);
    if (tlsAcceptor_.is_open()) acceptNext(tlsAcceptor_, true);
    receiveNext();
    result.set_value({});
  });
  error = result.get_future().get();
  return error.empty();
}

// Listens on `port` (nothing when it is 0). True when it tried; `ec` says whether it failed.
bool ServerService::openAcceptor(asio::ip::tcp::acceptor& acceptor, const asio::ip::address& addr, int port,
                                 asio::error_code& ec) {
  if (port <= 0) return false;
  asio::ip::tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  acceptor.open(ep.protocol(), ec);
  // Lets a restarted server bind again while old connections on the port still linger in
  // TIME_WAIT.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return true;
}

std::shared_ptr<asio::ssl::context> ServerService::tlsContext() const {
  std::lock_guard lock(statusMutex_);
  return tls_;
}

// Waits until the strand has closed the sockets. Closing cancels the pending operations, whose
// callbacks then see is_open() false and do not queue another.
void ServerService::closeSockets() {
  std::promise<void> done;
  asio::dispatch(net_, [&] {
    asio::error_code ec;
    acceptor_.close(ec);
    tlsAcceptor_.close(ec);
    udp_.close(ec);
    done.set_value();
  });
  done.get_future().get();
}

void ServerService::acceptNext(asio::ip::tcp::acceptor& acceptor, bool tls) {
  if (!tls) return acceptOne(acceptor, false);
  // The handler decides when the next encrypted connection is taken; until then clients wait in
  // the listen queue. Its callback may come from another thread or after a stop, hence the post to
  // net_ and the check there.
  handler_->whenTlsAcceptable([this, &acceptor] {
    asio::post(net_, [this, &acceptor] {
      if (acceptor.is_open()) acceptOne(acceptor, true);
    });
  });
}

void ServerService::acceptOne(asio::ip::tcp::acceptor& acceptor, bool tls) {
  // The new socket is made on io_, so its own work is not tied to the strand; only the accept
  // callback runs on net_.
  acceptor.async_accept(io_, asio::bind_executor(net_, [this, &acceptor, tls](asio::error_code ec,
                                                                              asio::ip::tcp::socket socket) {
    // Ends the chain after closeSockets(). Other errors are logged and the next accept still
    // follows, so one failure does not stop the listening.
    if (!acceptor.is_open()) return;
    if (!ec) {
      guarded(tls ? "接受加密连接" : "接受连接", [&] {
        if (tls) {
          auto ctx = tlsContext();
          // The connection gets its own share of the context, so a restart that replaces tls_ does
          // not take it away.
          if (ctx) handler_->onAcceptTls(std::move(socket), std::move(ctx));
        } else {
          handler_->onAccept(std::move(socket));
        }
      });
    } else if (ec != asio::error::operation_aborted) {
      // Out of descriptors, mostly: said (rate-limited), and the next accept tries again.
      errors_.internal(tls ? "接受加密连接" : "接受连接", ec.message());
    }
    acceptNext(acceptor, tls);
  }));
}

// One receive is pending at a time, since udpBuffer_ and udpFrom_ are reused. onDatagram() gets a
// view into that buffer and must copy what it needs after it returns.
void ServerService::receiveNext() {
  udp_.async_receive_from(
      asio::buffer(udpBuffer_), udpFrom_,
      asio::bind_executor(net_, [this](asio::error_code ec, std::size_t n) {
        if (!udp_.is_open()) return;
        if (!ec) guarded("处理UDP数据报", [&] { handler_->onDatagram(std::span<const std::uint8_t>(udpBuffer_.data(), n), udpFrom_); });
        receiveNext();
      }));
}

void ServerService::sendDatagram(const asio::ip::udp::endpoint& to,
                                 std::vector<std::uint8_t> data) {
  // Shared with the completion handler, so the bytes live until the send has ended. A datagram for
  // a closed socket is dropped silently, and so are send errors.
  auto buf = std::make_shared<std::vector<std::uint8_t>>(std::move(data));
  asio::post(net_, [this, to, buf] {
    if (!udp_.is_open()) return;
    udp_.async_send_to(asio::buffer(*buf), to, [buf](asio::error_code, std::size_t) {});
  });
}

// Reloads while the server goes on listening, on a connection leased from db_. A failed load is
// rethrown to the caller through onControl(); started_ and the sockets are not touched here.
void ServerService::reloadDirectory() {
  onControl([this] {
    if (!directory_) throw std::runtime_error("no directory source");
    auto lease = db_->get();
    try {
      directory_->load(*lease, target_.kind);
    } catch (...) {
      lease.fail();
      throw;
    }
    // The sessions module carries sessions over and tells online accounts that vanished.
    guarded("组织结构载入后的处理", [this] { handler_->onDirectoryLoaded(); });
    publish();
  });
}

void ServerService::setCheckInterval(int minutes) {
  if (minutes <= 0) throw std::invalid_argument("check interval must be above 0 minutes");
  onControl([this, minutes] {
    auto wanted = std::chrono::milliseconds(std::chrono::minutes(minutes));
    // An unchanged interval returns early only while the timer is on; after a stop by button the
    // same value turns it on again.
    if (wanted == opt_.checkInterval && checkTimerOn_) return;
    if (opt_.config.ConnectInterval != minutes) {
      opt_.config.ConnectInterval = minutes;
      try {
        writeIniValue(opt_.home / "Server.ini", "AutoConnect", "Interval", std::to_string(minutes));
      } catch (const std::exception& e) {
        // The new interval applies even if it could not be saved; then only Server.ini keeps the
        // old one.
        log_.log(std::string("保存自动连接数据库时间间隔失败（ -- ") + e.what() + "）");
      }
    }
    opt_.checkInterval = wanted;
    checkTimerOn_ = true;
    armCheckTimer();
    publish();
  });
}

void ServerService::armCheckTimer() {
  if (!checkTimerOn_) return;
  // Setting a new expiry cancels the wait before it, whose callback gets an error and returns. So
  // arming twice, as after a failed start inside a tick, still leaves one chain.
  checkTimer_.expires_after(opt_.checkInterval);
  checkTimer_.async_wait([this](asio::error_code ec) {
    // The flag catches a callback that was already queued without an error when the timer was
    // cancelled.
    if (ec || !checkTimerOn_) return;
    checkTick();
    armCheckTimer();
  });
}

// TimerTestConnection: restart once the database is back; stop when it is gone.
void ServerService::checkTick() {
  guarded("检查数据库连接", [this] {
    std::unique_ptr<soci::session> s;
    try {
      // Opens a new connection for the test, since one that is already open says little about
      // whether the server can be reached now.
      s = openSession(target_);
    } catch (const std::exception&) {
      // While the server is already down a failed test is passed over, so an outage is logged once
      // and not at every tick.
      if (status().running || started_) databaseLost();
      return;
    }
    s.reset();
    // With ServerPort 0 the server is started but never running; without this test each tick would
    // reload it.
    bool idleOnPurpose = started_ && opt_.config.ServerPort <= 0;
    if (!status().running && !idleOnPurpose) startSequence();
  });
}

void ServerService::databaseLost() {
  if (!status().running && !started_) return;
  log_.log("未能连接至数据库服务器");
  // Not by button, so the check timer stays on and can bring the server back.
  stopSequence(false);
}

void ServerService::armOnlineTimer() {
  onlineTimer_.expires_after(opt_.onlineCheckInterval);
  onlineTimer_.async_wait([this](asio::error_code ec) {
    // A stop ends the chain here; the next successful start arms it again.
    if (ec || !status().running) return;
    guarded("在线检查", [this] { handler_->onOnlineCheck(); });
    armOnlineTimer();
  });
}

}  // namespace mirelo::server
