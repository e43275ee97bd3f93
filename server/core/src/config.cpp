/*
 * Turns the server's INI settings into one typed configuration, and that configuration into what a
 * database connection needs: a SOCI backend name and a connect string. readServerConfig fills the
 * settings of all database kinds at once, and databaseTarget then uses only the group that kind()
 * selects. Each quoting helper serves one connect string syntax and cannot stand in for another:
 * braces for ODBC, backslash escapes for MySQL's native keywords, double quotes for SQLite,
 * percent-encoding for the PostgreSQL URI. The functions share no state, and no connection is
 * opened here.
 */
#include "server/core/config.h"

#include "server/core/ini.h"

#include <cctype>

namespace mirelo::server {

const char* dbKindName(DbKind k) {
  switch (k) {
    case DbKind::SqlServer: return "SQL Server";
    case DbKind::Oracle: return "Oracle";
    case DbKind::MySql: return "MySQL";
    case DbKind::Access: return "Access";
    case DbKind::SQLite: return "SQLite";
    case DbKind::PostgreSQL: return "PostgreSQL";
  }
  // Reached only when k holds a number that has no case above.
  return "?";
}

// DBType is the raw number from the INI file, so it is range-checked before the cast: 5 is cast,
// while 6 or -1 falls back to SqlServer and never reaches the switches as a DbKind.
DbKind TServerConfig::kind() const {
  if (DBType >= 0 && DBType <= 5) return static_cast<DbKind>(DBType);
  return DbKind::SqlServer;
}

// Where a field is passed as its own default, as with SqlServer.Driver, the value set by
// TServerConfig's construction is the fallback. That works only because c is new here; reading
// into a used configuration would let old values show through.
TServerConfig readServerConfig(const IniFile& ini) {
  TServerConfig c;
  c.DBType = ini.readInteger("DATABASE SERVER", "DBType", 0);

  c.SqlServer.ServerName = ini.readString("SQL Server", "ServerName", "");
  c.SqlServer.DataBase = ini.readString("SQL Server", "DataBase", "");
  c.SqlServer.UserName = ini.readString("SQL Server", "UserName", "");
  c.SqlServer.PassWord = ini.readString("SQL Server", "PassWord", "");
  c.SqlServer.Driver = ini.readString("SQL Server", "Driver", c.SqlServer.Driver);

  c.Oracle.Provider = ini.readString("ORACLE", "Provider", "");
  c.Oracle.DataSource = ini.readString("ORACLE", "Data Source", "");
  c.Oracle.UserId = ini.readString("ORACLE", "User Id", "");
  c.Oracle.Password = ini.readString("ORACLE", "Password", "");
  c.Oracle.Driver = ini.readString("ORACLE", "Driver", c.Oracle.Driver);

  c.MySql.Driver = ini.readString("MYSQL", "DRIVER", c.MySql.Driver);
  c.MySql.Server = ini.readString("MYSQL", "SERVER", c.MySql.Server);
  c.MySql.DataBase = ini.readString("MYSQL", "DATABASE", c.MySql.DataBase);
  c.MySql.User = ini.readString("MYSQL", "USER", c.MySql.User);
  c.MySql.Password = ini.readString("MYSQL", "PASSWORD", "");
  c.MySql.Port = ini.readInteger("MYSQL", "PORT", c.MySql.Port);
  // Any nonzero number selects the ODBC branch in databaseTarget; 0, which is also the default,
  // selects the native mysql backend.
  c.MySql.UseOdbc = ini.readInteger("MYSQL", "UseODBC", 0) != 0;

  c.Access.FileName = ini.readString("Access", "FileName", "");
  c.Access.Driver = ini.readString("Access", "Driver", c.Access.Driver);

  c.SQLite.FileName = ini.readString("SQLite", "FileName", c.SQLite.FileName);

  c.PostgreSQL.ServerName = ini.readString("PostgreSQL", "ServerName", c.PostgreSQL.ServerName);
  c.PostgreSQL.Port = ini.readInteger("PostgreSQL", "Port", 5432);
  c.PostgreSQL.DataBase = ini.readString("PostgreSQL", "DataBase", "");
  c.PostgreSQL.UserName = ini.readString("PostgreSQL", "UserName", "");
  c.PostgreSQL.PassWord = ini.readString("PostgreSQL", "PassWord", "");

  c.UrlName = ini.readString("Url", "UrlName", "");
  c.ConnectInterval = ini.readInteger("AutoConnect", "Interval", 1);
  c.ServerPort = ini.readInteger("ServerInfo", "ServerPort", 0);
  // The default is -1, unlike the 0 of the other two ports, so an absent key stays distinguishable
  // from an explicit 0.
  c.PlainPort = ini.readInteger("ServerInfo", "PlainPort", -1);
  c.TlsPort = ini.readInteger("ServerInfo", "TlsPort", 0);
  c.TlsCertificate = ini.readString("ServerInfo", "TlsCertificate", c.TlsCertificate);
  c.TlsKey = ini.readString("ServerInfo", "TlsKey", c.TlsKey);

  auto& u = c.UserInfo;
  u.AllowedIP = ini.readString("UserInfo", "IP", "");
  u.DeniedIP = ini.readString("UserInfo", "limitIP", "");
  u.FtpPath = ini.readString("UserInfo", "ftpPath", "");
  u.FtpIP = ini.readString("UserInfo", "FtpIP", "");
  u.FtpPort = ini.readInteger("UserInfo", "FtpPort", 223);
  u.FtpUser = ini.readString("UserInfo", "Username", "hint");
  u.FtpPassword = ini.readString("UserInfo", "Password", "pekrad");
  // Here and for ClientFtp, only this exact text counts as on, so "1" or "on" reads as off. The
  // default is the same text, so an absent key means on.
  u.ServerFtp = ini.readString("UserInfo", "ServerFtp", "开") == "开";
  u.ClientFtp = ini.readString("UserInfo", "ClientFtp", "开") == "开";
  u.UpdateFile = ini.readString("UserInfo", "updatefile", "");
  return c;
}

TServerConfig loadServerConfig(const std::filesystem::path& serverIni) {
  return readServerConfig(IniFile::load(serverIni));
}

// Returns an empty string for acceptable input, otherwise the message to show. " 15 " and "+5"
// pass; "0" and "-5" get the greater-than-zero message; "1.5" and a lone "-" get the
// must-be-a-number message. Only spaces are trimmed, so a tab counts as a non-digit.
std::string checkIntervalError(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return "请输入自动连接数据库时间间隔！";
  std::string_view digits = text;
  // At most one sign is removed, so "--5" still fails the digit test. front() is valid because
  // empty text has already returned.
  if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
  // Nine digits reach at most 999999999, which fits a 32-bit int, so std::stoi below cannot
  // overflow. Longer input is reported as not a number.
  bool number = !digits.empty() && digits.size() <= 9 &&
                digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!number) return "自动连接数据库时间间隔必须为数字！";
  if (text.front() == '-' || std::stoi(std::string(digits)) <= 0)
    return "自动连接数据库时间间隔必须为大于零数字！";
  return {};
}

// Only Access replaces the field quotes; the other kinds keep those that Dialect starts with.
Dialect dialectFor(DbKind kind) {
  Dialect d;
  d.kind = kind;
  switch (kind) {
    case DbKind::SqlServer: d.dateFunc = "getDate()"; break;
    case DbKind::Oracle: d.dateFunc = "Date()"; break;
    case DbKind::MySql: d.dateFunc = "sysdate()"; break;
    case DbKind::Access:
      d.dateFunc = "Date()";
      d.fieldQuoteOpen = "[";
      d.fieldQuoteClose = "]";
      break;
    // SQLite's 'now' is UTC, so the localtime modifier is needed to get local time.
    case DbKind::SQLite: d.dateFunc = "datetime('now','localtime')"; break;
    case DbKind::PostgreSQL: d.dateFunc = "LOCALTIMESTAMP"; break;
  }
  return d;
}

// Inside braces ODBC takes separators literally and only a closing brace needs doubling: p;w}
// becomes {p;w}}}. Outer spaces also force braces, since they could otherwise be trimmed away.
std::string odbcValue(std::string_view v) {
  bool plain = v.find_first_of(";{}=") == std::string_view::npos &&
               (v.empty() || (v.front() != ' ' && v.back() != ' '));
  if (plain) return std::string(v);
  std::string r = "{";
  for (char ch : v) {
    r += ch;
    if (ch == '}') r += '}';
  }
  return r + "}";
}

// Escapes byte by byte, so a multi-byte UTF-8 character becomes several %XX groups. a@b becomes
// a%40b.
std::string uriEscape(std::string_view v) {
  static const char* hex = "0123456789ABCDEF";
  std::string r;
  // The bytes must be unsigned: std::isalnum is undefined for negative values other than EOF, and
  // ch >> 4 has to stay within 0 to 15 to index hex.
  for (unsigned char ch : v) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      r += static_cast<char>(ch);
    } else {
      r += '%';
      r += hex[ch >> 4];
      r += hex[ch & 15];
    }
  }
  return r;
}

// An empty value becomes '' so that its key still has a value before the next one starts. it's
// becomes 'it\'s'.
std::string keywordValue(std::string_view v) {
  bool plain = !v.empty() && v.find_first_of(" '\\\"\t") == std::string_view::npos;
  if (plain) return std::string(v);
  std::string r = "'";
  for (char ch : v) {
    if (ch == '\'' || ch == '\\') r += '\\';
    r += ch;
  }
  return r + "'";
}

namespace {

// Driver names go in braces, as ODBC documents them (they often hold spaces and parentheses).
std::string odbcDriver(std::string_view name) {
  // odbcValue may already have added braces, so only an unbraced result is wrapped; a second pair
  // would become part of the name.
  std::string v = odbcValue(name);
  return v.front() == '{' ? v : "{" + v + "}";
}

std::string sqliteValue(const std::string& path) {
  // SOCI's SQLite backend takes double quotes around a value with spaces (no escapes).
  if (path.find_first_of(" \t") == std::string::npos) return path;
  return "\"" + path + "\"";
}

// Relative names are resolved against home, so the result does not depend on the directory the
// process was started from.
std::filesystem::path underHome(const std::filesystem::path& home, const std::string& file) {
  std::filesystem::path p(file);
  return p.is_absolute() ? p : home / p;
}

}  // namespace

// connect carries the credentials, while describe is built without user names or passwords because
// it ends up in messages, such as the Access error in openSession.
DbTarget databaseTarget(const TServerConfig& cfg, const std::filesystem::path& home) {
  DbTarget t;
  t.kind = cfg.kind();
  switch (t.kind) {
    case DbKind::SqlServer: {
      const auto& s = cfg.SqlServer;
      t.backend = "odbc";
      t.connect = "DRIVER=" + odbcDriver(s.Driver) + ";SERVER=" + odbcValue(s.ServerName) +
                  ";DATABASE=" + odbcValue(s.DataBase) + ";";
      // An empty UserName selects integrated authentication, and a configured PassWord is then
      // ignored.
      if (s.UserName.empty())
        t.connect += "Trusted_Connection=yes;";
      else
        t.connect += "UID=" + odbcValue(s.UserName) + ";PWD=" + odbcValue(s.PassWord) + ";";
      t.describe = "SQL Server " + s.ServerName + "/" + s.DataBase;
      break;
    }
    case DbKind::Oracle: {
      const auto& o = cfg.Oracle;
      t.backend = "odbc";
      t.connect = "DRIVER=" + odbcDriver(o.Driver) + ";DBQ=" + odbcValue(o.DataSource) +
                  ";UID=" + odbcValue(o.UserId) + ";PWD=" + odbcValue(o.Password) + ";";
      t.describe = "Oracle " + o.DataSource;
      break;
    }
    case DbKind::MySql: {
      const auto& m = cfg.MySql;
      if (m.UseOdbc) {
        t.backend = "odbc";
        t.connect = "DRIVER=" + odbcDriver(m.Driver) + ";SERVER=" + odbcValue(m.Server) +
                    ";PORT=" + std::to_string(m.Port) + ";DATABASE=" + odbcValue(m.DataBase) +
                    ";USER=" + odbcValue(m.User) + ";PASSWORD=" + odbcValue(m.Password) +
                    ";OPTION=3;CHARSET=utf8mb4;";
      } else {
        t.backend = "mysql";
        t.connect = "host=" + keywordValue(m.Server) + " port=" + std::to_string(m.Port) +
                    " db=" + keywordValue(m.DataBase) + " user=" + keywordValue(m.User) +
                    " charset=utf8mb4 connect_timeout=5";
        // An empty password leaves the key out altogether instead of passing password=''.
        if (!m.Password.empty()) t.connect += " password=" + keywordValue(m.Password);
      }
      t.describe = "MySQL " + m.Server + "/" + m.DataBase;
      break;
    }
    case DbKind::Access: {
      const auto& a = cfg.Access;
      t.backend = "odbc";
      t.connect = "DRIVER=" + odbcDriver(a.Driver) +
                  ";DBQ=" + odbcValue(underHome(home, a.FileName).string()) + ";";
      t.describe = "Access " + a.FileName + " (needs an Access ODBC driver: " + a.Driver + ")";
      break;
    }
    case DbKind::SQLite: {
      t.backend = "sqlite3";
      // The timeout is SQLite's busy timeout in seconds: a locked database is waited for before
      // the call fails.
      t.connect = "db=" + sqliteValue(underHome(home, cfg.SQLite.FileName).string()) +
                  " timeout=10";
      t.describe = "SQLite " + cfg.SQLite.FileName;
      break;
    }
    case DbKind::PostgreSQL: {
      // A URI: SOCI splits key=value strings at spaces before libpq sees them, so quoted values
      // with spaces would not survive; percent-encoding carries any character.
      const auto& p = cfg.PostgreSQL;
      t.backend = "postgresql";
      // A name with a colon is taken as an IPv6 literal. The brackets keep its colons apart from
      // the port separator: ::1 with port 5432 gives [::1]:5432.
      std::string host = p.ServerName.find(':') != std::string::npos
                             ? "[" + p.ServerName + "]"
                             : uriEscape(p.ServerName);
      std::string user;
      // Without a UserName the whole part up to the @ is left out and PassWord is ignored. User
      // a@b with password p:q gives a%40b:p%3Aq@, so the separators stay unambiguous.
      if (!p.UserName.empty()) {
        user = uriEscape(p.UserName);
        if (!p.PassWord.empty()) user += ":" + uriEscape(p.PassWord);
        user += "@";
      }
      t.connect = "postgresql://" + user + host + ":" + std::to_string(p.Port) + "/" +
                  uriEscape(p.DataBase) + "?client_encoding=UTF8&connect_timeout=5";
      t.describe = "PostgreSQL " + p.ServerName + "/" + p.DataBase;
      break;
    }
  }
  return t;
}

}  // namespace mirelo::server
