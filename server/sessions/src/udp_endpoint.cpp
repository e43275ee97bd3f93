#include "server/sessions/udp_endpoint.h"

#include <optional>

#include "protocol/framing.h"
#include "protocol/records.h"
#include "protocol/text.h"
#include "server/sessions/hub.h"

namespace mirelo::server {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::size_t kMaxDatagram = 2048;
constexpr auto kEchoLifetime = 10min;
// Source addresses remembered for the large-answer limit; beyond that (many sources at once:
// somebody forges them) large answers wait until the table has room again.
constexpr std::size_t kMaxLargeAnswered = 1u << 16;
// New addresses told to the other nodes of a cluster per second at most: ten times what 200 000
// users' peer sessions need when they all start within a few minutes.
constexpr std::size_t kMaxToldPerSecond = 5000;

std::optional<asio::ip::address_v4> v4(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return std::nullopt;
}

// A ShortString[15] read straight from a raw record.
std::string rawShortString(std::span<const std::uint8_t> p, std::size_t off) {
  std::size_t n = std::min<std::size_t>(p[off], 15);
  return std::string(reinterpret_cast<const char*>(p.data() + off + 1), n);
}

}  // namespace

UdpEndpoint::EchoTable::Entry& UdpEndpoint::EchoTable::touch(std::uint64_t endpoint, Time now) {
  // Expired ones go first, then the least recent while the table is full.
  while (!order_.empty() && now - order_.front().at > kEchoLifetime) {
    index_.erase(order_.front().endpoint);
    order_.pop_front();
  }
  if (auto it = index_.find(endpoint); it != index_.end()) {
    order_.splice(order_.end(), order_, it->second);
  } else {
    while (index_.size() >= capacity_) {
      index_.erase(order_.front().endpoint);
      order_.pop_front();
    }
    order_.push_back(Entry{endpoint, now, {}, {}});
    index_[endpoint] = std::prev(order_.end());
  }
  Entry& e = order_.back();
  e.at = now;
  return e;
}

const UdpEndpoint::EchoTable::Entry* UdpEndpoint::EchoTable::find(std::uint64_t endpoint, Time now) const {
  auto it = index_.find(endpoint);
  if (it == index_.end() || now - it->second->at > kEchoLifetime) return nullptr;
  return &*it->second;
}

void UdpEndpoint::remoteEcho(const std::string& node, std::uint32_t ip, std::uint16_t port) {
  std::lock_guard lock(mutex_);
  echoedElsewhere_.touch(key(ip, port), std::chrono::steady_clock::now()).node = node;
}

void UdpEndpoint::forwarded(std::uint32_t ip, std::uint16_t port, std::span<const std::uint8_t> datagram) {
  {
    std::lock_guard lock(mutex_);
    if (!echoed_.find(key(ip, port), std::chrono::steady_clock::now())) return;
  }
  send_({asio::ip::address_v4(ip), port}, Bytes(datagram.begin(), datagram.end()));
}

bool UdpEndpoint::mayTell(Time now) {
  // Echoes from forged source addresses must not flood the bus: beyond the budget an address is
  // not told now (it is at its next echo, a minute later).
  if (now - tellWindow_ >= 1s) {
    tellWindow_ = now;
    toldInWindow_ = 0;
  }
  return toldInWindow_++ < kMaxToldPerSecond;
}

bool UdpEndpoint::mayAnswerLarge(std::uint32_t address, Time now) {
  if (now - largePruned_ > largeInterval_ || answeredLarge_.size() >= kMaxLargeAnswered) {
    std::erase_if(answeredLarge_, [&](const auto& kv) { return now - kv.second >= largeInterval_; });
    largePruned_ = now;
  }
  if (auto it = answeredLarge_.find(address); it != answeredLarge_.end()) {
    if (now - it->second < largeInterval_) return false;
    it->second = now;
    return true;
  }
  if (answeredLarge_.size() >= kMaxLargeAnswered) return false;
  answeredLarge_.emplace(address, now);
  return true;
}

void UdpEndpoint::datagram(std::span<const std::uint8_t> data, const asio::ip::udp::endpoint& from) {
  if (data.empty() || data.size() > kMaxDatagram) return;
  auto fromV4 = v4(from.address());
  if (!fromV4) return;  // clients speak IPv4: the records have no room for anything else
  const auto now = std::chrono::steady_clock::now();
  switch (data[0]) {
    case cmdUserState: {
      // A state datagram of an old client version: told to update, but the 669-byte answer to a
      // 29-byte request goes to one address only now and then.
      if (data.size() < 1 + TStateInfo::kSize) return;
      {
        std::lock_guard lock(mutex_);
        if (!mayAnswerLarge(fromV4->to_uint(), now)) return;
      }
      TLoginResult r;
      r.Success = false;
      r.Message = kOldVersionText;
      send_(from, buildMessage(cmdLoginResult, r));
      return;
    }
    case cmdAddressEcho: {
      if (data.size() < 1 + TAddressEcho::kSize) return;
      Bytes out(data.begin(), data.begin() + 1 + TAddressEcho::kSize);
      std::span<std::uint8_t> p(out.data() + 1, TAddressEcho::kSize);
      std::string ip = fitGbk(fromV4->to_string(), 15);
      std::fill(p.begin() + 24, p.begin() + 40, 0);
      p[24] = static_cast<std::uint8_t>(ip.size());
      std::copy(ip.begin(), ip.end(), p.begin() + 25);
      pokeInt32(p, 40, from.port());
      bool tell = false;
      {
        std::lock_guard lock(mutex_);
        auto& e = echoed_.touch(key(*fromV4, from.port()), now);
        // The others keep it as long as this node does, as long as they hear of it again within
        // an echo's lifetime: a client that echoes every minute is told every five.
        if (peers_.echoed && (e.toldAt == Time{} || now - e.toldAt > kEchoLifetime / 2) && mayTell(now)) {
          e.toldAt = now;
          tell = true;
        }
      }
      // Told before the answer goes out: whatever the client does with its address next reaches
      // the other nodes after this.
      if (tell) peers_.echoed(fromV4->to_uint(), from.port());
      send_(from, std::move(out));
      return;
    }
    case cmdPeerConnect:
    case cmdPeerProbeRequest:
    case cmdPeerConnected: {
      auto r = parseDatagram(data);
      if (r.status != DatagramStatus::Ok) return;
      std::string ip = rawShortString(r.message.payload, 8);
      std::int32_t port = peekInt32(r.message.payload, 24);
      if (port <= 0 || port > 65535) return;
      std::error_code ec;
      auto addr = asio::ip::make_address_v4(ip, ec);
      if (ec) return;
      const auto target = key(addr, static_cast<unsigned short>(port));
      Bytes packet(data.begin(), data.begin() + 1 + r.message.payload.size());
      std::string node;
      {
        // Only to a client that registered its address lately: the server is no open relay.
        std::lock_guard lock(mutex_);
        const auto* here = echoed_.find(target, now);
        const auto* there = peers_.forward ? echoedElsewhere_.find(target, now) : nullptr;
        if (!here && !there) return;
        // The node that heard from it last (its NAT may have moved it).
        if (there && (!here || there->at > here->at)) node = there->node;
      }
      if (!node.empty()) {
        peers_.forward(node, addr.to_uint(), static_cast<std::uint16_t>(port), std::move(packet));
        return;
      }
      send_({addr, static_cast<unsigned short>(port)}, std::move(packet));
      return;
    }
    default:
      return;
  }
}

}  // namespace mirelo::server
