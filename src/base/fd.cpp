/*
 * Closes or hands over an owned descriptor; close() empties the object before the system call, so
 * the destructor does not retry a failed close.
 */
#include "base/fd.h"

#include <cerrno>
#include <utility>

#include <unistd.h>

namespace tolvo::base {

int UniqueFd::release() noexcept { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  if (old < 0) return;
  const int saved = errno;
  ::close(old);
  errno = saved;
}

int UniqueFd::close() noexcept {
  const int old = release();
  if (old < 0) return 0;
  return ::close(old) == 0 ? 0 : errno;
}

}  // namespace tolvo::base
