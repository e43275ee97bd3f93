/*
 * Holds the live presence of the accounts in one directory snapshot and moves them between
 * offline, held on this node and held by another. build() starts with everyone offline,
 * carryOver() then brings in the sessions of the table being replaced, and lookups go through byId
 * into accounts. For an online account either conn points to its connection here or heldBy names
 * the other node, not both. The account methods that change presence take no lock: the caller
 * holds m and announces the returned Presence after releasing it.
 */
#include "server/sessions/online_table.h"

#include "protocol/framing.h"
#include "server/sessions/hub.h"

namespace mirelo::server {

// The text alone decides: an account can count as online while conn has expired, so senders have
// to check both.
bool OnlineAccount::offline() const { return stateText == kOfflineText; }

void OnlineAccount::show(const std::string& state, const std::string& local, std::int32_t localPortNo,
                         const std::string& machine, bool hasAudio, bool hasVideo) {
  stateText = state;
  localIP = local;
  localPort = localPortNo;
  machineId = machine;
  audio = hasAudio;
  video = hasVideo;
}

OnlineAccount::Presence OnlineAccount::attachLocal(std::weak_ptr<Connection> c, std::string seenIP, std::int32_t seenPort,
                                                   const TLoginInfo& login, std::uint32_t now) {
  conn = std::move(c);
  heldBy.clear();
  peerIP = std::move(seenIP);
  peerPort = seenPort;
  show(login.StateText, login.LocalIP, login.LocalPort, login.MachineId, login.HasAudioDevice, login.HasVideoDevice);
  lastActive = now;
  beatCount = 0;
  busy = true;
  busySince = now;
  return shown();
}

// Local address, machine and devices are not passed in because writeOff() kept them. The text
// becomes kOnlineText even if the account showed another one before.
OnlineAccount::Presence OnlineAccount::reattachLocal(std::weak_ptr<Connection> c, std::string seenIP, std::int32_t seenPort) {
  stateText = kOnlineText;
  peerIP = std::move(seenIP);
  peerPort = seenPort;
  conn = std::move(c);
  return shown();
}

void OnlineAccount::loginDone(std::uint32_t now) {
  busy = false;
  busySince = 0;
  lastActive = now;
}

void OnlineAccount::changeState(const TStateInfo& s) {
  stateText = s.StateText;
  audio = s.HasAudioDevice;
  video = s.HasVideoDevice;
}

OnlineAccount::Presence OnlineAccount::attachRemote(const std::string& node, const ClusterPresence& p, std::uint32_t now) {
  heldBy = node;
  conn.reset();
  userName = p.userName;
  peerIP = p.peerIP;
  peerPort = p.peerPort;
  show(p.stateText, p.localIP, p.localPort, p.machineId, p.audio, p.video);
  busy = false;
  busySince = 0;
  lastActive = now;
  return shown();
}

void OnlineAccount::leave() {
  stateText = kOfflineText;
  peerIP.clear();
  peerPort = 0;
  localIP.clear();
  localPort = 0;
  conn.reset();
  heldBy.clear();
}

OnlineAccount::Presence OnlineAccount::logOut() {
  leave();
  audio = video = false;
  return shown();
}

OnlineAccount::Presence OnlineAccount::takenOver(const std::string& node, std::uint32_t now) {
  leave();
  // An empty node leaves heldBy empty and starts the busy period at now; a named node becomes the
  // holder and busy keeps its value.
  if (node.empty()) {
    busy = true;
    busySince = now;
    lastActive = now;
  } else {
    heldBy = node;
  }
  return shown();
}

OnlineAccount::Presence OnlineAccount::writeOff() {
  stateText = kOfflineText;
  peerIP.clear();
  peerPort = 0;
  conn.reset();
  busy = false;
  busySince = 0;
  return {kOfflineText, false, false};  // its devices are kept, but not shown while it is offline
}

SharedBytes OnlineAccount::directoryItem(std::int32_t index, std::int32_t count) const {
  std::lock_guard lock(m);
  // The values that can change while the table lives form the key of the cached message. Asking
  // twice for index 2 of 8 shares one buffer; a new state text or a count of 9 builds another, and
  // whoever still sends the old one keeps it alive.
  Shown now{userName, stateText, localIP, peerIP, machineId, localPort, peerPort, audio, video, index, count};
  if (item_ && itemShows_ == now) return item_;
  TEmployeeListItem msg;
  msg.Index = index;
  msg.Count = count;
  msg.Employee = publicRecordLocked();
  item_ = std::make_shared<const std::vector<std::uint8_t>>(buildMessage(cmdUserItem, msg));
  itemShows_ = std::move(now);
  return item_;
}

// The caller holds m. Password is not filled in, so storedPassword stays out of the directory.
TEmployeeInfo OnlineAccount::publicRecordLocked() const {
  TEmployeeInfo e;
  e.UserID = info->userId;
  e.DeptID = info->deptId;
  e.ListIndex = listIndex;
  e.UserCode = info->userCode;
  e.UserName = userName;
  e.Gender = "M";
  e.StateText = stateText;
  e.JobLevel = info->jobLevel;
  e.LevelID = info->levelId;
  e.SendID = info->sendId;
  e.BoardID = info->boardId;
  e.LocalIP = localIP;
  e.LocalPort = localPort;
  e.PeerIP = peerIP;
  e.PeerPort = peerPort;
  e.MachineId = machineId;
  e.HasAudioDevice = audio;
  e.HasVideoDevice = video;
  e.ThePosition = info->position;
  return e;
}

std::shared_ptr<OnlineTable> OnlineTable::build(std::shared_ptr<const OrgSnapshot> org) {
  auto t = std::make_shared<OnlineTable>();
  t->org = org;
  t->accounts.reserve(org->accounts.size());
  for (std::size_t i = 0; i < org->accounts.size(); ++i) {
    auto a = std::make_shared<OnlineAccount>();
    a->org = org;
    // info points into the snapshot, which a->org keeps alive as long as the account.
    a->info = &org->accounts[i];
    a->listIndex = static_cast<std::int32_t>(i);
    a->userName = a->info->userName;
    a->storedPassword = a->info->storedPassword;
    a->stateText = kOfflineText;
    // i is the position in the snapshot, in accounts and in listIndex alike, so accounts must be
    // appended in this order.
    t->byId.emplace(a->info->userId, i);
    t->byCode[a->info->userCode].push_back(i);
    t->accounts.push_back(std::move(a));
  }
  return t;
}

// Only the old account is locked while its session is copied, so this has to run before other
// threads can reach the new table. Name and password stay those of the new snapshot.
std::vector<std::pair<std::string, std::int32_t>> OnlineTable::carryOver(const OnlineTable& old) {
  std::vector<std::pair<std::string, std::int32_t>> vanished;
  for (auto& o : old.accounts) {
    std::lock_guard ol(o->m);
    auto it = byId.find(o->id());
    if (it == byId.end()) {
      // The node that holds it tells it (once), not every node of the cluster.
      if (!o->offline() && o->peerPort != 0 && o->heldBy.empty()) vanished.emplace_back(o->peerIP, o->peerPort);
      continue;
    }
    OnlineAccount& n = *accounts[it->second];
    n.localIP = o->localIP;
    n.localPort = o->localPort;
    n.stateText = o->stateText;
    n.peerIP = o->peerIP;
    n.peerPort = o->peerPort;
    n.audio = o->audio;
    n.video = o->video;
    n.beatCount = o->beatCount;
    n.conn = o->conn;
    n.heldBy = o->heldBy;
    n.machineId = o->machineId;
    n.lastActive = 0;
  }
  return vanished;
}

std::shared_ptr<OnlineAccount> OnlineTable::byUserId(std::int32_t userId) const {
  auto it = byId.find(userId);
  return it == byId.end() ? nullptr : accounts[it->second];
}

}  // namespace mirelo::server
