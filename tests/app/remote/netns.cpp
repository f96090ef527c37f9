/*
 * Moves the calling thread into a fresh network namespace and brings up its loopback, returning an
 * empty string or the reason for failure. A plain unshare is tried first; if refused, a user
 * namespace is added, whose id maps make the caller root inside.
 */
#include "netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace tolvo::app::remote::testing {
namespace {

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  f.close();
  return static_cast<bool>(f);
}

}  // namespace

std::string EnterLoopbackOnlyNetns() {
  if (::unshare(CLONE_NEWNET) != 0) {
    // Read before the unshare, since the new user namespace shows unmapped ids until its maps are
    // written.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return std::string("no network namespace (unshare -n and -rn both refused: ") + std::strerror(errno) + ")";
    }
    // The kernel refuses an unprivileged gid_map write until setgroups is denied.
    WriteFile("/proc/self/setgroups", "deny");
    if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
      return "no network namespace (the user namespace's id maps cannot be written)";
    }
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("no socket in the namespace: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  // Saved first because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (!up) return std::string("loopback cannot be brought up in the namespace: ") + std::strerror(err);
  return "";
}

}  // namespace tolvo::app::remote::testing

