/*
 * Keeps departments and accounts in arrival order and applies later presence and name changes to
 * the stored accounts by searching for the UserID. The own account is remembered as an index,
 * which stays right when the vector moves its elements.
 */
#include "client/core/directory.h"

#include "protocol/text.h"

namespace mirelo::client {

void Directory::addDept(TDeptInfo d) {
  d.NodeRef = 0;
  depts_.push_back(std::move(d));
}

std::size_t Directory::addAccount(TEmployeeInfo e, const std::string& loginName) {
  e.TreeNodeRef = 0;
  e.ChatSessionRef = 0;
  accounts_.push_back(std::move(e));
  const std::size_t i = accounts_.size() - 1;
  // If several accounts carry the login name, the last one added becomes the own account.
  if (accounts_[i].UserCode == loginName) mine_ = i;
  return i;
}

TEmployeeInfo* Directory::FindAccount(std::int32_t userId) {
  // The returned pointer holds only until an account is added or the directory is cleared.
  for (auto& a : accounts_)
    if (a.UserID == userId) return &a;
  return nullptr;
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

void Directory::clear() {
  depts_.clear();
  accounts_.clear();
  mine_.reset();
}

}  // namespace mirelo::client
