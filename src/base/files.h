// File helpers: whole-file reads, atomic writes with explicit modes, and the modes the
// system uses. Safe from any thread; concurrent writers of one path race like rename does.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace tolvo::base {

inline constexpr mode_t kFileMode = 0644;   // JSON files, media
inline constexpr mode_t kDirMode = 0755;    // folders
inline constexpr mode_t kTokenMode = 0600;  // token files, logs
inline constexpr mode_t kPrivateDirMode = 0700;

// The sentinel for a missing file ("no such file or directory"), so callers can tell a
// missing file from a broken one.
extern const ErrorId kErrNotExist;

// A failed file operation in the words of the system's file errors: "<op> <path>: <cause>"
// for errno err ("open /x: no such file or directory"); ENOENT carries kErrNotExist.
Error PathError(std::string_view op, std::string_view path, int err);

// Reads a whole file. A missing file gives an error with identity kErrNotExist.
// Error text: "open <path>: <cause>".
Result<std::string> ReadFile(const std::string& path);

// Writes data to a temporary file in the target's folder, fsyncs it, sets mode, renames it
// over path and fsyncs the folder. Nothing half-written is ever visible under path.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = kFileMode);

// The suffix of the copy that SetAsideDamaged keeps.
inline constexpr std::string_view kDamagedSuffix = ".bad";

// Moves a file that could not be read or parsed to path + ".bad" (replacing an older copy,
// so one copy is kept, the newest) before the program writes a fresh file over it: a user's
// settings or phone list must never be lost to one bad byte. A file that is already gone is
// no error, and so is an entry that is not a regular file (nothing to keep; the write that
// follows fails on it); any other failure is returned, and the caller then must not
// overwrite path.
Status SetAsideDamaged(const std::string& path);

// Writes all of data to fd, riding out short writes and interruptions; a failure reads
// "write <path>: <cause>".
Status WriteAll(int fd, const std::string& path, std::string_view data);

// Creates a folder and its parents with mode; an existing folder is fine. The umask applies
// to the new folders; a non-folder in the way is an error.
Status MkdirAll(const std::string& path, mode_t mode = kDirMode);

bool FileExists(const std::string& path);  // any kind of entry, links not followed
// Whether path names an entry, links followed: false when it is missing, the error
// "stat <path>: <cause>" when it cannot be told (a folder on the way unreadable, ...).
Result<bool> PathExists(const std::string& path);
bool IsDir(const std::string& path);

// fsync of a folder, so a rename or unlink in it survives a power loss.
Status SyncDir(const std::string& dir);

}  // namespace tolvo::base
