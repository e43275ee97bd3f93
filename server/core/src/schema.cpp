/*
 * Creates the tables in an empty database. createTables() first probes for existing tables, then
 * picks the script for the database kind, cuts it into statements and runs them in order. Where
 * the kind allows it, one transaction makes this all or nothing.
 */
#include "server/core/schema.h"

#include <stdexcept>

#include "server/core/schema_scripts.h"

namespace mirelo::server {

std::string_view schemaScript(DbKind kind) {
  switch (kind) {
    case DbKind::SqlServer: return schema_scripts::sqlserver;
    case DbKind::Oracle: return schema_scripts::oracle;
    case DbKind::MySql: return schema_scripts::mysql;
    case DbKind::Access: return schema_scripts::access;
    case DbKind::SQLite: return schema_scripts::sqlite;
    case DbKind::PostgreSQL: return schema_scripts::postgresql;
  }
  throw std::logic_error("unknown database kind");
}

// A statement ends only at a line whose last visible character is ';', so semicolons inside a line
// do not split it. "CREATE TABLE a (", "x int", ");" becomes one statement without its semicolon.
// Blank lines and lines that begin with -- are dropped; a comment after the ';' on its line would
// keep the statement open.
std::vector<std::string> splitStatements(std::string_view script) {
  std::vector<std::string> out;
  std::string current;
  std::size_t pos = 0;
  while (pos < script.size()) {
    std::size_t nl = script.find('\n', pos);
    std::string_view line = script.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? script.size() : nl + 1;
    std::string_view t = line;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\r')) t.remove_suffix(1);
    if (t.empty() || t.substr(0, 2) == "--") continue;
    if (t.back() == ';') {
      current.append(line.substr(0, line.rfind(';')));
      out.push_back(current);
      current.clear();
    } else {
      current.append(line);
      current += '\n';
    }
  }
  // A last statement without a semicolon still counts.
  if (current.find_first_not_of(" \n\t\r") != std::string::npos) out.push_back(current);
  return out;
}

// One readable table is enough for true. A SELECT that fails is taken to mean that the table is
// absent.
bool tablesExist(soci::session& s) {
  for (const char* table : {"TDept", "TUser"}) {
    try {
      int n = 0;
      s << "SELECT COUNT(*) FROM " << table, soci::into(n);
      return true;
    } catch (const std::exception&) {
      // PostgreSQL refuses further statements in a failed transaction; we are in autocommit.
    }
  }
  return false;
}

void createTables(soci::session& s, DbKind kind) {
  if (tablesExist(s))
    throw std::runtime_error("the database already has the Mirelo tables; nothing was changed");
  // PostgreSQL runs the whole script in one transaction (DDL is transactional there); other
  // kinds commit each statement on their own.
  bool tx = kind == DbKind::PostgreSQL || kind == DbKind::SQLite;
  // Begun only after tablesExist(), whose failing SELECT would otherwise spoil the transaction.
  if (tx) s.begin();
  try {
    for (const auto& st : splitStatements(schemaScript(kind))) s << st;
    if (tx) s.commit();
  } catch (...) {
    if (tx) {
      // An error from the rollback is dropped so that the caller gets the one that caused it.
      try { s.rollback(); } catch (...) {}
    }
    throw;
  }
}

}  // namespace mirelo::server
