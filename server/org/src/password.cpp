/*
 * Hashes and verifies passwords with libsodium and tells the caller when a stored value should be
 * renewed. The check itself writes nothing: the caller passes the replacement on to the update,
 * together with the value it had checked.
 */
#include "server/org/password.h"

#include <sodium.h>

#include <stdexcept>

#include "protocol/text.h"
#include "server/core/db.h"

namespace mirelo::server {
namespace {

void ensureSodium() {
  // The static runs the initialisation once, even with several threads; a result of 1 means it was
  // done already and also counts as ready.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

// The 20-byte field the old server compared: the stored text as it fits a ShortString[20].
constexpr std::size_t kClearTextCapacity = 20;

bool equalConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

HashCost defaultHashCost() { return HashCost{}; }

std::string hashPassword(std::string_view password, const HashCost& cost) {
  ensureSodium();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), cost.opsLimit, cost.memLimit,
                            crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw std::runtime_error("password hashing ran out of memory");
  return std::string(out);
}

bool isPasswordHash(std::string_view stored) { return stored.substr(0, 10) == "$argon2id$"; }

PasswordCheck checkPassword(std::string_view stored, std::string_view entered,
                            const HashCost& cost) {
  ensureSodium();
  PasswordCheck r;
  if (isPasswordHash(stored)) {
    std::string s(stored);  // crypto_pwhash_str_verify needs a terminated string
    r.ok = crypto_pwhash_str_verify(s.c_str(), entered.data(), entered.size()) == 0;
    // Only a successful login can renew the hash, since the clear password is needed to compute
    // it.
    if (r.ok && crypto_pwhash_str_needs_rehash(s.c_str(), cost.opsLimit, cost.memLimit) != 0)
      r.replacement = hashPassword(entered, cost);
    return r;
  }
  // Just the stored side is cut: of a stored 25-letter text, its first 20 letters match and the
  // full 25 do not.
  r.ok = equalConstantTime(fitGbk(stored, kClearTextCapacity), entered);
  if (r.ok) r.replacement = hashPassword(entered, cost);
  return r;
}

void replaceStoredPassword(soci::session& s, int userId, const std::string& old,
                           const std::string& replacement) {
  // If the row no longer holds the old value, the update matches nothing and raises no error.
  s << "UPDATE TUser SET Psw=:h WHERE UserID=:id AND Psw=:old", soci::use(replacement),
      soci::use(userId), soci::use(old);
}

}  // namespace mirelo::server
