#include "server/sessions/udp_endpoint.h"

#include <algorithm>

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
constexpr std::size_t kMaxEchoEntries = 1u << 20;

std::string dotted(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

std::string endpointKey(const std::string& ip, unsigned port) { return ip + ":" + std::to_string(port); }

// A ShortString[15] read straight from a raw record.
std::string rawShortString(std::span<const std::uint8_t> p, std::size_t off) {
  std::size_t n = std::min<std::size_t>(p[off], 15);
  return std::string(reinterpret_cast<const char*>(p.data() + off + 1), n);
}

}  // namespace

void UdpEndpoint::datagram(std::span<const std::uint8_t> data, const asio::ip::udp::endpoint& from) {
  if (data.empty() || data.size() > kMaxDatagram) return;
  const std::string fromIP = dotted(from.address());
  switch (data[0]) {
    case cmdUserState: {
      // A state datagram of an old client version.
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
      std::string ip = fitGbk(fromIP, 15);
      std::fill(p.begin() + 24, p.begin() + 40, 0);
      p[24] = static_cast<std::uint8_t>(ip.size());
      std::copy(ip.begin(), ip.end(), p.begin() + 25);
      pokeInt32(p, 40, from.port());
      {
        std::lock_guard lock(echoMutex_);
        auto now = std::chrono::steady_clock::now();
        if (now - echoPruned_ > 1min || echoed_.size() >= kMaxEchoEntries) {
          std::erase_if(echoed_, [&](const auto& kv) { return now - kv.second > kEchoLifetime; });
          if (echoed_.size() >= kMaxEchoEntries) echoed_.clear();
          echoPruned_ = now;
        }
        echoed_[endpointKey(fromIP, from.port())] = now;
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
      {
        // Only to a client that registered its address lately: the server is no open relay.
        std::lock_guard lock(echoMutex_);
        auto it = echoed_.find(endpointKey(ip, static_cast<unsigned>(port)));
        if (it == echoed_.end() || std::chrono::steady_clock::now() - it->second > kEchoLifetime) return;
      }
      std::error_code ec;
      auto addr = asio::ip::make_address_v4(ip, ec);
      if (ec) return;
      send_({addr, static_cast<unsigned short>(port)}, Bytes(data.begin(), data.begin() + 1 + r.message.payload.size()));
      return;
    }
    default:
      return;
  }
}

}  // namespace mirelo::server
