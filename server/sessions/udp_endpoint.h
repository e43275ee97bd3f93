// The UDP endpoint of the server port: address echoes, the forwarding of hole-punching packets
// between clients that registered their address, the answer to an old client's state datagram,
// and the one-datagram notice to a deleted account.
//
// Threads: datagram() may run on several threads at once; the echo table has its own lock.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace mirelo::server {

using DatagramSender = std::function<void(const asio::ip::udp::endpoint&, std::vector<std::uint8_t>)>;

class UdpEndpoint {
 public:
  explicit UdpEndpoint(DatagramSender send) : send_(std::move(send)) {}

  // One datagram on the server port.
  void datagram(std::span<const std::uint8_t> data, const asio::ip::udp::endpoint& from);
  // Sends one datagram from the server port.
  void send(const asio::ip::udp::endpoint& to, std::vector<std::uint8_t> data) { send_(to, std::move(data)); }

 private:
  DatagramSender send_;
  // Endpoints that asked for their address recently: the only ones hole-punching packets go to.
  std::mutex echoMutex_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> echoed_;
  std::chrono::steady_clock::time_point echoPruned_{};
};

}  // namespace mirelo::server
