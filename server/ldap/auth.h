// Logins of directory-managed accounts checked by a simple bind as the person's entry, found by
// a search with the login name escaped as a filter value. While the directory cannot be reached
// the stored hash decides: it is the last password the directory accepted (argon2id, written by
// the sessions after each accepted bind). The outage is logged once when it starts and once
// when it ends, never per login.
//
// Threads: verify() runs on the login threads, any number at once; each call opens its own
// connection.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "server/core/db.h"
#include "server/ldap/directory.h"
#include "server/sessions/network.h"

namespace mirelo::server {

class LdapAuthenticator : public PasswordAuthority {
 public:
  LdapAuthenticator(LdapSettings settings, Database& db, std::function<void(const std::string&)> log)
      : s_(std::move(settings)), db_(db), log_(std::move(log)) {}

  Verdict verify(std::int32_t userId, const std::string& entered) override;

  // The directory's answer for a login name and password, whatever the database holds.
  Verdict check(const std::string& login, const std::string& password);

 private:
  void outage(const std::string& why);
  void answered();

  LdapSettings s_;
  Database& db_;
  std::function<void(const std::string&)> log_;
  std::atomic<bool> down_{false};
};

}  // namespace mirelo::server
