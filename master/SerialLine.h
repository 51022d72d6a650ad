// SerialLine: one serial line opened from a session's settings, raw 8-bit,
// with the baud, data bits, parity and stop bits given as text. Reading waits
// with a time-out so that a reader thread can be stopped. Safe for one reader
// thread and one writer thread at a time.
#pragma once

#include <chrono>
#include <string>

#include "platform/TtyKind.h"

namespace tamlix::master {

// Tells the kind of device that a line is open on: platform::KindOfTty,
// unless a test has put its own in place (set it before a session starts;
// nullptr puts the system's back).
using TLineKindProbe = platform::TtyKind (*)(int fd);
void SetLineKindProbeForTesting(TLineKindProbe probe);

struct TSerialOptions {
  std::string Port;      // a device path, "COMn", or n alone (COMn = /dev/ttyS(n-1))
  std::string Baud;      // empty: 9600
  std::string DataBits;  // 5 to 8; empty: 8
  std::string Parity;    // N(one), E(ven), O(dd); empty: N
  std::string StopBits;  // 1 or 2; empty: 1
};

// The device path that `port` names.
std::string SerialDevicePath(const std::string& port);

class TSerialLine {
 public:
  // A session's first open takes any terminal that the port names. A reopen
  // after a hang-up takes only a real serial device: anything else under
  // the name is closed again as it was found (its modes unchanged, nothing
  // read from it) and refused.
  enum class TOpen { First, Reopen };

  // Opens and configures the line; throws std::runtime_error with a short
  // reason when the port cannot be opened, is refused, or a setting is not
  // valid.
  explicit TSerialLine(const TSerialOptions& options, TOpen open = TOpen::First);
  ~TSerialLine();
  TSerialLine(const TSerialLine&) = delete;
  TSerialLine& operator=(const TSerialLine&) = delete;

  // Bytes that arrived within `wait` (possibly none). Throws when the line
  // fails or hangs up: the descriptor then stays dead, the line must be
  // opened anew.
  std::string Read(std::chrono::milliseconds wait);
  // Writes all of `bytes`; false when the line refused them.
  bool Write(const std::string& bytes);

  // What the line is open on. Only a real serial device may be opened again
  // under its name after a hang-up (a USB adapter plugged in again comes back
  // under it); a pseudo-terminal's number goes to the next terminal opened.
  platform::TtyKind Kind() const { return kind_; }

 private:
  int fd_ = -1;
  platform::TtyKind kind_ = platform::TtyKind::Other;
};

// The kind in words, for reports: "a serial device", "a pseudo-terminal",
// "no serial device".
std::string KindText(platform::TtyKind kind);

}  // namespace tamlix::master
