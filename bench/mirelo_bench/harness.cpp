// mirelo-bench's harness (see harness.h).
#include "bench/mirelo_bench/harness.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <stdexcept>

#include "bench/mirelo_bench/messages.h"

namespace mirelo::bench {

// Drives many simulated clients on one io_context, which the calling thread advances mainly
// through runUntil(). Clients are made, connected and then logged in, and login() watches the
// flags that each client sets from its messages. They share directory_: a collecting client fills
// it and the others take their user IDs from it. tickets_ carries TLS sessions from keepTickets()
// to the same account's next connect().
Bench::~Bench() {
  for (auto& c : clients_) c->close();
  // Closing aborts pending operations whose handlers still point at the clients, so they get to
  // run before clear() destroys those objects.
  io_.restart();
  io_.poll();
  clients_.clear();
  for (auto& [k, t] : tickets_) SSL_SESSION_free(t);
}

void Bench::keepTickets(const std::vector<Client*>& cs) {
  for (auto* c : cs) {
    if (c->stream.tls() && !c->closed) {
      auto lock = c->stream.lockTls();
      SSL* s = c->stream.nativeTls();
      // SSL_get1_session() returns a reference of its own, so the table owns one per account and
      // frees it when a later session replaces it.
      if (SSL_SESSION* t = SSL_get1_session(s)) {
        auto& slot = tickets_[c->index];
        if (slot) SSL_SESSION_free(slot);
        slot = t;
      }
      SSL_shutdown(s);
    }
    c->close();
  }
}

std::size_t Bench::resumed(const std::vector<Client*>& cs) {
  std::size_t n = 0;
  for (auto* c : cs)
    if (c->stream.tls() && SSL_session_reused(c->stream.nativeTls())) ++n;
  return n;
}

// make(2, 3) gives indices 2 to 4, that is user3 to user5. The pointers stay valid while clients_
// grows, because it holds each client through a unique_ptr.
std::vector<Client*> Bench::make(int first, int n) {
  std::vector<Client*> out;
  for (int k = first; k < first + n; ++k) {
    clients_.push_back(std::make_unique<Client>(io_, k));
    clients_.back()->directory = &directory_;
    auto it = directory_.find(clients_.back()->code);
    if (it != directory_.end()) clients_.back()->userId = it->second;
    out.push_back(clients_.back().get());
  }
  return out;
}

// `done` is called once up front and then about every 2 ms, not after each message, so it can lag
// slightly and may do work itself, as in login(). It is asked before the deadline is checked, so a
// condition that holds at the last poll still counts.
bool Bench::runUntil(const std::function<bool()>& done, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  asio::steady_timer t(io_);
  bool ok = false;
  std::function<void()> arm = [&] {
    t.expires_after(std::chrono::milliseconds(2));
    t.async_wait([&](std::error_code ec) {
      if (ec) return;
      if (done()) {
        ok = true;
        io_.stop();
        return;
      }
      if (Clock::now() >= deadline) {
        io_.stop();
        return;
      }
      arm();
    });
  };
  if (done()) return true;
  arm();
  io_.restart();
  io_.run();
  t.cancel();
  io_.restart();
  io_.poll();
  return ok;
}

void Bench::sleep(double seconds) {
  runUntil([] { return false; }, seconds);
}

void Bench::connect(const std::vector<Client*>& cs) {
  asio::ip::tcp::endpoint ep(asio::ip::make_address(o_.host),
                             static_cast<unsigned short>(o_.tls ? o_.tlsPort : o_.port));
  auto endpointOf = [&](const Client* c) {
    // A port list replaces both the plain and the TLS port: with three ports, index 4 gets
    // ports[1].
    if (o_.ports.empty()) return ep;
    return asio::ip::tcp::endpoint(ep.address(), static_cast<unsigned short>(o_.ports[c->index % o_.ports.size()]));
  };
  if (o_.tls && !tlsContext_) {
    tlsContext_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    tlsContext_->set_verify_mode(asio::ssl::verify_none);  // the figures are about cost, not trust
  }
  std::size_t next = 0, inFlight = 0, done = 0;
  std::string error;
  std::function<void()> launch = [&] {
    // Of 600 clients, 256 start at once, and each that ends, well or badly, lets another begin.
    while (inFlight < 256 && next < cs.size()) {
      Client* c = cs[next++];
      ++inFlight;
      c->sock.async_connect(endpointOf(c), [&, c](std::error_code ec) {
        if (ec) {
          --inFlight;
          ++done;
          if (error.empty()) error = ec.message();
          c->closed = true;
          return launch();
        }
        c->sock.set_option(asio::ip::tcp::no_delay(true));
        if (!o_.tls) {
          --inFlight;
          ++done;
          c->connected = true;
          c->read();
          return launch();
        }
        // The TLS handshake counts as part of connecting: logins start on a finished channel.
        c->stream.useTls(*tlsContext_);
        // Must precede the handshake, whose first message offers the session to the server.
        if (auto t = tickets_.find(c->index); t != tickets_.end()) SSL_set_session(c->stream.nativeTls(), t->second);
        c->stream.async_handshake(asio::ssl::stream_base::client, [&, c](std::error_code hec) {
          --inFlight;
          ++done;
          if (hec) {
            if (error.empty()) error = "TLS: " + hec.message();
            c->closed = true;
          } else {
            c->connected = true;
            c->read();
          }
          launch();
        });
      });
    }
  };
  launch();
  if (!runUntil([&] { return done == cs.size(); }, o_.timeout))
    throw std::runtime_error("connecting timed out");
  if (!error.empty()) throw std::runtime_error("connect: " + error + " (file descriptor limit?)");
}

void Bench::sendLogin(Client& c) {
  c.loginSent = true;
  c.loginAt = Clock::now();
  c.send(loginMessage(c.code, o_.password));
}

double Bench::login(const std::vector<Client*>& cs, int batch) {
  auto t0 = Clock::now();
  std::size_t next = 0;
  // Decides who still holds a batch slot. A client without a known ID frees its slot when its
  // directory ends, but the final wait also needs its own state, so an ID that never turns up
  // lasts until the timeout.
  auto finished = [&](Client* c) { return c->loginFailed || c->closed || (c->dirDone && (c->userId == 0 || c->ownState)); };
  auto launch = [&] {
    // Recounted on each poll: with a batch of 50 of which 3 have finished, busy is 47 and three
    // more logins go out.
    std::size_t busy = 0;
    for (std::size_t i = 0; i < next; ++i)
      if (!finished(cs[i])) ++busy;
    while (next < cs.size() && (batch <= 0 || busy < static_cast<std::size_t>(batch))) {
      sendLogin(*cs[next++]);
      ++busy;
    }
  };
  // The first client brings the account list; the others find their IDs in it.
  if (directory_.empty() && !cs.empty()) cs[0]->collectDirectory = true;
  std::size_t doneUpTo = 0;
  bool ok = runUntil(
      [&] {
        // Pick up the IDs of clients whose directory ended before the map was complete.
        while (doneUpTo < cs.size() && finished(cs[doneUpTo])) ++doneUpTo;
        if (!directory_.empty())
          for (auto* c : cs)
            if (c->userId == 0) {
              auto it = directory_.find(c->code);
              if (it != directory_.end()) c->learnId(it->second);
            }
        launch();
        return next == cs.size() && std::all_of(cs.begin(), cs.end(), [&](Client* c) {
                 return c->loginFailed || c->closed || (c->dirDone && c->ownState);
               });
      },
      o_.timeout);
  if (!cs.empty()) cs[0]->collectDirectory = false;
  if (!ok) std::cerr << "mirelo-bench: logins did not all complete within " << o_.timeout << " s\n";
  return secondsSince(t0);
}

void Bench::scout() {
  auto c = std::make_unique<Client>(io_, 0);
  c->directory = &directory_;
  c->collectDirectory = true;
  Client* p = c.get();
  clients_.push_back(std::move(c));
  connect({p});
  login({p});
  // The directory is enough here; a missing own state is accepted.
  if (!p->dirDone) throw std::runtime_error("the scout login failed: " + (p->failText.empty() ? std::string("no directory") : p->failText));
  p->close();
  sleep(0.3);
}

std::size_t Bench::failures(const std::vector<Client*>& cs, std::string* first) {
  std::size_t n = 0;
  for (auto* c : cs)
    if (!c->loggedIn() || !c->ownState) {
      ++n;
      if (first && first->empty()) *first = c->failText.empty() ? "login incomplete" : c->failText;
    }
  return n;
}

}  // namespace mirelo::bench
