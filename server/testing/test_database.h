// Fresh databases for tests and benchmarks: a temporary SQLite file always; PostgreSQL, MariaDB
// and PostgreSQL through ODBC when the test scripts started those servers (scripts/services.sh
// exports MIRELO_TEST_PG, MIRELO_TEST_MYSQL, MIRELO_TEST_ODBC_DRIVER). Each TestDatabase is its
// own database, dropped again at the end. Part of the mirelo_server_testing library.
#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

#include "server/core/config.h"
#include "server/core/db.h"
#include "tools/testing/require_all.h"

namespace mirelo::server::test {

using ::mirelo::testing::requireAll;

// Splits a connection string at white space and each word at its first '=': "host=db port=5432
// x=a=b" gives host "db", port "5432" and x "a=b". A word without '=' is dropped, and a repeated
// key keeps its last value. Quoted values with spaces are not understood.
inline std::map<std::string, std::string> keywords(const std::string& s) {
  std::map<std::string, std::string> m;
  std::istringstream in(s);
  std::string kv;
  while (in >> kv) {
    auto eq = kv.find('=');
    if (eq != std::string::npos) m[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return m;
}

// The process number keeps parallel test processes apart, the counter the calls within one. In
// process 812 a first call with "mirelo_t" gives "mirelo_t812_1"; the counter is shared by all
// prefixes and threads.
inline std::string uniqueName(const char* prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// Owns one database. make() fills dir_ for SQLite, or name_ and admin_ for a server kind, and the
// destructor tells by them what to remove. It can't be copied, since two owners would drop the
// same database.
class TestDatabase {
 public:
  // kind: "sqlite", "postgresql", "mysql", "odbc". Returns nullopt (skip) when unavailable.
  static std::unique_ptr<TestDatabase> make(const std::string& kind) {
    auto owned = std::make_unique<TestDatabase>();
    TestDatabase& t = *owned;
    t.kind_ = kind;
    if (kind == "sqlite") {
      t.dir_ = std::filesystem::temp_directory_path() / uniqueName("mirelo_db_");
      std::filesystem::create_directories(t.dir_);
      t.target_ = {DbKind::SQLite, "sqlite3", "db=" + (t.dir_ / "test.db").string() + " timeout=10",
                   "SQLite test"};
      return owned;
    }
    const char* pg = std::getenv("MIRELO_TEST_PG");
    const char* my = std::getenv("MIRELO_TEST_MYSQL");
    const char* odbcDriver = std::getenv("MIRELO_TEST_ODBC_DRIVER");
    // "odbc" needs both variables: its database is created over the native PostgreSQL connection,
    // and only target_ goes through the driver.
    if ((kind == "postgresql" || kind == "odbc") && pg && (kind != "odbc" || odbcDriver)) {
      t.admin_ = {DbKind::PostgreSQL, "postgresql", std::string(pg) + " dbname=postgres", ""};
      // Set before CREATE DATABASE, so when that throws the destructor still tries the drop; IF
      // EXISTS covers a database that was never made.
      t.name_ = uniqueName("mirelo_t");
      soci::session admin(t.admin_.backend, t.admin_.connect);
      // PostgreSQL accepts an encoding other than the template's only with template0.
      admin << "CREATE DATABASE " + t.name_ + " ENCODING 'UTF8' TEMPLATE template0";
      if (kind == "postgresql") {
        t.target_ = {DbKind::PostgreSQL, "postgresql",
                     std::string(pg) + " dbname=" + t.name_ + " client_encoding=UTF8", "PG test"};
      } else {
        auto k = keywords(pg);
        // The kind stays PostgreSQL, as that names the SQL spoken; only the backend is "odbc". The
        // driver wants its own keywords, hence the string taken apart and put together anew.
        t.target_ = {DbKind::PostgreSQL, "odbc",
                     "DRIVER={" + std::string(odbcDriver) + "};SERVER=" + k["host"] +
                         ";PORT=" + k["port"] + ";DATABASE=" + t.name_ + ";UID=" + k["user"] +
                         ";PWD=" + k["password"] + ";",
                     "PG over ODBC test"};
      }
      return owned;
    }
    if (kind == "mysql" && my) {
      t.admin_ = {DbKind::MySql, "mysql", std::string(my) + " db=mysql", ""};
      t.name_ = uniqueName("mirelo_t");
      soci::session admin(t.admin_.backend, t.admin_.connect);
      admin << "CREATE DATABASE " + t.name_ + " CHARACTER SET utf8mb4";
      t.target_ = {DbKind::MySql, "mysql",
                   std::string(my) + " db=" + t.name_ + " charset=utf8mb4", "MariaDB test"};
      return owned;
    }
    return nullptr;
  }

  TestDatabase() = default;
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  ~TestDatabase() {
    // An exception leaving a destructor would end the whole test program, so a failed clean-up is
    // swallowed.
    try {
      if (!dir_.empty()) std::filesystem::remove_all(dir_);
      if (!name_.empty()) {
        // Connects to the administrative database, because a server refuses to drop the one a
        // PostgreSQL session is in. FORCE there also ends connections still open to the test
        // database, which would otherwise block the drop.
        soci::session admin(admin_.backend, admin_.connect);
        if (admin_.kind == DbKind::PostgreSQL)
          admin << "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)";
        else
          admin << "DROP DATABASE IF EXISTS " + name_;
      }
    } catch (...) {
    }
  }

  const DbTarget& target() const { return target_; }
  const std::string& kind() const { return kind_; }
  const std::string& name() const { return name_; }  // database name (server kinds)
  const std::filesystem::path& dir() const { return dir_; }  // SQLite folder

 private:
  std::string kind_, name_;
  std::filesystem::path dir_;
  DbTarget admin_, target_;
};

}  // namespace mirelo::server::test
