// Reading the organisation from the database: live departments (IsDel='0') and accounts
// (Flag='0') with their JobLevel texts. Runs on the caller's session; database errors propagate.
#pragma once

#include "server/core/config.h"
#include "server/core/service.h"
#include "server/core/soci.h"
#include "server/org/org.h"

namespace mirelo::server {

OrgSnapshot loadOrganisation(soci::session& s, DbKind kind);

// The service's directory load (start sequence, reload, stop) into an Organisation.
class OrgDirectory : public DirectorySource {
 public:
  explicit OrgDirectory(Organisation& org) : org_(org) {}
  void load(soci::session& s, DbKind kind) override { org_.replace(loadOrganisation(s, kind)); }
  void clear() override { org_.clear(); }
  std::size_t departmentCount() const override { return org_.snapshot()->depts.size(); }
  std::size_t accountCount() const override { return org_.snapshot()->accounts.size(); }

 private:
  Organisation& org_;
};

}  // namespace mirelo::server
