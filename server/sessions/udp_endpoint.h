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
// In a cluster the nodes share their echoes: a node tells the others of an address that echoed
// here (a new one, and one it told more than half an echo's lifetime ago again; a few thousand a
// second at most, so that forged echoes cannot flood the bus), and keeps what the others told it
// in a second table, bounded alike. A hole-punching packet for an address
// that echoed on another node goes to that node, which sends it from its own port: the one the
// client's NAT lets through. That node checks its own table again before it sends.
//
// Threads: datagram() may run on several threads at once; the tables have their own lock.
#pragma once

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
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

  // The other nodes of a cluster: `echoed` tells them of an address that echoed here, `forward`
  // hands a hole-punching datagram to the node where its target echoed. Set before datagrams
  // arrive; both are called outside the endpoint's lock.
  struct Peers {
    std::function<void(std::uint32_t ip, std::uint16_t port)> echoed;
    std::function<void(const std::string& node, std::uint32_t ip, std::uint16_t port, std::vector<std::uint8_t>)> forward;
  };
  void setPeers(Peers peers) { peers_ = std::move(peers); }
  // `node` says that ip:port echoed there.
  void remoteEcho(const std::string& node, std::uint32_t ip, std::uint16_t port);
  // A hole-punching datagram another node was given for ip:port: sent when that address echoed
  // here lately.
  void forwarded(std::uint32_t ip, std::uint16_t port, std::span<const std::uint8_t> datagram);

 private:
  using Time = std::chrono::steady_clock::time_point;
  static std::uint64_t key(std::uint32_t ip, unsigned short port) { return (std::uint64_t{ip} << 16) | port; }
  static std::uint64_t key(const asio::ip::address_v4& a, unsigned short port) { return key(a.to_uint(), port); }
  bool mayAnswerLarge(std::uint32_t address, Time now);
  bool mayTell(Time now);

  // Endpoints that echoed lately, the least recent first, at most `capacity`: the only ones
  // hole-punching packets go to. Guarded by the endpoint's lock.
  class EchoTable {
   public:
    struct Entry {
      std::uint64_t endpoint = 0;
      Time at{}, toldAt{};  // last echo; last time the other nodes were told (local table)
      std::string node;     // where it echoed (the other nodes' table)
    };
    explicit EchoTable(std::size_t capacity) : capacity_(capacity) {}
    // Registers (or renews) an endpoint and returns its entry, now the most recent.
    Entry& touch(std::uint64_t endpoint, Time now);
    // The entry when the endpoint echoed within the lifetime.
    const Entry* find(std::uint64_t endpoint, Time now) const;

   private:
    const std::size_t capacity_;
    std::list<Entry> order_;
    std::unordered_map<std::uint64_t, std::list<Entry>::iterator> index_;
  };

  DatagramSender send_;
  const std::size_t echoEntries_;
  const std::chrono::milliseconds largeInterval_;
  Peers peers_;
  std::mutex mutex_;
  EchoTable echoed_{echoEntries_};        // echoed here
  EchoTable echoedElsewhere_{echoEntries_};  // echoed on other nodes, as they told
  Time tellWindow_{};                        // the second in which toldInWindow_ counts
  std::size_t toldInWindow_ = 0;
  // Source addresses that got a large answer, and when.
  std::unordered_map<std::uint32_t, Time> answeredLarge_;
  Time largePruned_{};
};

}  // namespace mirelo::server
