// Feeds what a broken or hostile proxy might answer, cut at arbitrary places, to the client's
// proxy handshake: it ends open, refused or still waiting, never reads past what it was given, and
// never hands on more bytes than it received.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "client/core/proxy_handshake.h"

using namespace mirelo::client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte chooses the kind, the request's shape and the cut width; the rest is the answer.
  const ProxyKind kinds[] = {ProxyKind::Socks4, ProxyKind::Socks4A, ProxyKind::Socks5, ProxyKind::Http};
  const ProxyKind kind = kinds[data[0] % 4];
  const bool address = data[0] & 4, auth = data[0] & 8;
  const std::size_t step = 1 + data[0] / 16;
  ProxyHandshake h({kind, "srv.example", address ? std::optional<std::uint32_t>(0x7F000001) : std::nullopt, 9413,
                    auth ? "u" : "", "p"});
  h.start();
  const std::span<const std::uint8_t> answer(data + 1, size - 1);
  std::size_t fed = 0;
  while (fed < answer.size() && h.state() == ProxyHandshake::State::Running) {
    const std::size_t n = std::min(step, answer.size() - fed);
    h.feed(answer.subspan(fed, n));
    fed += n;
  }
  if (h.state() == ProxyHandshake::State::Open && h.takeLeftover().size() > fed) std::abort();
  if (h.state() == ProxyHandshake::State::Failed && h.error().empty()) std::abort();
  return 0;
}
