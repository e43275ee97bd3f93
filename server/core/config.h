// The server's settings (Server.ini in the home folder) and what follows from them: the SQL
// dialect of the database kind and how to reach the database.
#pragma once

#include <filesystem>
#include <string>

namespace mirelo::server {

class IniFile;

enum class DbKind : int {
  SqlServer = 0,   // through ODBC
  Oracle = 1,      // through ODBC
  MySql = 2,       // native client (or ODBC when [MYSQL] UseODBC=1)
  Access = 3,      // through ODBC; needs an Access ODBC driver
  SQLite = 4,      // embedded, the default of new installations
  PostgreSQL = 5,  // native client
};

const char* dbKindName(DbKind k);

struct TSQLServerInfo {
  std::string ServerName, DataBase, UserName, PassWord;
  std::string Driver = "ODBC Driver 18 for SQL Server";  // ODBC driver name on this platform
};
struct TORACLEInfo {
  std::string Provider, DataSource, UserId, Password;
  std::string Driver = "Oracle 21 ODBC driver";
};
struct TMYSQLInfo {
  std::string Driver = "MySQL ODBC 3.51 Driver";
  std::string Server = "localhost";
  std::string DataBase = "Quelt";
  std::string User = "root";
  std::string Password;
  int Port = 3306;
  bool UseOdbc = false;
};
struct TAccess {
  std::string FileName;
  std::string Driver = "Microsoft Access Driver (*.mdb, *.accdb)";
};
struct TSQLiteInfo {
  std::string FileName = "mirelo.db";
};
struct TPostgreSQLInfo {
  std::string ServerName = "localhost";
  int Port = 5432;
  std::string DataBase, UserName, PassWord;
};

struct TUserInfo {
  int FtpPort = 223;
  std::string FtpUser = "hint";
  std::string FtpPassword = "pekrad";
  std::string FtpIP, FtpPath, AllowedIP, DeniedIP;
  bool ServerFtp = true;
  bool ClientFtp = true;
  std::string UpdateFile;
};

struct TServerConfig {
  int DBType = 0;
  TSQLServerInfo SqlServer;
  TORACLEInfo Oracle;
  TMYSQLInfo MySql;
  TAccess Access;
  TSQLiteInfo SQLite;
  TPostgreSQLInfo PostgreSQL;
  int ServerPort = 0;     // UDP, and TCP for clients without TLS unless PlainPort says otherwise
  int PlainPort = -1;     // [ServerInfo] PlainPort: TCP without TLS (-1, the default: ServerPort; 0: off)
  int TlsPort = 0;        // [ServerInfo] TlsPort: TCP with TLS (0: off)
  std::string TlsCertificate = "mirelo.crt";  // PEM files, relative to the server's folder
  std::string TlsKey = "mirelo.key";
  std::string UrlName;
  int ConnectInterval = 1;  // [AutoConnect] Interval, minutes
  TUserInfo UserInfo;

  int plainPort() const { return PlainPort < 0 ? ServerPort : PlainPort; }
  DbKind kind() const;  // DBType outside 0..5 reads as SQL Server, the default kind
};

// The settings exactly as the file has them; missing keys and non-numbers take the defaults.
TServerConfig readServerConfig(const IniFile& ini);
TServerConfig loadServerConfig(const std::filesystem::path& serverIni);

// Checks the text of the check-interval field (minutes, a whole number above 0). Returns the
// message to show when it is refused, an empty string when it is fine.
std::string checkIntervalError(std::string_view text);

// SQL that differs between database kinds.
struct Dialect {
  DbKind kind = DbKind::SQLite;
  std::string dateFunc;          // the current date and time inside a statement
  std::string fieldQuoteOpen;    // around the column name Size
  std::string fieldQuoteClose;
};
Dialect dialectFor(DbKind kind);

// How to open a session: a SOCI backend name and its connection string.
struct DbTarget {
  DbKind kind = DbKind::SQLite;  // decides the dialect and the schema script
  std::string backend;           // "sqlite3", "postgresql", "mysql", "odbc"
  std::string connect;
  std::string describe;          // for messages: kind, server and database, never a password
};

// The target for the configured kind. Relative SQLite and Access file names are taken from the
// home folder.
DbTarget databaseTarget(const TServerConfig& cfg, const std::filesystem::path& home);

// Quoting helpers for connection strings (values never change what a string means).
std::string odbcValue(std::string_view v);     // {..} with } doubled when needed
std::string keywordValue(std::string_view v);  // SOCI MySQL key=value: '...' with \ escapes
std::string uriEscape(std::string_view v);     // percent-encoding for a PostgreSQL URI

}  // namespace mirelo::server
