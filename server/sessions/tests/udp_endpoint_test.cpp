// The UDP endpoint in a cluster, without sockets: what it tells the other nodes of the echoes it
// answers, where a hole-punching packet goes when its target echoed on another node, and that a
// packet handed over by another node goes out only to an address that echoed here.
#include <gtest/gtest.h>

#include "protocol/framing.h"
#include "protocol/records.h"
#include "server/sessions/udp_endpoint.h"

using namespace mirelo;
using namespace mirelo::server;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Endpoint = asio::ip::udp::endpoint;

namespace {

struct Sent {
  Endpoint to;
  Bytes data;
};
struct Told {
  std::string node;  // empty: an echo told to the others
  std::uint32_t ip;
  std::uint16_t port;
  Bytes data;
};

class ClusterUdp : public ::testing::Test {
 protected:
  explicit ClusterUdp(std::size_t entries = 16)
      : udp_([this](const Endpoint& to, Bytes d) { sent_.push_back({to, std::move(d)}); }, entries, 10s) {
    UdpEndpoint::Peers p;
    p.echoed = [this](std::uint32_t ip, std::uint16_t port) { told_.push_back({"", ip, port, {}}); };
    p.forward = [this](const std::string& node, std::uint32_t ip, std::uint16_t port, Bytes d) {
      told_.push_back({node, ip, port, std::move(d)});
    };
    udp_.setPeers(std::move(p));
  }

  static Endpoint client(unsigned short port) { return {asio::ip::make_address_v4("192.0.2.7"), port}; }
  static std::uint32_t clientIp() { return asio::ip::make_address_v4("192.0.2.7").to_uint(); }

  void echo(unsigned short port) { udp_.datagram(buildMessage(cmdAddressEcho, TAddressEcho{}), client(port)); }
  Bytes connectTo(unsigned short port) {
    TPeerConnect c;
    c.TargetPublicIP = "192.0.2.7";
    c.TargetPublicPort = port;
    c.SenderPublicIP = "198.51.100.1";
    return buildMessage(cmdPeerConnect, c);
  }

  UdpEndpoint udp_;
  std::vector<Sent> sent_;
  std::vector<Told> told_;
};

TEST_F(ClusterUdp, AnEchoIsToldOnceAndPacketsForItGoToItsNode) {
  echo(4000);
  ASSERT_EQ(sent_.size(), 1u);  // answered
  ASSERT_EQ(told_.size(), 1u);
  EXPECT_EQ(told_[0].ip, clientIp());
  EXPECT_EQ(told_[0].port, 4000);
  echo(4000);  // the client's next echo a minute later: answered, not told again
  EXPECT_EQ(sent_.size(), 2u);
  EXPECT_EQ(told_.size(), 1u);

  // Echoed on node-b: a packet given here goes to node-b untouched, nothing leaves from here.
  udp_.remoteEcho("node-b", clientIp(), 5000);
  sent_.clear();
  told_.clear();
  const Bytes packet = connectTo(5000);
  udp_.datagram(packet, client(6000));
  EXPECT_TRUE(sent_.empty());
  ASSERT_EQ(told_.size(), 1u);
  EXPECT_EQ(told_[0].node, "node-b");
  EXPECT_EQ(told_[0].port, 5000);
  EXPECT_EQ(told_[0].data, packet);

  // Echoed here: sent from here as on one node.
  told_.clear();
  udp_.datagram(connectTo(4000), client(6000));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].to, client(4000));
  EXPECT_TRUE(told_.empty());

  // Echoed nowhere: dropped.
  sent_.clear();
  udp_.datagram(connectTo(7000), client(6000));
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(told_.empty());
}

TEST_F(ClusterUdp, APacketFromAnotherNodeGoesOnlyToAnAddressThatEchoedHere) {
  echo(4000);
  sent_.clear();
  const Bytes packet = connectTo(4000);
  udp_.forwarded(clientIp(), 4000, packet);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].to, client(4000));
  EXPECT_EQ(sent_[0].data, packet);
  // Whatever the bus says, this node is no open relay.
  udp_.forwarded(clientIp(), 4001, packet);
  udp_.forwarded(asio::ip::make_address_v4("203.0.113.9").to_uint(), 4000, packet);
  EXPECT_EQ(sent_.size(), 1u);
}

class SmallClusterUdp : public ClusterUdp {
 protected:
  SmallClusterUdp() : ClusterUdp(2) {}
};

TEST_F(SmallClusterUdp, WhatOtherNodesTellIsBoundedLikeTheOwnEchoes) {
  for (unsigned short port : {5001, 5002, 5003}) udp_.remoteEcho("node-b", clientIp(), port);
  udp_.datagram(connectTo(5001), client(6000));
  EXPECT_TRUE(told_.empty()) << "the oldest went";
  for (unsigned short port : {5002, 5003}) {
    udp_.datagram(connectTo(port), client(6000));
    ASSERT_FALSE(told_.empty()) << port;
    EXPECT_EQ(told_.back().port, port);
  }
  EXPECT_TRUE(sent_.empty());
}

}  // namespace
