// mirelo-bench's simulated client: one connection (plain, or TLS once connected with --tls) on
// the main thread's io_context, with a queue of whole messages behind at most one write, a frame
// reader, and what the scenarios look at: login, directory, own presence and heartbeat answers.
// Every message also goes to the scenario's `onMessage`. A failure closes the client and keeps
// its first reason. Main thread only (the io_context's thread).
#pragma once

#include <asio.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/mirelo_bench/common.h"
#include "protocol/framing.h"
#include "server/core/tls.h"

namespace mirelo::bench {

struct Client;
using Handler = std::function<void(Client&, std::uint8_t, std::span<const std::uint8_t>)>;

struct Client {
  Client(asio::io_context& io, int k);

  server::TcpOrTls stream;  // plain, or TLS once connected (--tls)
  asio::ip::tcp::socket& sock = stream.socket();
  FrameReader reader{Direction::ServerToClient};
  std::vector<Bytes> outq, inflight;
  bool writing = false, connected = false, closed = false;

  int index;         // account k is user(k+1)
  std::string code;
  std::int32_t userId = 0;
  bool collectDirectory = false;  // decode the account list into the bench's map
  std::unordered_map<std::string, std::int32_t>* directory = nullptr;

  bool loginSent = false, loginFailed = false, dirDone = false, ownState = false;
  std::string failText;
  Clock::time_point loginAt, dirAt;
  std::int32_t accountsSeen = 0;
  Handler onMessage;  // scenario's view of every message
  std::deque<Clock::time_point> beats;  // heartbeats waiting for their answer
  std::size_t stateSeen = 0;
  std::vector<std::int32_t> earlyStates;

  // The own ID became known (from another client's copy of the directory).
  void learnId(std::int32_t id) {
    if (userId != 0) return;
    userId = id;
    if (std::find(earlyStates.begin(), earlyStates.end(), id) != earlyStates.end()) ownState = true;
    earlyStates.clear();
  }

  void send(Bytes m) {
    if (closed) return;
    outq.push_back(std::move(m));
    flush();
  }

  void flush();
  void fail(const std::string& why);
  void close();
  void read();
  void handle(std::uint8_t c, std::span<const std::uint8_t> p);

  bool loggedIn() const { return dirDone && !loginFailed && !closed; }
};

}  // namespace mirelo::bench
