/*
 * Decides a password login against the directory: verify passes on only users marked in TDirUser,
 * and check finds the single entry with that login and binds as it. outage and answered share the
 * down_ flag, so only a change of state is logged.
 */
#include "server/ldap/auth.h"

#include <vector>

namespace mirelo::server {

// exchange returns the old state, so of several logins failing at once just one writes the
// message.
void LdapAuthenticator::outage(const std::string& why) {
  if (!down_.exchange(true) && log_)
    log_("目录服务器无法访问（" + why + "）；目录帐号暂以最后一次经目录验证的密码登录");
}

void LdapAuthenticator::answered() {
  if (down_.exchange(false) && log_) log_("目录服务器已恢复，目录帐号的密码重新由目录验证");
}

PasswordAuthority::Verdict LdapAuthenticator::check(const std::string& login, const std::string& password) {
  try {
    LdapConnection c(s_);
    std::vector<std::string> dns;
    const std::string filter = "(&" + s_.userFilter + "(" + s_.loginAttribute + "=" + escapeFilterValue(login) + "))";
    // "1.1" is LDAP's request for no attributes; the DN alone is enough for the bind.
    c.search(s_.baseDn, filter, {"1.1"}, [&](const LdapEntry& e) { dns.push_back(e.dn); });
    answered();
    // Nobody, or a name that is not one person's: no login.
    if (dns.size() != 1) return Verdict::Refused;
    return c.bindAs(dns.front(), password) ? Verdict::Accepted : Verdict::Refused;
  } catch (const LdapError& e) {
    outage(e.what());
    return Verdict::Unreachable;
  }
}

PasswordAuthority::Verdict LdapAuthenticator::verify(std::int32_t userId, const std::string& entered) {
  std::string code;
  bool managed = false;
  try {
    db_.with([&](soci::session& s) {
      int id = userId, n = 0;
      s << "SELECT COUNT(*) FROM TDirUser WHERE UserID=:id", soci::into(n), soci::use(id);
      if (n == 0) return;
      soci::indicator ind{};
      s << "SELECT " + textColumn(s, db_.dialect().kind, "UserCode") + " FROM TUser WHERE UserID=:id",
          soci::into(code, ind), soci::use(id);
      // A marked user without a row or with a null UserCode stays NotMine.
      managed = s.got_data() && ind == soci::i_ok;
    });
  } catch (const std::exception&) {
    return Verdict::NotMine;  // an older database without the marks manages nobody
  }
  if (!managed) return Verdict::NotMine;
  return check(code, entered);
}

}  // namespace mirelo::server
