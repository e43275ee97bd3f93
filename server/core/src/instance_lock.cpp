/*
 * Takes an exclusive, non-blocking flock on a file in the home folder and keeps it until
 * destruction, so a second instance there gets owns_ false at once.
 */
#include "server/core/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace mirelo::server {

InstanceLock::InstanceLock(const std::filesystem::path& home) {
  auto file = home / "mirelo-server.lock";
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return;
  owns_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace mirelo::server
