// Creating the tables (the installer's job); the demo organisation is server/org/seed.h.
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

}  // namespace mirelo::server
