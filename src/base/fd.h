// UniqueFd: the owner of one file descriptor, closed when the owner goes away, so that a
// descriptor is released on every way out of a function.
//
// A UniqueFd is a move-only value owned by whoever holds it. One object is not for
// concurrent use; distinct objects are independent and may live on any threads.
#pragma once

namespace tolvo::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of fd; a negative fd owns nothing.
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // The descriptor, or -1 when nothing is owned.
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Gives up ownership without closing: the descriptor (or -1), now the caller's to close.
  int release() noexcept;
  // Closes the owned descriptor, if any, and owns fd instead. errno is left as it was, so a
  // failed call's errno can still be read after its descriptor is handed over.
  void reset(int fd = -1) noexcept;
  // Closes now and reports that close's outcome: 0, or its errno (for a written file a
  // failed close can be a lost write). 0 when nothing is owned.
  int close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace tolvo::base
