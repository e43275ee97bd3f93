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

void UdpEndpoint::registerEcho(std::uint64_t endpoint, Time now) {
  // Expired ones go first, then the least recent while the table is full.
  while (!echoOrder_.empty() && now - echoOrder_.front().second > kEchoLifetime) {
    echoed_.erase(echoOrder_.front().first);
    echoOrder_.pop_front();
  }
  if (auto it = echoed_.find(endpoint); it != echoed_.end()) {
    echoOrder_.erase(it->second);
    echoed_.erase(it);
  }
  while (echoed_.size() >= echoEntries_) {
    echoed_.erase(echoOrder_.front().first);
    echoOrder_.pop_front();
  }
  echoOrder_.emplace_back(endpoint, now);
  echoed_[endpoint] = std::prev(echoOrder_.end());
}

bool UdpEndpoint::echoedLately(std::uint64_t endpoint, Time now) {
  auto it = echoed_.find(endpoint);
  return it != echoed_.end() && now - it->second->second <= kEchoLifetime;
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
      {
        std::lock_guard lock(mutex_);
        registerEcho(key(*fromV4, from.port()), now);
      }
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
      {
        // Only to a client that registered its address lately: the server is no open relay.
        std::lock_guard lock(mutex_);
        if (!echoedLately(key(addr, static_cast<unsigned short>(port)), now)) return;
      }
      send_({addr, static_cast<unsigned short>(port)}, Bytes(data.begin(), data.begin() + 1 + r.message.payload.size()));
      return;
    }
    default:
      return;
  }
}

}  // namespace mirelo::server
