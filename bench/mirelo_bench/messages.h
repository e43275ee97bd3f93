// The messages mirelo-bench's simulated clients send: logins, chat messages that carry their send
// time, presence changes and heartbeats, built with the protocol library's records. Pure
// functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "bench/mirelo_bench/client.h"
#include "bench/mirelo_bench/common.h"

namespace mirelo::bench {

// The login of a simulated client: account `code`, online, this machine.
Bytes loginMessage(const std::string& code, const std::string& password);

// A chat message carrying its send time (ns) and a sequence number in its first 16 text bytes.
struct ChatTemplate {
  Bytes bytes;
  static constexpr std::size_t kTextAt = 1 + 64;
  ChatTemplate(std::int32_t to, std::int32_t from, int size, std::int32_t stamp = 1,
               const std::vector<std::int32_t>& room = {});
  Bytes make(std::uint64_t seq) const {
    Bytes b = bytes;
    std::uint64_t t = nowNs();
    std::memcpy(b.data() + kTextAt, &t, 8);
    std::memcpy(b.data() + kTextAt + 8, &seq, 8);
    return b;
  }
  static double latencyMs(std::span<const std::uint8_t> payload) {
    std::uint64_t t = 0;
    std::memcpy(&t, payload.data() + 64, 8);
    return static_cast<double>(nowNs() - t) / 1e6;
  }
};

Bytes stateMessage(std::int32_t userId, const std::string& text);

Bytes heartbeat(const Client& c);

}  // namespace mirelo::bench
