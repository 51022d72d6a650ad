// The serial session in-process, over pseudo-terminals that the test may
// present as real serial devices: a USB adapter behind a name that is
// plugged out and in again. After a hang-up the session opens the name again
// only while it leads to a serial device, at a calm pace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "MasterSession.h"
#include "SerialLine.h"
#include "Terminals.h"
#include "TestSwitch.h"
#include "platform/ExeDir.h"
#include "platform/tests/TestProcesses.h"

namespace tamlix::master {
namespace {

namespace fs = std::filesystem;
using testing::Terminal;

// The devices that the test presents as serial devices, by number, and how
// often the session has asked about each device.
std::mutex g_mutex;
std::set<dev_t> g_adapters;
std::map<dev_t, int> g_asked;

platform::TtyKind TestKind(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_asked[st.st_rdev];
    if (g_adapters.count(st.st_rdev)) return platform::TtyKind::SerialDevice;
  }
  return platform::KindOfTty(fd);
}

dev_t DeviceOf(const Terminal& terminal) {
  struct stat st {};
  EXPECT_EQ(::fstat(terminal.near, &st), 0);
  return st.st_rdev;
}

int TimesAsked(const Terminal& terminal) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_asked[DeviceOf(terminal)];
}

bool WaitUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return condition();
}

class SerialSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/serial-session-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = std::string(pattern) + "/";
    port_ = dir_ + "ttyUSB0";
    fs::remove(LockFile());  // left by a run that did not end
    SetLineKindProbeForTesting(&TestKind);
  }
  void TearDown() override {
    Stop();
    SetLineKindProbeForTesting(nullptr);
    fs::remove(LockFile());
    fs::remove_all(dir_);
  }
  static std::string LockFile() { return platform::ExecutableDirectory() + kSession + ".lck"; }

  // A new terminal behind `port_`, as a device plugged in under that name;
  // an adapter's number is presented as a serial device.
  std::unique_ptr<Terminal> PlugIn(bool adapter) {
    auto terminal = std::make_unique<Terminal>();
    const dev_t device = DeviceOf(*terminal);
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      if (adapter) g_adapters.insert(device);
      g_asked.erase(device);
    }
    fs::create_symlink(terminal->name, port_ + ".new");
    fs::rename(port_ + ".new", port_);
    return terminal;
  }

  // The device goes, and its name with it.
  void Unplug(std::unique_ptr<Terminal>& terminal) {
    const dev_t device = DeviceOf(*terminal);
    fs::remove(port_);
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_adapters.erase(device);
    }
    terminal.reset();
  }

  // True once the session has the line open in raw mode.
  static bool Raw(const Terminal& terminal) { return !(terminal.Modes().c_lflag & ICANON); }

  void Start(int switchPort) {
    std::ofstream(dir_ + "Brindlemoss.INI", std::ios::binary)
        << "[" << kSession << "]\r\nSessionType=3\r\nSerial_Port=" << port_ << "\r\n";
    std::ofstream(dir_ + "TamlixTCP.INI", std::ios::binary)
        << "[Global TCP/IP Data]\r\nAddress=127.0.0.1\r\nPort=" << switchPort << "\r\nTimeOut=5000\r\n";
    Initialize(dir_, kSession, reinterpret_cast<void*>(+[](const char* const*, int32_t* handled) { *handled = 1; }),
               reinterpret_cast<void*>(+[](const char* const*, int32_t* handled) { *handled = 1; }));
  }

  // Types a claim at the far end; what comes back there.
  static std::string Exchange(const Terminal& terminal, const std::string& claim) {
    EXPECT_EQ(::write(terminal.far, claim.data(), claim.size()), static_cast<ssize_t>(claim.size()));
    return testing::ReadUntil(terminal.far, '\x03');
  }

  static constexpr const char* kSession = "serialadapter";
  std::string dir_;
  std::string port_;  // the name that the session's settings give
};

// The adapter goes (its name with it) and comes back under the name; while it
// is away the name leads to an ordinary terminal for a while, which the
// session leaves as it is: its modes, and what is typed into it. The
// session's tries are seen through the seam.
TEST_F(SerialSessionTest, ASerialDeviceComesBackUnderItsName) {
  tamlix::testing::TestSwitch sw({"--echo"});
  std::unique_ptr<Terminal> adapter = PlugIn(true);
  Start(sw.port());
  ASSERT_TRUE(Raw(*adapter));
  const std::string first = "\x02" "FIRST CLAIM" "\x03";
  EXPECT_EQ(Exchange(*adapter, first), first);

  Unplug(adapter);
  const auto wallStart = std::chrono::steady_clock::now();
  const double cpuStart = tamlix::testing::ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  EXPECT_LT(tamlix::testing::ProcessCpuSeconds() - cpuStart, wall / 10) << "the line's absence is waited for calmly";

  const std::unique_ptr<Terminal> other = PlugIn(false);
  const termios modes = other->Modes();
  ASSERT_TRUE(WaitUntil([&] { return TimesAsked(*other) >= 1; })) << "the name was not tried again";
  ASSERT_TRUE(WaitUntil([&] { return TimesAsked(*other) >= 2; })) << "the name was tried only once";
  EXPECT_TRUE(testing::SameModes(other->Modes(), modes));
  const std::string typed = "TYPED AT A PROMPT\n";
  ASSERT_EQ(::write(other->far, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  EXPECT_EQ(testing::ReadUntil(other->near, '\n'), typed) << "read by the session";

  adapter = PlugIn(true);
  ASSERT_TRUE(WaitUntil([&] { return Raw(*adapter); })) << "the adapter was not opened again";
  const std::string second = "\x02" "SECOND CLAIM" "\x03";
  EXPECT_EQ(Exchange(*adapter, second), second);
  EXPECT_EQ(sw.RequestCount(), 2);
  EXPECT_EQ(sw.Request(2), second);
}

}  // namespace
}  // namespace tamlix::master
