// The one Server.ini writer of tests and benchmarks: a database section (a test database or a
// SQLite file), the server port, more [ServerInfo] keys and whole sections. Written in GBK, as
// existing installations have it. Part of the mirelo_server_testing library.
#pragma once

#include <filesystem>
#include <string>

namespace mirelo::server::test {

class TestDatabase;

struct IniOptions {
  const TestDatabase* db = nullptr;  // the database: a test database ...
  std::filesystem::path sqliteFile;  // ... or a SQLite file of one's own
  int port = 0;                      // [ServerInfo] ServerPort
  std::string serverInfo;            // more [ServerInfo] lines, each "Key=Value\r\n"
  // Whole sections after [ServerInfo]. Unless they bring a [UserInfo], "[UserInfo] ServerFtp=关"
  // is added: tests and benchmarks run no FTP service unless they ask for one.
  std::string moreSections;
};

// The text (UTF-8) and the file (GBK).
std::string serverIniText(const IniOptions& o);
void writeServerIni(const std::filesystem::path& file, const IniOptions& o);

}  // namespace mirelo::server::test
