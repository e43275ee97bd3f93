/*
 * Loads departments and accounts into a DirectorySnapshot and publishes it to readers through a
 * shared pointer. loadDirectory builds a snapshot in which everyone is offline; Directory::replace
 * then copies live connection state over from the current snapshot, swaps the new one in and
 * returns the online users whose accounts are gone. Published snapshots are const, and a reader
 * holding one keeps it alive after a swap, so the mutex is needed only to fetch or exchange the
 * pointer.
 */
#include "server/core/directory.h"

#include <map>
#include <unordered_map>

#include "protocol/text.h"
#include "server/core/db.h"

namespace mirelo::server {

// Searching from the back makes the last of several entries with the same UserID win, matching the
// index in replace. The pointer leads into this snapshot, so the caller must keep the snapshot
// alive while using it.
const TEmployeeInfo* DirectorySnapshot::findUser(std::int32_t userId) const {
  for (auto it = accounts.rbegin(); it != accounts.rend(); ++it)
    if (it->UserID == userId) return &*it;
  return nullptr;
}

// The limit of 30 covers the joined text, slash included. With both names missing the result is
// just "/".
std::string makeJobLevel(const std::string& jobName, const std::string& levelName) {
  return fitGbk(jobName + "/" + levelName, 30);
}

DirectorySnapshot loadDirectory(soci::session& s, DbKind kind) {
  DirectorySnapshot d;
  auto text = [&](const char* column) { return textColumn(s, kind, column); };
  {
    int id = 0, pid = 0, order = 0;
    std::string name;
    soci::indicator iPid, iName, iOrder;
    // Only rows with IsDel equal to '0' are loaded; a NULL there also leaves the department out.
    soci::statement st = (s.prepare << "SELECT DeptID,PID," << text("DeptName")
                                    << ",OrderNumber FROM TDept WHERE IsDel='0' "
                                       "ORDER BY OrderNumber ASC",
                          soci::into(id), soci::into(pid, iPid), soci::into(name, iName),
                          soci::into(order, iOrder));
    st.execute();
    while (st.fetch()) {
      TDeptInfo di;
      di.DeptID = id;
      // The same variables are reused for each row and a NULL need not overwrite them, so the
      // indicator decides; otherwise a value from the previous row could leak in. DeptID has no
      // indicator, and SOCI throws if it is NULL.
      di.PID = iPid == soci::i_ok ? pid : 0;
      di.DeptName = iName == soci::i_ok ? fitGbk(name, 60) : std::string();
      di.OrderNumber = iOrder == soci::i_ok ? order : 0;
      di.NodeRef = 0;
      d.depts.push_back(std::move(di));
    }
  }
  auto readNames = [&s](const std::string& sql) {
    std::map<int, std::string> names;
    int id = 0;
    std::string name;
    soci::indicator iName;
    soci::statement st = (s.prepare << sql, soci::into(id), soci::into(name, iName));
    st.execute();
    while (st.fetch()) names[id] = iName == soci::i_ok ? name : std::string();
    return names;
  };
  // Job and level names are read in full first, so the user query needs no joins and a user with
  // an unknown job or level is still loaded, with that name empty.
  auto jobs = readNames("SELECT JOBID," + text("JOBName") + " FROM TJob");
  auto levels = readNames("SELECT LevelID," + text("LevelName") + " FROM TLevel");
  {
    int userId = 0, deptId = 0, pos = 0, sendId = 0, boardId = 0, jobId = 0, levelId = 0;
    std::string userName, userCode, psw;
    soci::indicator iName, iCode, iPsw, iDept, iPos, iSend, iBoard, iJob, iLevel;
    // UserID breaks ties in ThePosition, which keeps the order, and so ListIndex, the same between
    // loads of unchanged data.
    soci::statement st =
        (s.prepare << "SELECT UserID," << text("UserName") << "," << text("UserCode") << ","
                   << text("Psw")
                   << ",DeptID,ThePosition,SendID,BoardID,JobID,LevelID FROM TUser "
                      "WHERE Flag='0' ORDER BY ThePosition ASC,UserID",
         soci::into(userId), soci::into(userName, iName), soci::into(userCode, iCode),
         soci::into(psw, iPsw), soci::into(deptId, iDept), soci::into(pos, iPos),
         soci::into(sendId, iSend), soci::into(boardId, iBoard), soci::into(jobId, iJob),
         soci::into(levelId, iLevel));
    st.execute();
    auto val = [](int v, soci::indicator i) { return i == soci::i_ok ? v : 0; };
    auto orEmpty = [](const std::string& v, soci::indicator i) {
      return i == soci::i_ok ? v : std::string();
    };
    while (st.fetch()) {
      TEmployeeInfo e;
      e.UserID = userId;
      e.DeptID = val(deptId, iDept);
      // Taken before the push_back below, so it equals the entry's own position in accounts,
      // starting at 0.
      e.ListIndex = static_cast<std::int32_t>(d.accounts.size());
      e.UserName = fitGbk(orEmpty(userName, iName), 40);
      e.ThePosition = val(pos, iPos);
      e.UserCode = fitGbk(orEmpty(userCode, iCode), 20);
      e.Password.clear();
      int job = val(jobId, iJob), level = val(levelId, iLevel);
      auto j = jobs.find(job);
      auto l = levels.find(level);
      e.JobLevel = makeJobLevel(j != jobs.end() ? j->second : std::string(),
                                l != levels.end() ? l->second : std::string());
      e.SendID = val(sendId, iSend);
      e.BoardID = val(boardId, iBoard);
      e.LevelID = level;
      e.Gender = "M";
      e.StateText = kOfflineText;
      d.accounts.push_back(std::move(e));
      // Pushed once per account, so storedPasswords[i] belongs to accounts[i]; the two vectors
      // must stay in step. The entry's own Password is left empty, which keeps the stored value
      // out of copies of the entry.
      d.storedPasswords.push_back(orEmpty(psw, iPsw));
    }
  }
  return d;
}

std::shared_ptr<const DirectorySnapshot> Directory::snapshot() const {
  std::lock_guard lock(mutex_);
  return current_;
}

// Both conditions must hold: a changed state text without a peer port still counts as offline.
bool isOnline(const TEmployeeInfo& e) { return e.StateText != kOfflineText && e.PeerPort != 0; }

std::vector<TEmployeeInfo> Directory::replace(DirectorySnapshot fresh) {
  // Held across merge and swap, so that no other replace or clear can exchange current_ in
  // between.
  std::lock_guard lock(mutex_);
  std::unordered_map<std::int32_t, std::size_t> index;  // last entry per UserID wins
  for (std::size_t i = 0; i < fresh.accounts.size(); ++i) index[fresh.accounts[i].UserID] = i;
  std::vector<TEmployeeInfo> gone;
  for (auto it = current_->accounts.rbegin(); it != current_->accounts.rend(); ++it) {
    const TEmployeeInfo& old = *it;
    auto found = index.find(old.UserID);
    if (found != index.end()) {
      // Only connection state is carried over. Name, department, job and the rest stay as just
      // loaded, so a renamed user keeps the connection and gets the new name.
      TEmployeeInfo& e = fresh.accounts[found->second];
      e.LocalIP = old.LocalIP;
      e.LocalPort = old.LocalPort;
      e.StateText = old.StateText;
      e.PeerIP = old.PeerIP;
      e.PeerPort = old.PeerPort;
      e.HasAudioDevice = old.HasAudioDevice;
      e.HasVideoDevice = old.HasVideoDevice;
      e.BeatCount = old.BeatCount;
      e.Connection = old.Connection;
      e.LastActive = 0;
    } else if (isOnline(old)) {
      // Stored as a copy, because the assignment below may free the old snapshot. Users who were
      // already offline disappear without being reported.
      gone.push_back(old);
    }
  }
  current_ = std::make_shared<const DirectorySnapshot>(std::move(fresh));
  return gone;
}

// Publishes an empty snapshot instead of a null pointer, because replace dereferences current_
// unchecked. The connection state is lost: the next replace has nothing to carry over and returns
// nobody.
void Directory::clear() {
  std::lock_guard lock(mutex_);
  current_ = std::make_shared<const DirectorySnapshot>();
}

// The result is the byte 3 followed by the encoded login result, so it is one byte longer than
// encode(r). Success must be false for the message to arrive as a refusal.
std::vector<std::uint8_t> accountDeletedDatagram() {
  TLoginResult r;
  r.Success = false;
  r.Message = kAccountDeletedText;
  std::vector<std::uint8_t> out;
  out.push_back(3);
  auto body = encode(r);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace mirelo::server
