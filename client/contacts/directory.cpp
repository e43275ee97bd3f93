/*
 * Stores the departments and accounts that arrive during login and applies later presence and
 * rename notices to the stored records. The dispatcher handlers pass each decoded notice to the
 * sink if one is set; otherwise they apply it here and announce the change. Lookups are linear
 * scans that hand out pointers into the account vector, so a pointer is good only until the next
 * addAccount or clear.
 */
#include "client/contacts/directory.h"

#include "client/core/client_session.h"
#include "protocol/codes.h"
#include "protocol/text.h"

#include <unordered_map>

namespace mirelo::client {

// The handlers capture this and read sink_ at each notice, so a sink may be set or removed after
// attaching.
void Directory::attach(ClientSession& session) {
  session.setDirectory(this);
  session.dispatcher().on(cmdUserState, [this](auto p) {
    const auto s = decode<TStateInfo>(p);
    if (sink_)
      sink_->onUserState(s);
    else if (applyState(s))
      emit accountChanged(s.UserID);
  });
  session.dispatcher().on(cmdUserRenamed, [this](auto p) {
    const auto r = decode<TUserRenamed>(p);
    if (sink_)
      sink_->onUserRenamed(r);
    else if (applyRename(r))
      emit accountChanged(r.UserID);
  });
}

void Directory::addDept(const TDeptInfo& d) {
  depts_.push_back(d);
  depts_.back().NodeRef = 0;
}

void Directory::addAccount(const TEmployeeInfo& e, const std::string& loginName) {
  accounts_.push_back(e);
  accounts_.back().TreeNodeRef = 0;
  accounts_.back().ChatSessionRef = 0;
  // An index rather than a pointer, because a later push_back may move the records.
  if (accounts_.back().UserCode == loginName) mine_ = accounts_.size() - 1;
}

TEmployeeInfo* Directory::FindAccount(std::int32_t userId) {
  for (auto& a : accounts_)
    if (a.UserID == userId) return &a;
  return nullptr;
}

const TEmployeeInfo* Directory::FindAccount(std::int32_t userId) const {
  return const_cast<Directory*>(this)->FindAccount(userId);
}

TEmployeeInfo* Directory::MyAccount() { return mine_ ? &accounts_[*mine_] : nullptr; }
const TEmployeeInfo* Directory::MyAccount() const { return mine_ ? &accounts_[*mine_] : nullptr; }

bool Directory::applyState(const TStateInfo& s) {
  TEmployeeInfo* a = FindAccount(s.UserID);
  if (!a) return false;
  a->StateText = s.StateText;
  a->HasAudioDevice = s.HasAudioDevice;
  a->HasVideoDevice = s.HasVideoDevice;
  return true;
}

bool Directory::applyRename(const TUserRenamed& r) {
  TEmployeeInfo* a = FindAccount(r.UserID);
  if (!a) return false;
  a->UserName = fitGbk(r.UserName, 40);
  return true;
}

// The signal comes last, so its receivers already find empty lists and no own account.
void Directory::clear() {
  depts_.clear();
  accounts_.clear();
  mine_.reset();
  emit cleared();
}

std::set<std::int32_t> Directory::CollectDeptSubtree(std::int32_t deptId) const {
  // Breadth-first over a parent -> children index: every department is looked at once, and a
  // department already in the set is never queued again, so PID cycles end.
  std::unordered_map<std::int32_t, std::vector<std::int32_t>> children;
  for (const TDeptInfo& d : depts_) children[d.PID].push_back(d.DeptID);
  std::set<std::int32_t> out{deptId};
  std::vector<std::int32_t> queue{deptId};
  // Walks by index because the body appends to the queue, which would invalidate iterators. With 2
  // under 1 and 3 under 2, starting at 1 gives {1, 2, 3}.
  for (std::size_t i = 0; i < queue.size(); ++i) {
    auto it = children.find(queue[i]);
    if (it == children.end()) continue;
    for (std::int32_t c : it->second)
      if (out.insert(c).second) queue.push_back(c);
  }
  return out;
}

}  // namespace mirelo::client
