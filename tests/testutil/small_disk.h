// A small disk for the full-disk tests: a tmpfs of a given size mounted on a folder of the
// test, so that writes there run out of space for real (ENOSPC from the kernel, as on a full
// library drive). Mounting needs root; the tests skip with a clear message otherwise.
//
// A test program that uses it calls PrivateMounts() once before any thread starts (from a
// namespace-scope initialiser): the program then has a mount namespace of its own, so its
// mounts are invisible to the machine and vanish with the process even when it crashes.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace tolvo::testutil {

// Enters a private mount namespace when the process may; the reason when not.
inline const std::string& PrivateMounts() {
  static const std::string why = []() -> std::string {
    if (::geteuid() != 0) return "the full-disk tests mount a small tmpfs and need root; run them as root";
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("mount --make-rprivate /: ") + std::strerror(errno);
    }
    return "";
  }();
  return why;
}

class SmallDisk {
 public:
  // Mounts a tmpfs of sizeBytes on dir (made when missing); mounted() tells whether it worked
  // and why() why not.
  SmallDisk(const std::string& dir, uint64_t sizeBytes) : dir_(dir) {
    why_ = PrivateMounts();
    if (!why_.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::string opts = "size=" + std::to_string(sizeBytes) + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      why_ = "mount tmpfs on " + dir + ": " + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  // Detaches the mount; files still open keep it alive until they are closed.
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

  // Bytes a writer may still use.
  uint64_t Free() const {
    struct statvfs st{};
    if (::statvfs(dir_.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  }

  // Fills the disk with a file at path until only leave bytes are free.
  void FillLeaving(const std::string& path, uint64_t leave) const {
    uint64_t free = Free();
    std::ofstream out(path, std::ios::binary);
    const std::string block(64 << 10, 'F');
    while (free > leave) {
      uint64_t n = std::min<uint64_t>(block.size(), free - leave);
      out.write(block.data(), static_cast<std::streamsize>(n));
      out.flush();
      if (!out) break;
      free = Free();
    }
  }

 private:
  std::string dir_;
  std::string why_;
  bool mounted_ = false;
};

}  // namespace tolvo::testutil
