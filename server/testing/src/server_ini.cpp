/*
 * Builds the whole Server.ini as one UTF-8 string, the database part first, then [ServerInfo],
 * then the caller's sections, and converts it to GBK only when writing the file.
 */
#include "server/testing/server_ini.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "protocol/text.h"
#include "server/testing/test_database.h"

namespace mirelo::server::test {

std::string serverIniText(const IniOptions& o) {
  std::string ini = "[DATABASE SERVER]\r\n";
  if (!o.db) {
    ini += "DBType=4\r\n[SQLite]\r\nFileName=" + o.sqliteFile.string() + "\r\n";
  } else if (o.db->kind() == "sqlite") {
    // The path TestDatabase::make puts into its own connection, so the server and the test open
    // one file.
    ini += "DBType=4\r\n[SQLite]\r\nFileName=" + (o.db->dir() / "test.db").string() + "\r\n";
  } else if (o.db->kind() == "postgresql") {
    // TestDatabase::make gives a database of this kind only when this variable is set, so getenv
    // has a string to return.
    auto k = keywords(std::getenv("MIRELO_TEST_PG"));
    ini += "DBType=5\r\n[PostgreSQL]\r\nServerName=" + k["host"] + "\r\nPort=" + k["port"] +
           "\r\nDataBase=" + o.db->name() + "\r\nUserName=" + k["user"] + "\r\n";
  } else if (o.db->kind() == "mysql") {
    auto k = keywords(std::getenv("MIRELO_TEST_MYSQL"));
    ini += "DBType=2\r\n[MYSQL]\r\nSERVER=" + k["host"] + "\r\nPORT=" + k["port"] + "\r\nDATABASE=" +
           o.db->name() + "\r\nUSER=" + k["user"] + "\r\nPASSWORD=" + k["password"] + "\r\n";
  } else {
    // An "odbc" test database ends here.
    throw std::invalid_argument("no Server.ini for a " + o.db->kind() + " test database");
  }
  ini += "[ServerInfo]\r\nServerPort=" + std::to_string(o.port) + "\r\n" + o.serverInfo;
  ini += o.moreSections;
  if (o.moreSections.find("[UserInfo]") == std::string::npos) ini += "[UserInfo]\r\nServerFtp=关\r\n";
  return ini;
}

void writeServerIni(const std::filesystem::path& file, const IniOptions& o) {
  // Binary mode keeps the \r\n of the text as they are.
  std::ofstream out(file, std::ios::binary);
  out << utf8ToGbk(serverIniText(o));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace mirelo::server::test
