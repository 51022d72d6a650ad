// What kind of terminal device a descriptor is open on. A serial session
// asks before it opens a line's name again after a hang-up: a real serial
// device (a UART, a USB adapter) comes back under its name when it is
// plugged in again, while a pseudo-terminal's number goes to the next
// terminal that anyone opens.
#pragma once

#include <string>

namespace tamlix::platform {

enum class TtyKind {
  SerialDevice,    // a character device with hardware behind it
  PseudoTerminal,  // either end of a pseudo-terminal
  Other,           // anything else: a virtual console, /dev/tty, a file
};

// The kind of what `fd` is open on: a pseudo-terminal by its device number
// (the kernel's pseudo-terminal majors, and the multiplexer /dev/ptmx); a
// serial device when the kernel's device tree under `sysfs` shows a device
// behind its number ("dev/char/MAJOR:MINOR/device"). Never throws; a
// descriptor that cannot be examined is Other.
TtyKind KindOfTty(int fd, const std::string& sysfs = "/sys");

}  // namespace tamlix::platform
