/*
 * Reads the [LDAP] settings and wraps the OpenLDAP C client in owned handles and exceptions. The
 * LdapConnection constructor goes from the URL check to options, TLS and the service bind, in that
 * order, so a finished object is ready for search. search hands entries to a callback page by
 * page, while bindAs reuses the same handle to test a user's password. fail turns a library result
 * code into an LdapError, whose code unreachable later sorts.
 */
#include "server/ldap/directory.h"

#include <ldap.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>

#include "server/core/ini.h"

namespace mirelo::server {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

[[noreturn]] void fail(const std::string& what, int rc) {
  throw LdapError(what + ": " + ldap_err2string(rc), rc);
}

}  // namespace

LdapSettings readLdapSettings(const IniFile& ini, const std::string& home) {
  LdapSettings s;
  s.url = trim(ini.readString("LDAP", "Url", ""));
  s.enabled = !s.url.empty();
  s.startTls = ini.readInteger("LDAP", "StartTLS", 0) != 0;
  s.caFile = trim(ini.readString("LDAP", "CAFile", ""));
  // With home /srv/m, ldap/ca.pem becomes /srv/m/ldap/ca.pem; an absolute name stays as it is.
  if (!s.caFile.empty() && s.caFile.front() != '/' && !home.empty()) s.caFile = home + "/" + s.caFile;
  s.bindDn = trim(ini.readString("LDAP", "BindDN", ""));
  s.bindPassword = ini.readString("LDAP", "BindPassword", "");
  s.baseDn = trim(ini.readString("LDAP", "BaseDN", ""));
  s.userFilter = trim(ini.readString("LDAP", "UserFilter", s.userFilter));
  // A key that is present but blank leaves an empty filter, so the default must be back before
  // front() is called. The next step turns uid=* into (uid=*), because the filter is later placed
  // inside (&...) as it stands.
  if (s.userFilter.empty()) s.userFilter = "(objectClass=inetOrgPerson)";
  if (s.userFilter.front() != '(') s.userFilter = "(" + s.userFilter + ")";
  s.loginAttribute = trim(ini.readString("LDAP", "LoginAttribute", s.loginAttribute));
  s.nameAttribute = trim(ini.readString("LDAP", "NameAttribute", s.nameAttribute));
  s.departmentFrom = trim(ini.readString("LDAP", "DepartmentFrom", s.departmentFrom));
  s.syncIntervalMinutes = std::max(0, ini.readInteger("LDAP", "SyncInterval", 0));
  s.authenticate = ini.readInteger("LDAP", "Authenticate", 0) != 0;
  // A Timeout of 0 becomes 1 second and 900 becomes 300.
  s.timeout = std::chrono::seconds(std::clamp(ini.readInteger("LDAP", "Timeout", 10), 1, 300));
  return s;
}

std::string escapeFilterValue(std::string_view value) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  // Unsigned, so the shift below cannot give a negative index: '*' is 0x2a, giving digits 2 and a.
  // UTF-8 bytes of Chinese names pass through unchanged.
  for (unsigned char c : value) {
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
      out += '\\';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::vector<std::string> ouPath(const std::string& dn) {
  LDAPDN parsed = nullptr;
  int rc = ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3);
  if (rc != LDAP_SUCCESS) fail("DN " + dn, rc);
  std::vector<std::string> out;
  // The outer index walks the RDNs from the entry upwards, hence the reverse at the end. The inner
  // one walks the parts of a multi-valued RDN such as ou=a+l=b.
  for (int i = 0; parsed && parsed[i]; ++i)
    for (int j = 0; parsed[i][j]; ++j) {
      LDAPAVA* ava = parsed[i][j];
      std::string attr(ava->la_attr.bv_val, ava->la_attr.bv_len);
      if (lower(attr) == "ou") out.emplace_back(ava->la_value.bv_val, ava->la_value.bv_len);
    }
  ldap_dnfree(parsed);
  std::reverse(out.begin(), out.end());
  return out;
}

bool LdapError::unreachable() const {
  // A rejected BindPassword or a refused Url carries a code outside this list, so a wrong setting
  // can be told from an outage.
  return code_ == LDAP_SERVER_DOWN || code_ == LDAP_CONNECT_ERROR || code_ == LDAP_TIMEOUT ||
         code_ == LDAP_UNAVAILABLE || code_ == LDAP_BUSY || code_ == LDAP_LOCAL_ERROR;
}

const std::string* LdapEntry::first(const std::string& lowerName) const {
  // search stores names in lower case, so any other spelling finds nothing. An attribute returned
  // without values also gives nullptr. The pointer is good only while the entry's values stay
  // unchanged.
  auto it = attrs.find(lowerName);
  return it == attrs.end() || it->second.empty() ? nullptr : &it->second.front();
}

struct LdapConnection::Impl {
  LDAP* ld = nullptr;
  // d_ is complete before the LdapConnection constructor's body runs, so this also releases the
  // handle when that body throws.
  ~Impl() {
    if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
  }
};

LdapConnection::LdapConnection(const LdapSettings& settings) : d_(std::make_unique<Impl>()), s_(settings) {
  const std::string scheme = lower(s_.url.substr(0, s_.url.find(':')));
  if (scheme != "ldaps" && !(scheme == "ldap" && s_.startTls))
    throw LdapError("[LDAP] Url 须为 ldaps://，或 ldap:// 加 StartTLS=1（绑定密码不以明文传送）", LDAP_PARAM_ERROR);
  int rc = ldap_initialize(&d_->ld, s_.url.c_str());
  if (rc != LDAP_SUCCESS) fail("LDAP " + s_.url, rc);
  int version = LDAP_VERSION3;
  ldap_set_option(d_->ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  // Keeps the library from following referrals to other servers by itself.
  ldap_set_option(d_->ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  timeval tv{static_cast<time_t>(s_.timeout.count()), 0};
  ldap_set_option(d_->ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
  ldap_set_option(d_->ld, LDAP_OPT_TIMEOUT, &tv);
  // The certificate must chain to CAFile (or the system's authorities) and name the host.
  int demand = LDAP_OPT_X_TLS_DEMAND;
  ldap_set_option(d_->ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
  if (!s_.caFile.empty()) ldap_set_option(d_->ld, LDAP_OPT_X_TLS_CACERTFILE, s_.caFile.c_str());
  int server = 0;
  // The TLS options above take effect on this handle through a new context, so this has to come
  // after them and before the first connection. 0 asks for a client context.
  rc = ldap_set_option(d_->ld, LDAP_OPT_X_TLS_NEWCTX, &server);
  if (rc != LDAP_SUCCESS) fail("LDAP TLS", rc);
  if (scheme == "ldap") {
    // Has to succeed before the bind below, which sends the password. Each failure here is
    // reported as LDAP_CONNECT_ERROR, so unreachable() is true for it whatever code came back.
    rc = ldap_start_tls_s(d_->ld, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) fail("LDAP StartTLS " + s_.url, rc == LDAP_CONNECT_ERROR ? rc : LDAP_CONNECT_ERROR);
  }
  berval cred{static_cast<ber_len_t>(s_.bindPassword.size()), const_cast<char*>(s_.bindPassword.data())};
  rc = ldap_sasl_bind_s(d_->ld, s_.bindDn.empty() ? nullptr : s_.bindDn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr,
                        nullptr, nullptr);
  if (rc != LDAP_SUCCESS) fail("LDAP bind as " + (s_.bindDn.empty() ? std::string("anonymous") : s_.bindDn), rc);
}

LdapConnection::~LdapConnection() = default;

void LdapConnection::search(const std::string& base, const std::string& filter, const std::vector<std::string>& attrs,
                            const std::function<void(const LdapEntry&)>& each) {
  std::vector<char*> names;
  for (auto& a : attrs) names.push_back(const_cast<char*>(a.c_str()));
  names.push_back(nullptr);
  berval* cookie = nullptr;
  timeval tv{static_cast<time_t>(s_.timeout.count()), 0};
  // Holds a reference to the pointer, not a copy, so it frees whichever cookie is current when
  // fail or the callback throws.
  struct CookieFree {
    berval*& c;
    ~CookieFree() {
      if (c) ber_bvfree(c);
    }
  } cookieFree{cookie};
  for (;;) {
    LDAPControl* page = nullptr;
    // The control is not critical (the 0), so a server without paging may ignore it and answer in
    // one piece; with no cookie the loop then ends. With paging, 1200 entries come as 500, 500 and
    // 200. If a later page fails, the callback has already had the earlier ones.
    int rc = ldap_create_page_control(d_->ld, 500, cookie, 0, &page);
    if (rc != LDAP_SUCCESS) fail("LDAP page control", rc);
    LDAPControl* ctrls[] = {page, nullptr};
    LDAPMessage* res = nullptr;
    rc = ldap_search_ext_s(d_->ld, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), names.data(), 0, ctrls, nullptr,
                           &tv, LDAP_NO_LIMIT, &res);
    ldap_control_free(page);
    struct ResFree {
      LDAPMessage* m;
      ~ResFree() {
        if (m) ldap_msgfree(m);
      }
    } resFree{res};
    if (rc != LDAP_SUCCESS) fail("LDAP search " + base, rc);
    for (LDAPMessage* e = ldap_first_entry(d_->ld, res); e; e = ldap_next_entry(d_->ld, e)) {
      LdapEntry entry;
      if (char* dn = ldap_get_dn(d_->ld, e)) {
        entry.dn = dn;
        ldap_memfree(dn);
      }
      BerElement* ber = nullptr;
      for (char* a = ldap_first_attribute(d_->ld, e, &ber); a; a = ldap_next_attribute(d_->ld, e, ber)) {
        auto& values = entry.attrs[lower(a)];
        // Length-counted values keep binary data such as objectGUID whole, zero bytes included.
        if (berval** v = ldap_get_values_len(d_->ld, e, a)) {
          for (int i = 0; v[i]; ++i) values.emplace_back(v[i]->bv_val, v[i]->bv_len);
          ldap_value_free_len(v);
        }
        ldap_memfree(a);
      }
      if (ber) ber_free(ber, 0);
      each(entry);
    }
    int err = LDAP_SUCCESS;
    LDAPControl** serverCtrls = nullptr;
    // The last argument 0 leaves res to ResFree; with 1 it would be freed twice.
    rc = ldap_parse_result(d_->ld, res, &err, nullptr, nullptr, nullptr, &serverCtrls, 0);
    if (rc != LDAP_SUCCESS) fail("LDAP search " + base, rc);
    // A truncated answer must never look complete: the sync would remove what it did not see.
    if (err != LDAP_SUCCESS) {
      if (serverCtrls) ldap_controls_free(serverCtrls);
      fail("LDAP search " + base, err);
    }
    // The used cookie goes before the next one is read, so a null cookie at the end of the round
    // means there is no further page.
    if (cookie) {
      ber_bvfree(cookie);
      cookie = nullptr;
    }
    LDAPControl* pr = serverCtrls ? ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, serverCtrls, nullptr) : nullptr;
    if (pr) {
      ber_int_t estimate = 0;
      berval next{0, nullptr};
      if (ldap_parse_pageresponse_control(d_->ld, pr, &estimate, &next) == LDAP_SUCCESS && next.bv_len > 0)
        cookie = ber_bvdup(&next);
      if (next.bv_val) ber_memfree(next.bv_val);
    }
    if (serverCtrls) ldap_controls_free(serverCtrls);
    if (!cookie) return;
  }
}

// Changes the identity of the shared handle: a search after a successful call runs with the user's
// rights, not BindDN's.
bool LdapConnection::bindAs(const std::string& dn, const std::string& password) {
  if (password.empty() || dn.empty()) return false;
  berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
  int rc = ldap_sasl_bind_s(d_->ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  if (rc == LDAP_SUCCESS) return true;
  // These codes are the directory turning the login down. Other failures throw, so that an outage
  // is not taken for a wrong password.
  if (rc == LDAP_INVALID_CREDENTIALS || rc == LDAP_INAPPROPRIATE_AUTH || rc == LDAP_UNWILLING_TO_PERFORM)
    return false;
  fail("LDAP bind", rc);
}

}  // namespace mirelo::server
