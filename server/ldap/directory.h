// The company directory over LDAP ([LDAP] in Server.ini): its settings, the escaping of filter
// values, and one connection that binds, searches page by page and binds as a user.
//
// Safe forms: every value put into a filter goes through escapeFilterValue; the directory's TLS
// certificate is verified (CAFile or the system's authorities) and a plain ldap:// URL without
// StartTLS is refused, since binds carry passwords; no password ever goes into a message.
//
// Threads: an LdapConnection is used by one thread at a time; separate connections are
// independent.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mirelo::server {

class IniFile;

struct LdapSettings {
  bool enabled = false;  // Server.ini has [LDAP] with a Url
  std::string url;       // ldaps://host or ldap://host with startTls
  bool startTls = false;
  std::string caFile;  // PEM authorities; empty: the system's
  std::string bindDn, bindPassword;
  std::string baseDn;
  std::string userFilter = "(objectClass=inetOrgPerson)";
  std::string loginAttribute = "uid";
  std::string nameAttribute = "displayName";  // falls back to cn
  std::string departmentFrom = "dn";          // "dn": the entry's ou chain; else an attribute
  int syncIntervalMinutes = 0;                // 0: only by command
  bool authenticate = false;
  std::chrono::seconds timeout{10};
};

// [LDAP]: Url, StartTLS, CAFile, BindDN, BindPassword, BaseDN, UserFilter, LoginAttribute,
// NameAttribute, DepartmentFrom, SyncInterval, Authenticate, Timeout (seconds). Relative CAFile
// names are taken from `home`.
LdapSettings readLdapSettings(const IniFile& ini, const std::string& home);

// A value as it may stand in a search filter: * ( ) \ and NUL as \2a \28 \29 \5c \00.
std::string escapeFilterValue(std::string_view value);

// The ou values of a DN, top first ("uid=a,ou=组,ou=部,dc=x" -> {"部", "组"}); throws LdapError
// on a DN that does not parse.
std::vector<std::string> ouPath(const std::string& dn);

class LdapError : public std::runtime_error {
 public:
  LdapError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }
  // The directory did not answer (down, refused, timed out, TLS failed).
  bool unreachable() const;

 private:
  int code_;
};

struct LdapEntry {
  std::string dn;
  std::map<std::string, std::vector<std::string>> attrs;  // attribute names in lower case
  const std::string* first(const std::string& lowerName) const;
};

class LdapConnection {
 public:
  // Connects (StartTLS when asked) and binds with BindDN/BindPassword (anonymously when BindDN
  // is empty). Throws LdapError.
  explicit LdapConnection(const LdapSettings& settings);
  ~LdapConnection();
  LdapConnection(const LdapConnection&) = delete;
  LdapConnection& operator=(const LdapConnection&) = delete;

  // Every entry below `base` that matches `filter`, in pages (directories cap one answer).
  void search(const std::string& base, const std::string& filter, const std::vector<std::string>& attrs,
              const std::function<void(const LdapEntry&)>& each);

  // A simple bind as `dn`: true when the password is right, false when refused. An empty
  // password is refused here (an LDAP bind with one is anonymous and would "succeed").
  bool bindAs(const std::string& dn, const std::string& password);

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
  LdapSettings s_;
};

}  // namespace mirelo::server
