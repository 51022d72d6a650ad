// Pseudo-terminals for the serial session's tests: each opened as a terminal
// window opens one, and read as a user would see what arrives.
#pragma once

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace tamlix::master::testing {

// One pseudo-terminal: `far` is the end that a terminal window holds, `near`
// the device end, which `name` names. Whatever is still open is closed at
// the end.
struct Terminal {
  Terminal() {
    char buffer[256] = {};
    if (::openpty(&far, &near, buffer, nullptr, nullptr) == 0) name = buffer;
  }
  ~Terminal() {
    Close(far);
    Close(near);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // The device end's modes.
  termios Modes() const {
    termios t{};
    ::tcgetattr(near, &t);
    return t;
  }

  int far = -1;
  int near = -1;
  std::string name;
};

inline bool SameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// The next terminal opened once the number of `name` is free, so that it
// gets that number: another process may hold the number for a while, so it
// is tried for up to `wait`. Null when the number never came.
inline std::unique_ptr<Terminal> TerminalNamed(const std::string& name,
                                               std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + wait;
  do {
    auto terminal = std::make_unique<Terminal>();
    if (terminal->name == name) return terminal;
    terminal.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  return nullptr;
}

// What arrives on `fd` up to and including the first `end`, waiting up to
// `wait` in all.
inline std::string ReadUntil(int fd, char end, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  std::string text;
  const auto until = std::chrono::steady_clock::now() + wait;
  while (text.find(end) == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buffer[256];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<size_t>(n));
      } else if (p.revents & (POLLHUP | POLLERR)) {
        break;  // the other end is gone
      }
    }
  }
  return text;
}

}  // namespace tamlix::master::testing
