#include "TtyKind.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tamlix::platform {
namespace {

// Linux's device numbers of pseudo-terminals: the old BSD masters (2) and
// slaves (3), the Unix 98 masters (128-135) and slaves (136-143).
bool PseudoTerminalMajor(unsigned major) { return major == 2 || major == 3 || (major >= 128 && major <= 143); }

}  // namespace

TtyKind KindOfTty(int fd, const std::string& sysfs) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return TtyKind::Other;
  const unsigned major = ::major(st.st_rdev), minor = ::minor(st.st_rdev);
  if (PseudoTerminalMajor(major) || (major == 5 && minor == 2)) return TtyKind::PseudoTerminal;
  const std::string device =
      sysfs + "/dev/char/" + std::to_string(major) + ":" + std::to_string(minor) + "/device";
  return ::access(device.c_str(), F_OK) == 0 ? TtyKind::SerialDevice : TtyKind::Other;
}

}  // namespace tamlix::platform
