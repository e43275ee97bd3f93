// Stored passwords: argon2id hashes (libsodium's crypto_pwhash_str format, "$argon2id$...").
// The cost is chosen so that one verification takes a few milliseconds on a small server (about
// 3 ms on one core of a 2-core virtual machine, measured by server_core_bench): when every client
// of a large organisation reconnects after a restart, hashing must not take minutes. Stored
// hashes carry their own cost, so raising it later only needs a new default here; older hashes
// are renewed at the next successful login.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server/core/soci.h"

namespace mirelo::server {

struct HashCost {
  unsigned long long opsLimit = 1;
  std::size_t memLimit = 2u << 20;  // bytes
};

// The cost new hashes get.
HashCost defaultHashCost();

std::string hashPassword(std::string_view password, const HashCost& cost = defaultHashCost());

// Whether `stored` is a hash this server writes (and not a clear-text password).
bool isPasswordHash(std::string_view stored);

struct PasswordCheck {
  bool ok = false;
  // Set when the stored value should be replaced: it was clear text, or a hash of another cost.
  std::optional<std::string> replacement;
};

// Checks an entered password against the stored value. A clear-text value (from an older
// database) is compared as the old server did, against its first 20 GBK bytes, in constant time.
PasswordCheck checkPassword(std::string_view stored, std::string_view entered,
                            const HashCost& cost = defaultHashCost());

// Replaces the stored value `old` of account `userId` with `replacement` (a login found clear
// text or a hash of another cost), only if the row still holds `old`: a concurrent change of
// password wins. Database errors propagate.
void replaceStoredPassword(soci::session& s, int userId, const std::string& old,
                           const std::string& replacement);

}  // namespace mirelo::server
