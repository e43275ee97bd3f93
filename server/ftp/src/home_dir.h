// The FTP home folder and every file-system operation a session may perform inside it.
//
// FTP paths are normalised by `resolvePath` into "/a/b" form (both "/" and "\" separate
// components). Every operation then opens its target relative to a descriptor of the home folder
// with RESOLVE_BENEATH, so that neither ".." nor a symbolic link can lead outside; where the kernel
// lacks openat2 the walk is done component by component and refuses symbolic links altogether.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mirelo::ftp {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// Whether to use the kernel's confined lookup (openat2) when it exists; tests switch it off to
// exercise the component-by-component walk.
void setKernelConfinedLookup(bool on);

// Resolves `arg` against the current folder `cwd` ("/..." form). Returns the normalised absolute
// FTP path, or nothing when the path climbs above "/".
std::optional<std::string> resolvePath(std::string_view cwd, std::string_view arg);

// Listing line in the UNIX style the clients parse: permissions "---" for everyone, owner
// "anonymous", group "all".
std::string listLine(std::string_view name, bool isDir, std::uint64_t size, std::time_t mtime,
                     std::time_t now);

class HomeDir {
 public:
  // Opens (and creates when missing) the home folder. On failure returns nothing and sets `error`.
  static std::optional<HomeDir> open(const std::filesystem::path& dir, std::string& error);

  // All paths are normalised FTP paths ("/" or "/a/b"). Functions return 0 or an errno value.
  int openFile(const std::string& path, int flags, mode_t mode, UniqueFd& out) const;
  int stat(const std::string& path, struct stat& st) const;  // follows links that stay inside
  int exists(const std::string& path) const;                  // the entry itself (links too)
  int makeDir(const std::string& path) const;
  int removeDir(const std::string& path) const;
  int removeFile(const std::string& path) const;
  int rename(const std::string& from, const std::string& to) const;  // never replaces a target

  // The listing of a folder (or of one file): full UNIX lines, or names only. Lines end in CRLF.
  int list(const std::string& path, bool namesOnly, std::string& out) const;

 private:
  explicit HomeDir(UniqueFd fd) : root_(std::make_shared<UniqueFd>(std::move(fd))) {}
  int openParent(const std::string& path, UniqueFd& parent, std::string& leaf) const;
  std::shared_ptr<UniqueFd> root_;
};

}  // namespace mirelo::ftp
