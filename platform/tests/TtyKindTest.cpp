// The kind of a terminal device, from its number and the kernel's device
// tree (a tree of the test's own where a device must have hardware behind it).
#include "platform/TtyKind.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace tamlix::platform {
namespace {

namespace fs = std::filesystem;

TEST(TtyKindTest, PseudoTerminalsSerialDevicesAndTheRest) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const int null = ::open("/dev/null", O_RDWR);
  ASSERT_GE(null, 0);
  char dir[] = "/tmp/ttykind-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/file";
  const int regular = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(regular, 0);
  // A device tree in which /dev/null (1:3) and the pseudo-terminal have a
  // device behind them.
  const std::string tree = std::string(dir) + "/sys";
  struct stat st {};
  ASSERT_EQ(::fstat(slave, &st), 0);
  for (const std::string& number : {std::string("1:3"), std::to_string(major(st.st_rdev)) + ":" +
                                                           std::to_string(minor(st.st_rdev))})
    fs::create_directories(tree + "/dev/char/" + number + "/device");

  const struct {
    const char* name;
    int fd;
    std::string sysfs;
    TtyKind kind;
  } cases[] = {
      {"pseudo-terminal's far end", slave, "/sys", TtyKind::PseudoTerminal},
      {"pseudo-terminal's near end", master, "/sys", TtyKind::PseudoTerminal},
      {"pseudo-terminal, whatever the tree says", slave, tree, TtyKind::PseudoTerminal},
      {"device without hardware", null, "/sys", TtyKind::Other},
      {"device with hardware", null, tree, TtyKind::SerialDevice},
      {"regular file", regular, tree, TtyKind::Other},
      {"closed descriptor", -1, "/sys", TtyKind::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(KindOfTty(c.fd, c.sysfs), c.kind) << c.name;

  for (int fd : {master, slave, null, regular}) ::close(fd);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tamlix::platform
