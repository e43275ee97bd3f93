#include <algorithm>

#include "protocol/framing.h"
#include "protocol/text.h"
#include "server/sessions/connection.h"
#include "server/sessions/hub.h"
#include "server/sessions/online_table.h"

namespace mirelo::server {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Ms = std::chrono::milliseconds;

namespace {

template <class R>
SharedBytes message(std::uint8_t code, const R& r) {
  return std::make_shared<const Bytes>(buildMessage(code, r));
}

std::string trimSpaces(const std::string& s) {
  auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

}  // namespace

TLoginResult SessionHub::loginResultTemplate() const {
  TLoginResult r;
  r.AlwaysOne = 1;
  r.FtpOnServerHost = settings_.serverFtp;
  r.FtpEnabled = settings_.clientFtp;
  r.UrlName = settings_.urlName;
  r.FtpUser = settings_.ftpUser;
  r.FtpPassword = settings_.ftpPassword;
  r.FtpPort = settings_.ftpPort;
  r.FtpHost = settings_.ftpHost;
  r.FtpPath = settings_.ftpPath;
  return r;
}

// Password checks are slow on purpose: they run on a pool of their own with a bounded queue, and
// this connection reads nothing more until the answer is out. An old client version is answered
// only after its password was checked too: the update answer carries the FTP account.
bool SessionHub::handleLogin(const std::shared_ptr<Connection>& c, const TLoginInfo& info) {
  if (loginsWaiting_.fetch_add(1) >= settings_.loginQueue) {
    loginsWaiting_.fetch_sub(1);
    TLoginResult r;
    r.Success = false;
    r.Message = kBusyText;
    c->send(message(cmdLoginResult, r), Ms(0));
    c->closeAfterFlush();
    failed(cmdLogin, info.UserCode, "too many logins waiting for their password check");
    return true;
  }
  // Counted until the answer's step has run or been dropped (a pool that shuts down drops it).
  struct Pending {
    std::atomic<std::size_t>& n;
    explicit Pending(std::atomic<std::size_t>& count) : n(count) { ++n; }
    ~Pending() { --n; }
  };
  auto pending = std::make_shared<Pending>(live_.pendingLogins);
  asio::post(loginWorkers_.context(), [this, c, info, pending]() mutable {
    loginsWaiting_.fetch_sub(1);
    std::shared_ptr<OnlineAccount> match;
    try {
      match = checkLogin(info);
    } catch (const std::exception& e) {
      failed(cmdLogin, info.UserCode, e.what());
    }
    auto ex = c->executor();
    asio::post(ex, [this, c = std::move(c), info = std::move(info), match = std::move(match),
                    pending = std::move(pending)]() mutable {
      bool resumeNow = true;
      try {
        if (info.Version != ProtocolVersion && match && !c->closed()) {
          TLoginResult r = loginResultTemplate();
          r.Success = false;
          r.Message = kOldVersionText;
          r.UrlName = settings_.updateFile;
          c->send(message(cmdLoginResult, r), Ms(0));  // the client closes; the time limit applies
        } else {
          resumeNow = finishLogin(c, info, info.Version == ProtocolVersion ? std::move(match) : nullptr);
        }
      } catch (const std::exception& e) {
        failed(cmdLogin, info.UserCode, e.what());
      }
      if (resumeNow) c->resume();
    });
  });
  return false;
}

std::shared_ptr<OnlineAccount> SessionHub::checkLogin(const TLoginInfo& info) {
  // Candidates in table order; the first whose password checks out wins.
  std::vector<std::pair<std::shared_ptr<OnlineAccount>, std::string>> candidates;
  {
    auto t = table();
    auto it = t->byCode.find(info.UserCode);
    if (it != t->byCode.end())
      for (std::size_t i : it->second) {
        auto& a = t->accounts[i];
        std::lock_guard lock(a->m);
        candidates.emplace_back(a, a->storedPassword);
      }
  }
  // An unknown name costs what a known one does.
  if (candidates.empty()) store_->verifyNobody(info.Password);
  for (auto& [a, stored] : candidates) {
    std::string replacement;
    if (!store_->verifyPassword(a->id(), stored, info.Password, &replacement)) continue;
    if (!replacement.empty()) {
      std::lock_guard lock(a->m);
      if (a->storedPassword == stored) a->storedPassword = replacement;
    }
    return a;
  }
  return nullptr;
}

bool SessionHub::finishLogin(const std::shared_ptr<Connection>& c, const TLoginInfo& info, std::shared_ptr<OnlineAccount> match) {
  if (c->closed()) return true;
  // The directory may have been reloaded while the password was checked: the session goes to
  // the account's entry in the table of now.
  if (match) match = accountById(match->id());
  if (!match) {
    TLoginResult r;
    r.Success = false;
    r.Message = kBadLoginText;
    c->send(message(cmdLoginResult, r), Ms(0));
    c->closeAfterFlush();
    return true;
  }
  const std::int32_t id = match->id();
  const std::uint32_t now = tick();

  // Logged in before on this connection as somebody else: that account goes offline.
  if (c->userId != 0 && c->userId != id) {
    if (auto prev = accountOf(*c)) logOut(*prev);
  }

  // The same account on another live connection from another address: that one is told and
  // written off (its connection stays open, but it no longer speaks for the account).
  std::shared_ptr<Connection> old;
  {
    std::lock_guard lock(match->m);
    old = match->conn.lock();
  }
  if (old && old != c && !old->closed() && (old->peerIP != c->peerIP || old->peerPort != c->peerPort)) {
    tellKicked(*old);
    OnlineAccount::Presence gone;
    {
      std::lock_guard lock(match->m);
      gone = match->takenOver({}, now);
    }
    broadcastState(id, gone.stateText, gone.audio, gone.video, gap(10));
  }

  OnlineAccount::Presence shown;
  {
    std::lock_guard lock(match->m);
    shown = match->attachLocal(c, fitGbk(c->peerIP, 15), c->peerPort, info, now);
  }
  c->userId = id;
  c->kicked = false;
  c->loggedIn();

  TLoginResult ok = loginResultTemplate();
  ok.Success = true;
  c->send(message(cmdLoginResult, ok), gap(30));
  queueDirectory(c, table());
  broadcastState(id, shown.stateText, shown.audio, shown.video, gap(20));
  clusterLoggedIn(*match);
  // The guard lasts until the whole login sequence has gone out.
  auto releaseGuard = [c, match] {
    c->after([match] {
      std::lock_guard lock(match->m);
      match->loginDone(tick());
    });
  };
  if (!services_) {
    releaseGuard();
    return true;
  }
  runService(c, cmdLogin, [this, who = requesterOf(*match), releaseGuard](SessionOutput& out) {
    try {
      services_->afterLogin(who, out);
    } catch (const std::exception& e) {
      out.failed(e.what());
    }
    releaseGuard();
  });
  return false;
}

void SessionHub::tellKicked(Connection& old) {
  TLoginResult r;
  r.Success = false;
  r.Message = kKickedText;
  old.send(message(cmdLoginResult, r), gap(30));
  old.kicked = true;
}

void SessionHub::queueDirectory(const std::shared_ptr<Connection>& c, const std::shared_ptr<const OnlineTable>& t) {
  std::size_t i = 0;
  c->sendGenerated(
      [t, i]() mutable -> SharedBytes {
        const std::size_t nd = t->org->depts.size(), na = t->accounts.size();
        if (i < nd) {
          const Department& d = t->org->depts[i];
          TDeptListItem item;
          item.Index = static_cast<std::int32_t>(i + 1);
          item.Count = static_cast<std::int32_t>(nd);
          item.Dept.DeptID = d.id;
          item.Dept.PID = d.parentId;
          item.Dept.DeptName = d.name;
          item.Dept.OrderNumber = d.order;
          ++i;
          return message(cmdDeptItem, item);
        }
        if (i < nd + na) {
          std::size_t k = i - nd;
          ++i;
          return t->accounts[k]->directoryItem(static_cast<std::int32_t>(k + 1), static_cast<std::int32_t>(na));
        }
        return nullptr;
      },
      gap(30));
}

bool SessionHub::handleChangeNamePassword(const std::shared_ptr<Connection>& c, const TNamePassword& np) {
  auto a = accountOf(*c);
  // Only one's own name and password.
  if (!a || np.UserID != a->id()) return true;
  std::optional<std::string> password;
  if (!trimSpaces(np.Password).empty()) password = np.Password;
  asio::post(workers_, [this, c, a, name = np.UserName, password]() mutable {
    std::optional<std::string> stored;
    bool ok = true;
    try {
      stored = store_->changeNamePassword(a->id(), name, password);
    } catch (const std::exception& e) {
      ok = false;  // no answer
      failed(cmdChangeNamePassword, a->info->userCode, e.what());
    }
    auto ex = c->executor();
    asio::post(ex, [this, c = std::move(c), a = std::move(a), name = std::move(name), stored = std::move(stored), ok]() mutable {
      if (ok) {
        {
          std::lock_guard lock(a->m);
          a->userName = name;
          if (stored) a->storedPassword = *stored;
        }
        TUserRenamed r;
        r.UserID = a->id();
        r.UserName = name;
        broadcast(message(cmdUserRenamed, r), gap(10));
        if (cluster_) cluster_->renamed(a->id(), name, stored.has_value());
      }
      c->resume();
    });
  });
  return false;
}
}  // namespace mirelo::server
