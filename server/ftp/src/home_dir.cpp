/*
 * Normalises client paths, formats listing lines and carries out file operations relative to one
 * descriptor of the home folder. Paths from resolvePath go to the HomeDir methods, whose lookups
 * all pass through openFile into openBeneath. Operations that change an entry first open its
 * parent folder with openParent and then act on the bare leaf name, so a symbolic link in last
 * place is itself what gets removed or renamed. The openat2 probe result is shared by the whole
 * process.
 */
#include "home_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace mirelo::ftp {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

// Descriptor 0 is valid, so only negative values count as empty. Setting -1 makes a second call,
// or the destructor after it, harmless.
void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// Appends to `parts`, so a second call continues where the first ended and its ".." can remove
// components of the first. `escaped` is never cleared: "../a" at the root is refused although it
// ends on a name. The parts are views into `s`, which must outlive them.
void splitInto(std::string_view s, std::vector<std::string_view>& parts, bool& escaped) {
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view c = s.substr(i, j - i);
    if (c == "..") {
      if (parts.empty())
        escaped = true;
      else
        parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.push_back(c);
    }
    i = j + 1;
  }
}

// "/a/b" -> "a/b"; "/" -> "".
std::string relative(const std::string& path) {
  return path.size() > 1 ? path.substr(1) : std::string();
}

// -1 not probed yet, 0 missing (ENOSYS), 1 present.
std::atomic<int> g_haveOpenat2{-1};

// Opens `rel` below the folder `root` without ever leaving it.
int openBeneath(int root, const std::string& rel, int flags, mode_t mode, UniqueFd& out) {
  flags |= O_CLOEXEC;
  if (g_haveOpenat2.load(std::memory_order_relaxed) != 0) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    // openat2 fails with EINVAL when a mode is given without a creating flag.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, root, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
    if (fd >= 0) {
      g_haveOpenat2.store(1, std::memory_order_relaxed);
      out = UniqueFd(static_cast<int>(fd));
      return 0;
    }
    // Only ENOSYS leads to the walk below; other errors are the real answer for this path.
    if (errno != ENOSYS) return errno;
    g_haveOpenat2.store(0, std::memory_order_relaxed);
  }
  // Without openat2: walk one component at a time and refuse every symbolic link.
  std::vector<std::string> comps;
  for (std::size_t i = 0; i <= rel.size();) {
    std::size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    if (j > i) comps.emplace_back(rel.substr(i, j - i));
    i = j + 1;
  }
  UniqueFd dir(::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno;
  if (comps.empty()) {
    int fd = ::openat(root, ".", flags & ~O_CREAT);
    if (fd < 0) return errno;
    out = UniqueFd(fd);
    return 0;
  }
  for (std::size_t k = 0; k + 1 < comps.size(); ++k) {
    int fd = ::openat(dir.get(), comps[k].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // With these flags a symbolic link shows up as ENOTDIR, so that is reported as ELOOP.
    if (fd < 0) return errno == ENOTDIR ? ELOOP : errno;
    dir = UniqueFd(fd);
  }
  int fd = ::openat(dir.get(), comps.back().c_str(), flags | O_NOFOLLOW, mode);
  if (fd < 0) return errno;
  UniqueFd f(fd);
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return errno;
  // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so a link in last place has to
  // be caught here.
  if (S_ISLNK(st.st_mode)) return ELOOP;
  out = std::move(f);
  return 0;
}

std::string leafName(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

}  // namespace

// Storing -1 makes the next open probe the kernel again; 0 sticks, because the walk never changes
// it.
void setKernelConfinedLookup(bool on) { g_haveOpenat2.store(on ? -1 : 0); }

// From "/a/b", "../c" gives a, b, then a, then a, c, and so "/a/c"; "../../.." pops once too often
// and gives nothing. An absolute `arg` ignores `cwd`.
std::optional<std::string> resolvePath(std::string_view cwd, std::string_view arg) {
  std::vector<std::string_view> parts;
  bool escaped = false;
  bool absolute = !arg.empty() && (arg.front() == '/' || arg.front() == '\\');
  if (!absolute) splitInto(cwd, parts, escaped);
  splitInto(arg, parts, escaped);
  if (escaped) return std::nullopt;
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  if (out.empty()) out = "/";
  return out;
}

std::string listLine(std::string_view name, bool isDir, std::uint64_t size, std::time_t mtime,
                     std::time_t now) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm {};
  gmtime_r(&mtime, &tm);
  char when[32];
  const std::time_t halfYear = 182 * 24 * 3600;
  // Times are in UTC. Entries from the last 182 days, or up to an hour ahead, show the clock time,
  // others the year. Both forms are 12 characters wide ("Jan  1 00:00", "Jan  1  1970"), so the
  // names stay aligned.
  if (mtime > now - halfYear && mtime < now + 3600)
    std::snprintf(when, sizeof when, "%s %2d %02d:%02d", kMonths[tm.tm_mon % 12], tm.tm_mday,
                  tm.tm_hour, tm.tm_min);
  else
    std::snprintf(when, sizeof when, "%s %2d  %04d", kMonths[tm.tm_mon % 12], tm.tm_mday,
                  tm.tm_year + 1900);
  char head[96];
  std::snprintf(head, sizeof head, "%s 1 anonymous all %13llu %s ",
                isDir ? "d---------" : "----------", static_cast<unsigned long long>(size), when);
  std::string line(head);
  line.append(name);
  line += "\r\n";
  return line;
}

std::optional<HomeDir> HomeDir::open(const std::filesystem::path& dir, std::string& error) {
  std::error_code ec;
  // `ec` is not checked, because the open below fails and reports the reason if the folder is not
  // there.
  std::filesystem::create_directories(dir, ec);
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = "home folder " + dir.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return HomeDir(UniqueFd(fd));
}

int HomeDir::openFile(const std::string& path, int flags, mode_t mode, UniqueFd& out) const {
  return openBeneath(root_->get(), relative(path), flags, mode, out);
}

int HomeDir::stat(const std::string& path, struct stat& st) const {
  UniqueFd fd;
  if (int e = openFile(path, O_PATH, 0, fd)) return e;
  return ::fstat(fd.get(), &st) == 0 ? 0 : errno;
}

// "/a/b/c" gives the folder "/a/b" and the leaf "c"; "/c" gives "/" and "c". The root has no
// parent inside the home folder, hence EPERM. The leaf holds no slash, so the caller's *at call
// stays in `parent`.
int HomeDir::openParent(const std::string& path, UniqueFd& parent, std::string& leaf) const {
  if (path == "/") return EPERM;
  auto pos = path.rfind('/');
  std::string dir = pos == 0 ? std::string("/") : path.substr(0, pos);
  leaf = path.substr(pos + 1);
  return openFile(dir, O_PATH | O_DIRECTORY, 0, parent);
}

int HomeDir::exists(const std::string& path) const {
  if (path == "/") return 0;
  UniqueFd parent;
  std::string leaf;
  if (int e = openParent(path, parent, leaf)) return e;
  struct stat st {};
  return ::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int HomeDir::makeDir(const std::string& path) const {
  if (path == "/") return EEXIST;
  UniqueFd parent;
  std::string leaf;
  if (int e = openParent(path, parent, leaf)) return e;
  return ::mkdirat(parent.get(), leaf.c_str(), 0777) == 0 ? 0 : errno;
}

// AT_REMOVEDIR takes empty folders only; removeFile passes 0, which refuses folders.
int HomeDir::removeDir(const std::string& path) const {
  UniqueFd parent;
  std::string leaf;
  if (int e = openParent(path, parent, leaf)) return e;
  return ::unlinkat(parent.get(), leaf.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

int HomeDir::removeFile(const std::string& path) const {
  UniqueFd parent;
  std::string leaf;
  if (int e = openParent(path, parent, leaf)) return e;
  return ::unlinkat(parent.get(), leaf.c_str(), 0) == 0 ? 0 : errno;
}

int HomeDir::rename(const std::string& from, const std::string& to) const {
  UniqueFd p1, p2;
  std::string l1, l2;
  if (int e = openParent(from, p1, l1)) return e;
  if (int e = openParent(to, p2, l2)) return e;
  if (::renameat2(p1.get(), l1.c_str(), p2.get(), l2.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EEXIST is final here. EINVAL also comes from moving a folder below itself, and renameat then
  // reports it again.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: check, then move.
  struct stat st {};
  if (::fstatat(p2.get(), l2.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(p1.get(), l1.c_str(), p2.get(), l2.c_str()) == 0 ? 0 : errno;
}

// Appends to `out` without clearing it. Anything but a regular file or folder is treated as
// missing, and left out of folder listings.
int HomeDir::list(const std::string& path, bool namesOnly, std::string& out) const {
  const std::time_t now = std::time(nullptr);
  struct stat st {};
  if (int e = stat(path, st)) return e;
  if (S_ISREG(st.st_mode)) {
    std::string name = leafName(path);
    out += namesOnly ? name + "\r\n"
                     : listLine(name, false, static_cast<std::uint64_t>(st.st_size),
                                st.st_mtime, now);
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) return ENOENT;
  UniqueFd fd;
  if (int e = openFile(path, O_RDONLY | O_DIRECTORY, 0, fd)) return e;
  // closedir closes the descriptor given to fdopendir, so the stream gets a duplicate and `fd`
  // stays usable for the lookups in the loop.
  int dfd = ::dup(fd.get());
  if (dfd < 0) return errno;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    int e = errno;
    ::close(dfd);
    return e;
  }
  const std::string prefix = path == "/" ? std::string("/") : path + "/";
  while (dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    bool dots = name == "." || name == "..";
    if (namesOnly && dots) continue;
    struct stat es {};
    int rc;
    if (name == ".." && path == "/")
      rc = ::fstat(fd.get(), &es);  // nothing above the home folder is shown
    else
      rc = ::fstatat(fd.get(), ent->d_name, &es, AT_SYMLINK_NOFOLLOW);
    // An entry may vanish between readdir and this lookup; it is skipped and the listing goes on.
    if (rc != 0) continue;
    if (S_ISLNK(es.st_mode)) {
      // Shown as what it points to, and only when that lies inside the home folder.
      if (stat(prefix + std::string(name), es) != 0) continue;
    }
    if (!S_ISDIR(es.st_mode) && !S_ISREG(es.st_mode)) continue;
    if (namesOnly)
      (out += name) += "\r\n";
    else
      out += listLine(name, S_ISDIR(es.st_mode), static_cast<std::uint64_t>(es.st_size),
                      es.st_mtime, now);
  }
  ::closedir(d);
  return 0;
}

}  // namespace mirelo::ftp
