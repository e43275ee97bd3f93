// Server.ini: defaults, encodings, bad input, and the connection strings built from it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "protocol/text.h"
#include "server/core/config.h"
#include "server/core/ini.h"

using namespace mirelo::server;

namespace {

// Feeds INI text through the parser into a TServerConfig and checks the fields that come out, then
// hands such a config to databaseTarget and compares the connection string it builds. Parsing
// tests take bytes from memory, so they need no disk; the missing-file and key-writing tests use
// real paths instead. The interval check and the SQL dialects are called directly, without a
// config. No state is shared between tests, so their order does not matter.
TServerConfig fromText(const std::string& bytes) { return readServerConfig(IniFile::parse(bytes)); }

TEST(ServerIni, MissingFileGivesTheDocumentedDefaults) {
  // A path that does not exist has to yield a filled config, not an exception, which would fail
  // the test here.
  TServerConfig c = loadServerConfig("/nonexistent/Server.ini");
  EXPECT_EQ(c.DBType, 0);
  EXPECT_EQ(c.MySql.Driver, "MySQL ODBC 3.51 Driver");
  EXPECT_EQ(c.MySql.Server, "localhost");
  EXPECT_EQ(c.MySql.DataBase, "Quelt");
  EXPECT_EQ(c.MySql.User, "root");
  EXPECT_EQ(c.ConnectInterval, 1);
  EXPECT_EQ(c.ServerPort, 0);
  EXPECT_EQ(c.UserInfo.FtpPort, 223);
  EXPECT_EQ(c.UserInfo.FtpUser, "hint");
  EXPECT_EQ(c.UserInfo.FtpPassword, "pekrad");
  EXPECT_TRUE(c.UserInfo.ServerFtp);
  EXPECT_TRUE(c.UserInfo.ClientFtp);
  EXPECT_EQ(c.PostgreSQL.Port, 5432);
  EXPECT_EQ(c.SQLite.FileName, "mirelo.db");
}

TEST(ServerIni, ReadsGbkAndUtf8Alike) {
  const std::string utf8 =
      "[DATABASE SERVER]\r\nDBType=5\r\n[PostgreSQL]\r\nServerName=db.local\r\nPort=6543\r\n"
      "DataBase=办公\r\n[UserInfo]\r\nServerFtp=开\r\nClientFtp=关\r\nftpPath=附件/上传\r\n"
      "[Url]\r\nUrlName=http://portal/门户\r\n";
  // The same settings as plain UTF-8, as GBK and as UTF-8 behind a byte order mark. The expected
  // strings below are UTF-8 each time, so GBK must be converted and the mark must not spoil the
  // first section header.
  for (const std::string& bytes : {utf8, mirelo::utf8ToGbk(utf8), "\xEF\xBB\xBF" + utf8}) {
    TServerConfig c = fromText(bytes);
    EXPECT_EQ(c.kind(), DbKind::PostgreSQL);
    EXPECT_EQ(c.PostgreSQL.ServerName, "db.local");
    EXPECT_EQ(c.PostgreSQL.Port, 6543);
    EXPECT_EQ(c.PostgreSQL.DataBase, "办公");
    EXPECT_TRUE(c.UserInfo.ServerFtp);
    // With no file at all this switch is true, so false shows that 关 was really read.
    EXPECT_FALSE(c.UserInfo.ClientFtp);
    EXPECT_EQ(c.UserInfo.FtpPath, "附件/上传");
    EXPECT_EQ(c.UrlName, "http://portal/门户");
  }
}

TEST(ServerIni, GarbageUnknownKeysAndNonNumbersFallBackToDefaults) {
  TServerConfig c = fromText(
      "\x01\x02 binary junk\n[ServerInfo\nServerPort=9413\n=novalue\nno equals sign here\n"
      "[AutoConnect]\nInterval=ten\n[ServerInfo]\nServerPort=12ab\nUnknownKey=1\n"
      "[UserInfo]\nFtpPort= 2121 \nServerFtp=on\nClientFtp=\n[DATABASE SERVER]\nDBType=\n");
  // 9413 here would mean the unclosed header had opened a section, 12 that the digits before "ab"
  // had been taken; 0 rules out both.
  EXPECT_EQ(c.ServerPort, 0) << "a key under a broken section header and '12ab' are not numbers";
  EXPECT_EQ(c.ConnectInterval, 1);
  EXPECT_EQ(c.UserInfo.FtpPort, 2121) << "spaces around a number are fine";
  EXPECT_FALSE(c.UserInfo.ServerFtp) << "only the text 开 switches it on";
  // A key that is present but empty counts as off, although the switch is on when there is no
  // file.
  EXPECT_FALSE(c.UserInfo.ClientFtp);
  EXPECT_EQ(c.DBType, 0);
}

TEST(ServerIni, SectionAndKeyNamesIgnoreCase) {
  TServerConfig c = fromText("[serverinfo]\nserverport=9413\n[userinfo]\nUSERNAME=ftp\n");
  EXPECT_EQ(c.ServerPort, 9413);
  EXPECT_EQ(c.UserInfo.FtpUser, "ftp");
}

TEST(ServerIni, WritingOneKeyKeepsEverythingElse) {
  auto file = std::filesystem::temp_directory_path() / "mirelo_ini_write_test.ini";
  {
    // Opening truncates whatever an earlier run left, and the enclosing block closes the stream so
    // that the bytes are on file before writeIniValue reads them.
    std::ofstream o(file, std::ios::binary);
    o << mirelo::utf8ToGbk("; 注释\r\n[AutoConnect]\r\nInterval=1\r\n[UserInfo]\r\nServerFtp=开\r\n");
  }
  // Replaces a value that exists; the call after it has to add a section the file does not have
  // yet.
  writeIniValue(file, "AutoConnect", "Interval", "5");
  writeIniValue(file, "ServerInfo", "ServerPort", "9413");
  auto ini = IniFile::load(file);
  EXPECT_EQ(ini.readInteger("AutoConnect", "Interval", 0), 5);
  EXPECT_EQ(ini.readInteger("ServerInfo", "ServerPort", 0), 9413);
  // This key was stored as GBK and never written to, so it must survive both rewrites still
  // readable.
  EXPECT_EQ(ini.readString("UserInfo", "ServerFtp", ""), "开");
  std::filesystem::remove(file);
}

TEST(ConnectionTarget, EachKindBuildsItsConnection) {
  struct Case {
    std::string ini;
    std::string backend;
    std::string connect;
  };
  // Rows also pin the less obvious choices: no SQL Server user gives Trusted_Connection, UseODBC=1
  // moves MySQL from its own backend to odbc, and the unknown DBType 17 is treated as SQL Server.
  const Case cases[] = {
      {"[DATABASE SERVER]\nDBType=0\n[SQL Server]\nServerName=sql1\nDataBase=im\nUserName=sa\n"
       "PassWord=pw\n",
       "odbc", "DRIVER={ODBC Driver 18 for SQL Server};SERVER=sql1;DATABASE=im;UID=sa;PWD=pw;"},
      {"[DATABASE SERVER]\nDBType=0\n[SQL Server]\nServerName=sql1\nDataBase=im\n", "odbc",
       "DRIVER={ODBC Driver 18 for SQL Server};SERVER=sql1;DATABASE=im;Trusted_Connection=yes;"},
      {"[DATABASE SERVER]\nDBType=1\n[ORACLE]\nProvider=OraOLEDB.Oracle\nData Source=orcl\n"
       "User Id=scott\nPassword=tiger\n",
       "odbc", "DRIVER={Oracle 21 ODBC driver};DBQ=orcl;UID=scott;PWD=tiger;"},
      {"[DATABASE SERVER]\nDBType=2\n[MYSQL]\nSERVER=my1\nPASSWORD=pw\n", "mysql",
       "host=my1 port=3306 db=Quelt user=root charset=utf8mb4 connect_timeout=5 password=pw"},
      {"[DATABASE SERVER]\nDBType=2\n[MYSQL]\nUseODBC=1\nSERVER=my1\n", "odbc",
       "DRIVER={MySQL ODBC 3.51 Driver};SERVER=my1;PORT=3306;DATABASE=Quelt;USER=root;PASSWORD=;"
       "OPTION=3;CHARSET=utf8mb4;"},
      {"[DATABASE SERVER]\nDBType=3\n[Access]\nFileName=im.mdb\n", "odbc",
       "DRIVER={Microsoft Access Driver (*.mdb, *.accdb)};DBQ=/srv/im/im.mdb;"},
      {"[DATABASE SERVER]\nDBType=4\n[SQLite]\nFileName=data/im.db\n", "sqlite3",
       "db=/srv/im/data/im.db timeout=10"},
      {"[DATABASE SERVER]\nDBType=5\n[PostgreSQL]\nServerName=pg\nDataBase=im\nUserName=u\n"
       "PassWord=p w'x\n",
       "postgresql",
       "postgresql://u:p%20w%27x@pg:5432/im?client_encoding=UTF8&connect_timeout=5"},
      {"[DATABASE SERVER]\nDBType=17\n", "odbc",
       "DRIVER={ODBC Driver 18 for SQL Server};SERVER=;DATABASE=;Trusted_Connection=yes;"},
  };
  for (const auto& c : cases) {
    // The second argument is the base for relative file names: data/im.db becomes
    // /srv/im/data/im.db.
    DbTarget t = databaseTarget(fromText(c.ini), "/srv/im");
    EXPECT_EQ(t.backend, c.backend) << c.ini;
    EXPECT_EQ(t.connect, c.connect) << c.ini;
    // This bites only in rows whose password is "pw"; a new row must not use those letters in a
    // host or database name that the description may show.
    EXPECT_EQ(t.describe.find("pw"), std::string::npos) << "no password in descriptions";
  }
}

TEST(ConnectionTarget, ValuesCannotAddAttributes) {
  TServerConfig c = fromText(
      "[DATABASE SERVER]\nDBType=0\n[SQL Server]\nServerName=sql1\nDataBase=im\nUserName=sa\n"
      "PassWord=x;DATABASE=master\n");
  // A semicolon ends an ODBC attribute, so the password is wrapped in braces; bare, it would add a
  // second DATABASE.
  EXPECT_EQ(databaseTarget(c, "/").connect,
            "DRIVER={ODBC Driver 18 for SQL Server};SERVER=sql1;DATABASE=im;UID=sa;"
            "PWD={x;DATABASE=master};");
  // Inside braces a closing brace is doubled, otherwise the value would end at it.
  EXPECT_EQ(odbcValue("a}b"), "{a}}b}");
  c = fromText("[DATABASE SERVER]\nDBType=5\n[PostgreSQL]\nDataBase=im host=evil\n");
  // Space and equals sign become %20 and %3D, so the whole text stays the database name up to the
  // question mark.
  EXPECT_NE(databaseTarget(c, "/").connect.find("/im%20host%3Devil?"), std::string::npos);
  c = fromText("[DATABASE SERVER]\nDBType=2\n[MYSQL]\nDATABASE=im host=evil\n");
  // In the space-separated MySQL string, quotes keep "host=evil" from being read as another key.
  EXPECT_NE(databaseTarget(c, "/").connect.find("db='im host=evil'"), std::string::npos);
}

TEST(ServerIni, CheckIntervalField) {
  // Blank text is reported first, then anything that is not a whole number, then values below 1.
  // 99999999999 does not fit 32 bits and counts as not a number; an empty message means the field
  // is accepted, spaces around it included.
  const std::pair<const char*, const char*> cases[] = {
      {"", "请输入自动连接数据库时间间隔！"},
      {"  ", "请输入自动连接数据库时间间隔！"},
      {"abc", "自动连接数据库时间间隔必须为数字！"},
      {"1.5", "自动连接数据库时间间隔必须为数字！"},
      {"99999999999", "自动连接数据库时间间隔必须为数字！"},
      {"0", "自动连接数据库时间间隔必须为大于零数字！"},
      {"-3", "自动连接数据库时间间隔必须为大于零数字！"},
      {"5", ""},
      {" 10 ", ""},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(checkIntervalError(text), message) << text;
}

TEST(Dialect, DateFunctionAndSizeQuotesPerKind) {
  EXPECT_EQ(dialectFor(DbKind::SqlServer).dateFunc, "getDate()");
  EXPECT_EQ(dialectFor(DbKind::Oracle).dateFunc, "Date()");
  EXPECT_EQ(dialectFor(DbKind::MySql).dateFunc, "sysdate()");
  EXPECT_EQ(dialectFor(DbKind::Access).dateFunc, "Date()");
  EXPECT_EQ(dialectFor(DbKind::Access).fieldQuoteOpen, "[");
  EXPECT_EQ(dialectFor(DbKind::Access).fieldQuoteClose, "]");
  // Access is left out because it alone of the kinds tested here has brackets; a new kind has to
  // be added to this list by hand.
  for (auto k : {DbKind::SqlServer, DbKind::Oracle, DbKind::MySql, DbKind::SQLite,
                 DbKind::PostgreSQL})
    EXPECT_TRUE(dialectFor(k).fieldQuoteOpen.empty() && dialectFor(k).fieldQuoteClose.empty());
}

}  // namespace
