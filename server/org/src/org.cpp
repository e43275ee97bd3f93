/*
 * Answers lookups on a loaded snapshot and swaps the current one under a mutex.
 */
#include "server/org/org.h"

#include <unordered_set>

#include "protocol/text.h"

namespace mirelo::server {

const Account* OrgSnapshot::findUser(std::int32_t userId) const {
  // Searched from the back, so of two accounts with the same key the later one is found. The
  // pointer is valid as long as the snapshot lives.
  for (auto it = accounts.rbegin(); it != accounts.rend(); ++it)
    if (it->userId == userId) return &*it;
  return nullptr;
}

std::vector<std::int32_t> OrgSnapshot::subtree(std::int32_t deptId) const {
  std::vector<std::int32_t> out, stack{deptId};
  std::unordered_set<std::int32_t> seen;
  while (!stack.empty()) {
    std::int32_t d = stack.back();
    stack.pop_back();
    if (!seen.insert(d).second) continue;
    out.push_back(d);
    // Children are pushed in reverse so the first is popped first: with 2 and 3 under 1 and 4
    // under 2, the result is 1, 2, 4, 3.
    for (auto it = depts.rbegin(); it != depts.rend(); ++it)
      if (it->parentId == d && it->id != d) stack.push_back(it->id);
  }
  return out;
}

std::string makeJobLevel(const std::string& jobName, const std::string& levelName) {
  return fitGbk(jobName + "/" + levelName, 30);
}

std::shared_ptr<const OrgSnapshot> Organisation::snapshot() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void Organisation::replace(OrgSnapshot fresh) {
  auto next = std::make_shared<const OrgSnapshot>(std::move(fresh));
  std::lock_guard lock(mutex_);
  current_ = std::move(next);
}

void Organisation::clear() { replace({}); }

}  // namespace mirelo::server
