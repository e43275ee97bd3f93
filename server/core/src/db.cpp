/*
 * Lends out pooled SOCI sessions and holds the helpers that build, bind and number SQL statements
 * across database kinds. Database::get hands a session out in a Lease, whose destructor returns it
 * through giveBack; the mutex guards the idle list, the generation counter and the handler, but is
 * not held while connecting or running the handler. Query stores values first and binds them later
 * by pointer, so it must outlive the statement's execution. insertWithNextKey allocates keys one
 * at a time per table within the process and retries when an outside writer got there first.
 */
#include "server/core/db.h"

#include <array>

namespace mirelo::server {

std::unique_ptr<soci::session> openSession(const DbTarget& target) {
  try {
    return std::make_unique<soci::session>(target.backend, target.connect);
  } catch (const std::exception& e) {
    // Access files are read by an ODBC driver that this platform does not bring along: say so.
    if (target.kind == DbKind::Access)
      throw std::runtime_error("Access 数据库需要已安装的 Access ODBC 驱动（" + target.describe +
                               "）: " + e.what());
    throw;
  }
}

// dialect_ reads target_.kind, not the moved-from parameter, so target_ has to be declared before
// dialect_ in the class.
Database::Database(DbTarget target, std::size_t maxIdle)
    : target_(std::move(target)), dialect_(dialectFor(target_.kind)), maxIdle_(maxIdle) {}

Database::~Database() = default;

Database::Lease::Lease(Lease&& o) noexcept
    : owner_(o.owner_), session_(std::move(o.session_)), generation_(o.generation_),
      failed_(o.failed_) {
  // With owner_ cleared, the moved-from lease returns nothing when it is destroyed.
  o.owner_ = nullptr;
}

Database::Lease::~Lease() {
  if (owner_ && session_) owner_->giveBack(std::move(session_), failed_, generation_);
}

// Reuses the most recently returned session, or opens a new one. The number on loan is not
// limited; maxIdle_ only caps how many are kept afterwards.
Database::Lease Database::get() {
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    // Read before connecting: if dropIdle runs while the session is being opened, the lease
    // carries the old number and giveBack will not pool it.
    generation = generation_;
    if (!idle_.empty()) {
      auto s = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(s), generation);
    }
  }
  try {
    return Lease(this, openSession(target_), generation);
  } catch (const std::exception& e) {
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(mutex_);
      // Copied so that it can run unlocked; a handler that calls dropIdle, for instance, would
      // otherwise block on this mutex.
      handler = onUnavailable_;
    }
    if (handler) {
      // A throwing handler must not replace the DbUnavailable that the caller expects.
      try { handler(e.what()); } catch (...) {}
    }
    throw DbUnavailable(e.what());
  }
}

void Database::giveBack(std::unique_ptr<soci::session> s, bool failed, std::uint64_t generation) {
  if (failed) return;  // closed here, outside the lock
  std::lock_guard lock(mutex_);
  // A stale or surplus session is closed when the parameter s is destroyed, which happens after
  // the lock is released.
  if (generation == generation_ && idle_.size() < maxIdle_) idle_.push_back(std::move(s));
}

void Database::dropIdle() {
  // Declared outside the locked scope so that the sessions close after unlocking. Those on loan
  // are untouched, but the raised generation keeps them from being pooled again.
  std::vector<std::unique_ptr<soci::session>> old;
  {
    std::lock_guard lock(mutex_);
    old.swap(idle_);
    ++generation_;
  }
}

void Database::setUnavailableHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(mutex_);
  onUnavailable_ = std::move(handler);
}

// The column name is pasted into the SQL, so it must come from code, not input. The alias keeps
// the name: DeptName on SQL Server over ODBC gives CAST(DeptName AS NVARCHAR(4000)) AS DeptName.
std::string textColumn(soci::session& s, DbKind kind, std::string_view column) {
  std::string c(column);
  if (s.get_backend_name() != "odbc") return c;
  switch (kind) {
    case DbKind::PostgreSQL: return "CAST(" + c + " AS VARCHAR(4000)) AS " + c;
    case DbKind::SqlServer: return "CAST(" + c + " AS NVARCHAR(4000)) AS " + c;
    case DbKind::MySql: return "CAST(" + c + " AS CHAR(4000)) AS " + c;
    case DbKind::Oracle: return "CAST(" + c + " AS NVARCHAR2(2000)) AS " + c;
    case DbKind::Access:
    case DbKind::SQLite: return c;
  }
  return c;
}

std::tm toDbTime(TDateTime t) {
  CivilTime c = decodeDateTime(t);
  // std::tm has no milliseconds. Adding half a second and decoding again carries through every
  // field: 23:59:59.700 becomes 00:00:00 of the next day.
  if (c.millisecond >= 500) c = decodeDateTime(t + 0.5 / 86400.0);  // to the nearest second
  return toTm(c);
}

TDateTime fromDbTime(const std::tm& tm) { return encodeDateTime(fromTm(tm)); }

Query& Query::integer(int v) {
  ints_.push_back(v);
  // The closure keeps this address, so ints_, texts_ and dates_ must be containers whose push_back
  // leaves existing elements in place, as std::deque does.
  int* p = &ints_.back();
  placeholder();
  binds_.push_back([p](soci::statement& st) { st.exchange(soci::use(*p)); });
  return *this;
}

Query& Query::text(std::string v) {
  texts_.push_back(std::move(v));
  std::string* p = &texts_.back();
  placeholder();
  binds_.push_back([p](soci::statement& st) { st.exchange(soci::use(*p)); });
  return *this;
}

Query& Query::date(const std::tm& v) {
  dates_.push_back(v);
  std::tm* p = &dates_.back();
  placeholder();
  binds_.push_back([p](soci::statement& st) { st.exchange(soci::use(*p)); });
  return *this;
}

// Values are bound by position, so they must be added in the order of their placeholders.
void Query::bindTo(soci::statement& st) {
  for (auto& b : binds_) b(st);
}

namespace {

struct KeyInfo {
  const char* table;
  const char* key;
};

KeyInfo keyInfo(KeyedTable t) {
  switch (t) {
    case KeyedTable::Dept: return {"TDept", "DeptID"};
    case KeyedTable::User: return {"TUser", "UserID"};
    case KeyedTable::Job: return {"TJob", "JOBID"};
    case KeyedTable::Level: return {"TLevel", "LevelID"};
    case KeyedTable::Board: return {"TBoard", "ID"};
    case KeyedTable::Work: return {"TWork", "WorkID"};
    case KeyedTable::Url: return {"TUrl", "ID"};
    case KeyedTable::Send: return {"TSend", "SendID"};
  }
  throw std::logic_error("unknown table");
}

// Indexed by the enum's number; a ninth table needs a larger array, or at() throws.
std::mutex& tableMutex(KeyedTable t) {
  static std::array<std::mutex, 8> mutexes;
  return mutexes.at(static_cast<std::size_t>(t));
}

bool keyTaken(soci::session& s, const KeyInfo& k, int key) {
  int n = 0;
  s << "SELECT COUNT(*) FROM " << k.table << " WHERE " << k.key << "=:k", soci::use(key),
      soci::into(n);
  return n > 0;
}

}  // namespace

// MAX over an empty table is NULL, which the indicator catches, so the first key is 1; after 41
// comes 42. Nothing is reserved, so two callers can get the same number.
int nextKey(soci::session& s, KeyedTable table) {
  KeyInfo k = keyInfo(table);
  int maxKey = 0;
  soci::indicator ind = soci::i_ok;
  s << "SELECT MAX(" << k.key << ") FROM " << k.table, soci::into(maxKey, ind);
  return ind == soci::i_ok ? maxKey + 1 : 1;
}

// insert may run up to 21 times with different keys, so it must be repeatable. It must not call
// this function for the same table, because the mutex is not recursive.
int insertWithNextKey(soci::session& s, KeyedTable table,
                      const std::function<void(soci::session&, int key)>& insert) {
  KeyInfo k = keyInfo(table);
  std::lock_guard lock(tableMutex(table));
  for (int attempt = 0;; ++attempt) {
    int key = nextKey(s, table);
    try {
      insert(s, key);
      return key;
    } catch (const std::exception&) {
      // Another writer took the key between our MAX and our insert: try the next one. Any
      // other failure is the caller's.
      bool taken = false;
      // If this check fails as well, taken stays false and the original insert error is rethrown.
      try { taken = keyTaken(s, k, key); } catch (...) {}
      if (!taken || attempt >= 20) throw;
    }
  }
}

}  // namespace mirelo::server
