// The organisation mirrored from the company directory: departments from the entries' ou chain
// (or an attribute), accounts from the people the user filter finds. One run reads the whole
// directory first, then applies every change through OrgStore in one transaction; a dry run
// rolls that transaction back. What the directory does not manage (hand-made departments and
// accounts, jobs, levels, permissions, plans) is left alone.
//
// Threads: a run uses the session it is given; run one at a time per database.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "server/core/db.h"
#include "server/core/periodic.h"

#include "server/core/config.h"
#include "server/core/soci.h"
#include "server/ldap/directory.h"

namespace mirelo::server {

struct DirectoryPerson {
  std::string dn, login, name;
  std::vector<std::string> deptPath;  // top first
};

// What the directory holds, as the sync reads it: the people and the key of each department
// path (its entry's entryUUID when there is one, so renamed and moved ou's keep their department).
struct DirectorySnapshot {
  std::vector<DirectoryPerson> people;
  std::vector<std::pair<std::vector<std::string>, std::string>> deptKeys;  // path -> key
};

// Reads the directory. Throws LdapError.
DirectorySnapshot readDirectory(const LdapSettings& settings);

struct SyncCounts {
  int deptsAdded = 0, deptsRenamed = 0, deptsMoved = 0, deptsRemoved = 0;
  int usersAdded = 0, usersRenamed = 0, usersMoved = 0, usersRemoved = 0;
};

struct SyncReport {
  SyncCounts counts;
  std::vector<std::string> changes;   // one line per change
  std::vector<std::string> warnings;  // what was left alone, and why
  bool dryRun = false;
  double seconds = 0;
  bool changed() const;
  // The one line of the daily log.
  std::string summary() const;
};

// Applies `dir` to the database. Throws soci::soci_error (nothing changed) or std::runtime_error
// when the directory's answer cannot be right (no people at all while accounts are managed).
SyncReport applyDirectory(soci::session& s, DbKind kind, const DirectorySnapshot& dir, bool dryRun);

// readDirectory, then applyDirectory.
SyncReport syncOrganisation(soci::session& s, DbKind kind, const LdapSettings& settings, bool dryRun);

// SyncInterval > 0: a run every so many minutes on a thread of its own; its summary line (or its
// failure) goes to `log`, and a run that changed anything calls `reload`.
class PeriodicDirectorySync {
 public:
  // `every`: SyncInterval minutes (tests give shorter times).
  PeriodicDirectorySync(LdapSettings settings, Database& db, std::function<void(const std::string&)> log,
                        std::function<void()> reload, std::chrono::milliseconds every);
  // Destruction waits for a run in progress.
  PeriodicDirectorySync(const PeriodicDirectorySync&) = delete;
  PeriodicDirectorySync& operator=(const PeriodicDirectorySync&) = delete;

 private:
  void run();

  LdapSettings settings_;
  Database& db_;
  std::function<void(const std::string&)> log_;
  std::function<void()> reload_;
  PeriodicTask task_;  // last: it stops before the members its runs use go
};

}  // namespace mirelo::server
