// User folders, host facts and randomness on Linux. The folder rules (XDG variables, then
// $HOME) are fixed so that the files land where the program has always put them.
#include <errno.h>
#include <limits.h>
#include <malloc.h>
#include <sched.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/strings.h"
#include "platform/platform.h"

namespace tolvo::platform {
namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Counts the CPUs in the affinity mask, growing the mask for machines with many CPUs.
int AffinityCount() {
  for (int ncpu = 1024; ncpu <= (1 << 20); ncpu *= 2) {
    cpu_set_t* set = CPU_ALLOC(ncpu);
    if (set == nullptr) return 0;
    size_t size = CPU_ALLOC_SIZE(ncpu);
    CPU_ZERO_S(size, set);
    int rc = sched_getaffinity(0, size, set);
    int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    int err = errno;
    CPU_FREE(set);
    if (rc == 0) return count;
    if (err != EINVAL) return 0;
  }
  return 0;
}

}  // namespace

base::Result<std::string> UserConfigDir() {
  std::string dir = Getenv("XDG_CONFIG_HOME");
  if (dir.empty()) {
    dir = Getenv("HOME");
    if (dir.empty()) return base::Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    return dir + "/.config";
  }
  if (dir[0] != '/') return base::Fail("path in $XDG_CONFIG_HOME is relative");
  return dir;
}

base::Result<std::string> UserHomeDir() {
  std::string dir = Getenv("HOME");
  if (dir.empty()) return base::Fail("$HOME is not defined");
  return dir;
}

std::string TempDir() {
  std::string dir = Getenv("TMPDIR");
  return dir.empty() ? std::string("/tmp") : dir;
}

base::Result<std::string> Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) {
    return base::Fail("gethostname: " + base::ErrnoText(errno));
  }
  return std::string(buf);
}

int CPUCount() {
  int n = AffinityCount();
  if (n < 1) n = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  return n < 1 ? 1 : n;
}

base::Result<std::string> ExecutablePath() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return base::Fail("readlink /proc/self/exe: " + base::ErrnoText(errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // The kernel marks a replaced executable; the path is still the one we were started from.
  constexpr std::string_view kDeleted = " (deleted)";
  if (base::HasSuffix(buf, kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

void KeepHeapBounded() {
  // Setting either threshold stops glibc from moving both; the trim threshold is set too so
  // that the pair is stated here rather than left to the allocator's defaults.
  constexpr int kLargeBlock = 128 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
  ::mallopt(M_TRIM_THRESHOLD, kLargeBlock);
}

void RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "getrandom: %s\n", base::ErrnoText(errno).c_str());
      std::abort();
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

uint64_t RandomUint64() {
  uint64_t v = 0;
  RandomBytes(&v, sizeof(v));
  return v;
}

std::string RandomAlnum(size_t n) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // 248 is the largest multiple of 62 that fits in a byte; bytes at or above it are
  // dropped so that every character is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  std::string out;
  out.reserve(n);
  unsigned char buf[64];
  while (out.size() < n) {
    RandomBytes(buf, sizeof(buf));
    for (unsigned char b : buf) {
      if (b >= kLimit) continue;
      out.push_back(kAlphabet[b % kAlphabet.size()]);
      if (out.size() == n) break;
    }
  }
  return out;
}

}  // namespace tolvo::platform
