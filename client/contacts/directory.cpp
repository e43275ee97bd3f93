#include "client/contacts/directory.h"

#include "client/core/client_session.h"
#include "protocol/codes.h"
#include "protocol/text.h"

namespace mirelo::client {

void Directory::attach(ClientSession& session) {
  session.setDirectory(this);
  session.dispatcher().on(cmdUserState, [this](auto p) {
    const auto s = decode<TStateInfo>(p);
    if (applyState(s)) emit accountChanged(s.UserID);
  });
  session.dispatcher().on(cmdUserRenamed, [this](auto p) {
    const auto r = decode<TUserRenamed>(p);
    if (applyRename(r)) emit accountChanged(r.UserID);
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

void Directory::clear() {
  depts_.clear();
  accounts_.clear();
  mine_.reset();
}

}  // namespace mirelo::client
