// Another program holding a write lock on a settings file: a child process
// that locks the whole file and keeps the lock until the holder is dropped.
// The child lets go by itself after `hold`, so that code which waits for the
// lock without bound fails a test's time check instead of hanging the test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace tamlix::testing {

class LockHolder {
 public:
  enum class Kind {
    OpenFileDescription,  // F_OFD_SETLK: names no holder process
    Record,               // F_SETLK: the classic per-process lock
  };

  LockHolder(const std::string& path, Kind kind, std::chrono::seconds hold = std::chrono::seconds(30)) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const int fd = ::open(path.c_str(), O_RDWR);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      if (fd < 0 || ::fcntl(fd, kind == Kind::Record ? F_SETLK : F_OFD_SETLK, &fl) != 0 ||
          ::write(ready[1], "x", 1) != 1)
        ::_exit(1);
      ::sleep(static_cast<unsigned>(hold.count()));
      ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    holding_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~LockHolder() { Release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // True once the child holds the lock.
  bool Holding() const { return holding_; }

  // Ends the child, and with it the lock.
  void Release() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    holding_ = false;
  }

  static const char* Name(Kind kind) {
    return kind == Kind::Record ? "record lock" : "open file description lock";
  }

 private:
  pid_t pid_ = -1;
  bool holding_ = false;
};

}  // namespace tamlix::testing
