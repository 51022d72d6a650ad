// Session lock files: "<session ID>.lck" in the directory of the process's
// main executable (the host program, not this library). Present means the
// session runs somewhere; the file holds one line with its creation time.
#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>

namespace tamlix::core {

// The lock file could not be created, written or closed.
class ESessionLockError : public std::runtime_error {
 public:
  ESessionLockError(const std::string& path, int err);
  int Error() const { return err_; }

 private:
  int err_;
};

// The lock file's path; throws ESessionLockError when the session ID is no
// file name (it holds a "/") or the executable's directory is unknown.
std::string SessionLockPath(const std::string& session);

// A lock file that CheckSessionInUse made: its path and the identity of the
// file made there.
struct TSessionLock {
  std::string Path;
  dev_t Device = 0;
  ino_t Inode = 0;
};

// True when the lock file is present (nothing changed): a file of that path,
// not a directory. Otherwise creates it, tells which file it made (`made`,
// when given) and returns False. The creation is exclusive: a file that
// another process made in the meantime counts as present. Throws
// ESessionLockError when the file cannot be made (a directory in its place
// among the causes); a file that this call made is then removed again.
bool CheckSessionInUse(const std::string& session, TSessionLock* made = nullptr);

// Deletes the lock file when its path still leads to the file that was made
// (the same device and inode), never a file that has taken its place;
// failures are silent.
void ClearSessionLock(const TSessionLock& lock) noexcept;

}  // namespace tamlix::core
