// The UDP endpoint of the server port: address echoes, the forwarding of hole-punching packets
// between clients that registered their address, the answer to an old client's state datagram,
// and the one-datagram notice to a deleted account.
//
// UDP source addresses can be forged, so the endpoint must not be a tool against third parties:
// a datagram is answered only when it is at least as long as its code's record; an answer larger
// than its request (the old-version answer to code 2) goes to one source address at most once
// per interval; forwarding goes only to addresses that registered with an echo lately. The echo
// table is bounded and gives up its oldest entries first.
//
// Threads: datagram() may run on several threads at once; the tables have their own lock.
#pragma once

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

namespace mirelo::server {

using DatagramSender = std::function<void(const asio::ip::udp::endpoint&, std::vector<std::uint8_t>)>;

class UdpEndpoint {
 public:
  UdpEndpoint(DatagramSender send, std::size_t echoEntries, std::chrono::milliseconds largeAnswerInterval)
      : send_(std::move(send)), echoEntries_(std::max<std::size_t>(1, echoEntries)), largeInterval_(largeAnswerInterval) {}

  // One datagram on the server port.
  void datagram(std::span<const std::uint8_t> data, const asio::ip::udp::endpoint& from);
  // Sends one datagram from the server port.
  void send(const asio::ip::udp::endpoint& to, std::vector<std::uint8_t> data) { send_(to, std::move(data)); }

 private:
  using Time = std::chrono::steady_clock::time_point;
  static std::uint64_t key(const asio::ip::address_v4& a, unsigned short port) {
    return (std::uint64_t{a.to_uint()} << 16) | port;
  }
  void registerEcho(std::uint64_t endpoint, Time now);
  bool echoedLately(std::uint64_t endpoint, Time now);
  bool mayAnswerLarge(std::uint32_t address, Time now);

  DatagramSender send_;
  const std::size_t echoEntries_;
  const std::chrono::milliseconds largeInterval_;
  std::mutex mutex_;
  // Endpoints that asked for their address recently, the least recent first: the only ones
  // hole-punching packets go to.
  std::list<std::pair<std::uint64_t, Time>> echoOrder_;
  std::unordered_map<std::uint64_t, std::list<std::pair<std::uint64_t, Time>>::iterator> echoed_;
  // Source addresses that got a large answer, and when.
  std::unordered_map<std::uint32_t, Time> answeredLarge_;
  Time largePruned_{};
};

}  // namespace mirelo::server
