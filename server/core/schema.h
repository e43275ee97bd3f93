// Creating the tables (the installer's job) and filling a demo organisation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/core/config.h"
#include "server/core/soci.h"

namespace mirelo::server {

// The creation script for a database kind (from db/schema/), split into single statements.
std::string_view schemaScript(DbKind kind);
std::vector<std::string> splitStatements(std::string_view script);

// True when the server's tables are already there (TDept or TUser answers).
bool tablesExist(soci::session& s);

// Creates every table. Throws std::runtime_error with a clear message when they already exist.
void createTables(soci::session& s, DbKind kind);

struct DemoOptions {
  int departments = 5;
  int users = 50;
  std::string password = "pass";
};

// Fills the demo organisation (see the README). Refuses when departments or accounts exist.
// The accounts share one hash of the demo password.
void seedDemo(soci::session& s, const DemoOptions& opt);

}  // namespace mirelo::server
