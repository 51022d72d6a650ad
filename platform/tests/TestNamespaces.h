// Test helpers for a private view of the mounts: a forked child that enters
// a mount namespace of its own, where it may mount a small tmpfs or bind one
// file over another without touching what other processes see.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

namespace tamlix::testing {

// The exit code of a child made by StartWithPrivateMounts, once it ends.
constexpr int kNoPrivateMounts = 124;

// Starts body() in a forked child with mounts of its own; its pid, or -1.
// The child ends with _exit(body()), or _exit(kNoPrivateMounts) when the
// namespace could not be made: it runs none of the parent's exit code.
inline pid_t StartWithPrivateMounts(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(kNoPrivateMounts);
    }
    ::_exit(body());
  }
  return pid;
}

// Waits for a child and returns its exit code: -1 when it did not exit
// normally (or there was none).
inline int ExitCodeOf(pid_t pid) {
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs body() in a forked child with mounts of its own and returns its exit
// code: -1 when it did not exit normally, kNoPrivateMounts when the
// namespace could not be made.
inline int RunWithPrivateMounts(const std::function<int()>& body) {
  return ExitCodeOf(StartWithPrivateMounts(body));
}

// A child started by StartTextWithPrivateMounts, and the pipe that its
// text comes by.
struct TextChild {
  pid_t pid = -1;
  int out = -1;
};

// Starts body() in a forked child with mounts of its own; its text comes
// back through TextOf.
inline TextChild StartTextWithPrivateMounts(const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return {};
  pid_t pid = StartWithPrivateMounts([&] {
    ::close(out[0]);
    std::string text = body();
    return ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
  });
  ::close(out[1]);
  return {pid, out[0]};
}

// The text that the child's body returned, once it has ended; "child ended
// with N" when it did not exit with 0 (see NoPrivateMounts).
inline std::string TextOf(const TextChild& child) {
  if (child.out < 0) return "no pipe";
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(child.out, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(child.out);
  int code = ExitCodeOf(child.pid);
  return code == 0 ? text : "child ended with " + std::to_string(code);
}

// Whether TextOf says that the child could not have mounts of its own.
inline bool NoPrivateMounts(const std::string& text) {
  return text == "child ended with " + std::to_string(kNoPrivateMounts);
}

// Runs body() in a forked child with mounts of its own; its text.
inline std::string TextWithPrivateMounts(const std::function<std::string()>& body) {
  return TextOf(StartTextWithPrivateMounts(body));
}

// In such a child: a fresh tmpfs of `bytes` at `dir`.
inline bool MountSmallTmpfs(const char* dir, unsigned long bytes) {
  std::string options = "size=" + std::to_string(bytes) + ",mode=1777";
  return ::mount("tmpfs", dir, "tmpfs", 0, options.c_str()) == 0;
}

// In such a child: `source` seen at `target` (a link at `target` is
// followed: its file is covered).
inline bool BindOver(const char* source, const char* target) {
  return ::mount(source, target, nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace tamlix::testing
