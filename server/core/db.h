// The server's one way to the database: sessions over SOCI, a small pool of open sessions, and the
// allocation of MAX+1 identifiers. Every value goes into statements as a bound parameter.
//
// Pooling: a request borrows an open session and gives it back when done, which behaves like
// opening a fresh connection per request but saves the connect time (several milliseconds on a
// networked database). A session that failed during use is not given back; the pool is emptied
// when the server stops, so a restarted database is reached with new sessions.
#pragma once

#include <condition_variable>
#include <ctime>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/datetime.h"
#include "server/core/config.h"
#include "server/core/soci.h"

namespace mirelo::server {

using mirelo::TDateTime;

// Opening a session failed: the database cannot be reached.
class DbUnavailable : public std::runtime_error {
 public:
  DbUnavailable(const std::string& detail)
      : std::runtime_error("Can't Connect to DataBase Server"), detail_(detail) {}
  const std::string& detail() const { return detail_; }

 private:
  std::string detail_;
};

// Opens one session on `target`. Throws soci::soci_error (with the driver's text) on failure.
std::unique_ptr<soci::session> openSession(const DbTarget& target);

class Database {
 public:
  explicit Database(DbTarget target, std::size_t maxIdle = 8);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const DbTarget& target() const { return target_; }
  const Dialect& dialect() const { return dialect_; }

  // A borrowed session. Give it back by letting the lease go; call fail() when the session
  // threw, so that it is closed instead of reused.
  class Lease {
   public:
    Lease(Lease&&) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    soci::session& operator*() const { return *session_; }
    soci::session* operator->() const { return session_.get(); }
    void fail() { failed_ = true; }

   private:
    friend class Database;
    Lease(Database* owner, std::unique_ptr<soci::session> s, std::uint64_t generation)
        : owner_(owner), session_(std::move(s)), generation_(generation) {}
    Database* owner_;
    std::unique_ptr<soci::session> session_;
    std::uint64_t generation_;
    bool failed_ = false;
  };

  // GetConnection: an idle pooled session or a new one. When no session can be opened the
  // unavailable handler runs (the service stops itself) and DbUnavailable is thrown.
  Lease get();

  // Runs `work` on a borrowed session; a session whose work threw is closed, not reused.
  template <class F>
  auto with(F&& work) {
    Lease lease = get();
    try {
      return work(*lease);
    } catch (...) {
      lease.fail();
      throw;
    }
  }

  // Closes every idle session; sessions lent out now are closed when they come back.
  void dropIdle();

  void setUnavailableHandler(std::function<void(const std::string& detail)> handler);

 private:
  void giveBack(std::unique_ptr<soci::session> s, bool failed, std::uint64_t generation);

  DbTarget target_;
  Dialect dialect_;
  std::size_t maxIdle_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<soci::session>> idle_;
  std::uint64_t generation_ = 0;  // advanced by dropIdle
  std::function<void(const std::string&)> onUnavailable_;
};

// A text column as a SELECT list item that reads back whole. ODBC drivers report a VARCHAR(n)
// column as n characters, and SOCI sizes its fetch buffer to n bytes, which cuts UTF-8 text
// short; over ODBC the column is therefore read through a cast to a wide type. Other backends
// read the column as it is.
std::string textColumn(soci::session& s, DbKind kind, std::string_view column);

// Date-time values are bound as std::tm (wall-clock time, to the second), which every backend
// maps to its own date-time type; "the last three days" and the like are computed here and bound
// rather than written with the kind's date function.
std::tm toDbTime(TDateTime t);
TDateTime fromDbTime(const std::tm& t);

// Values read with an indicator: NULL reads as empty text, 0 and date 0.
inline std::string orEmpty(const std::string& v, soci::indicator i) { return i == soci::i_ok ? v : std::string(); }
inline int orZero(int v, soci::indicator i) { return i == soci::i_ok ? v : 0; }
inline TDateTime dateOr(const std::tm& t, soci::indicator i) { return i == soci::i_ok ? fromDbTime(t) : 0.0; }

// A statement whose text and bound values are assembled piece by piece (conditions that depend
// on the request). Every value is a parameter; placeholders are numbered in the order they
// appear, and each is bound once in that order.
class Query {
 public:
  Query& sql(std::string_view text) {
    text_ += text;
    return *this;
  }
  Query& integer(int v);
  Query& text(std::string v);
  Query& date(const std::tm& v);
  const std::string& statement() const { return text_; }
  // Binds the values to `st`, which has its into elements already.
  void bindTo(soci::statement& st);

 private:
  void placeholder() { text_ += ":p" + std::to_string(++count_); }

  std::string text_;
  int count_ = 0;
  std::deque<int> ints_;
  std::deque<std::string> texts_;
  std::deque<std::tm> dates_;
  std::vector<std::function<void(soci::statement&)>> binds_;
};

// Runs the SELECT of `q` into a `Values` row (which binds its columns in intoAll(statement&))
// and returns take(values) for each row fetched.
template <class Values, class Take>
auto readRows(soci::session& s, Query& q, Take take) {
  Values v;
  soci::statement st(s);
  v.intoAll(st);
  q.bindTo(st);
  st.alloc();
  st.prepare(q.statement());
  st.define_and_bind();
  st.execute(false);
  std::vector<decltype(take(v))> rows;
  while (st.fetch()) rows.push_back(take(v));
  return rows;
}

// The tables whose keys the server allocates as MAX+1.
enum class KeyedTable { Dept, User, Job, Level, Board, Work, Url, Send };

// Inserts one row with the next free key of `table`: the key is MAX+1 (1 for an empty table) and
// `insert` writes the row with it. Allocations in this process are serialised per table, and the
// primary key catches a writer outside it: when the insert fails because the key was taken
// meanwhile, the next key is tried. Returns the key used.
int insertWithNextKey(soci::session& s, KeyedTable table,
                      const std::function<void(soci::session&, int key)>& insert);

// MAX(key)+1 of the table, 1 when it is empty (no serialisation; see insertWithNextKey).
int nextKey(soci::session& s, KeyedTable table);

}  // namespace mirelo::server
