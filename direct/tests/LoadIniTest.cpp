// Loading "TamlixTCP.INI": the pair chosen by Use, the defaults, the limits of
// the record's fields, and the name formed from the directory text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "RingRecords.h"
#include "UnitTamlixDirect.h"
#include "settings/tests/LockHolder.h"

namespace tamlix::direct {
namespace {

namespace fs = std::filesystem;

// Each test starts from a reset state in its own temporary directory, which TearDown removes.
class LoadIniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDirectStateForTesting();
    // mkdtemp fills in the XXXXXX in place, so tmpl afterwards holds the created directory's name.
    char tmpl[] = "/tmp/direct-ini-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The trailing slash is needed because Load_ini appends the file name directly to the directory
  // text.
  std::string Dir() const { return dir_.string() + "/"; }
  void WriteIni(const std::string& body, const fs::path& file = {}) const {
    // The file is written in binary mode so that the CRLF endings reach the file exactly as
    // written; it defaults to TamlixTCP.INI in the test directory.
    std::ofstream(file.empty() ? dir_ / "TamlixTCP.INI" : file, std::ios::binary)
        << "[Global TCP/IP Data]\r\n" << body;
  }

  fs::path dir_;
};

// One table row: the file body, or the "<no file>" marker to write none, then the expected
// Load_ini result and the expected field values.
struct IniCase {
  const char* name;
  std::string body;
  int32_t result;
  int32_t port;
  std::string address;
  uint32_t timeOut;
  int32_t headerLength;
  int32_t defaultHeader;
};

class LoadIniCases : public LoadIniTest, public ::testing::WithParamInterface<IniCase> {};

TEST_P(LoadIniCases, FillsTcpSettings) {
  const IniCase& c = GetParam();
  // The "<no file>" marker skips writing, so the load runs against a directory with no settings
  // file.
  if (c.body != "<no file>") WriteIni(c.body);
  EXPECT_EQ(Load_ini(Dir().c_str()), c.result);
  TTCPIPSettings s = TcpSettings();
  EXPECT_EQ(s.Port, c.port);
  EXPECT_EQ(ShortStringText(s.Address), c.address);
  EXPECT_EQ(s.TimeOut, c.timeOut);
  EXPECT_EQ(s.Headerlength, c.headerLength);
  EXPECT_EQ(s.DefaultHeader, c.defaultHeader);
}

// NoFile still expects TimeOut 1000 and a result of 0: with no file, Use reads as 0 and the
// defaults apply, but Port stays 0. A Use of 2 or -1 reads nothing, so TimeOut stays 0. "0x15" is
// read as 21, 70000 is kept without a range check, and "forty" falls back to 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadIniCases,
    ::testing::Values(
        IniCase{"NoFile", "<no file>", 0, 0, "", 1000, 0, 0},
        IniCase{"Primary", "Address=10.1.2.3\r\nPort=4000\r\nTimeOut=2500\r\nHeaderlength=1\r\nDefaultHeader=1\r\n"
                "SecAddress=10.9.9.9\r\nSecPort=5000\r\n",
                1, 4000, "10.1.2.3", 2500, 1, 1},
        IniCase{"SecondaryOnly", "Use=1\r\nSecAddress=*switch.example\r\nSecPort=5000\r\n", 1, 5000,
                "*switch.example", 1000, 0, 0},
        IniCase{"SecondaryWithoutSecPort", "Use=1\r\nAddress=10.1.2.3\r\nPort=4000\r\nSecAddress=10.9.9.9\r\n", 0, 0,
                "10.9.9.9", 1000, 0, 0},
        IniCase{"UseTwoReadsNothing", "Use=2\r\nAddress=10.1.2.3\r\nPort=4000\r\nTimeOut=2500\r\n", 0, 0, "", 0, 0, 0},
        IniCase{"UseMinusOneReadsNothing", "Use=-1\r\nAddress=10.1.2.3\r\nPort=4000\r\n", 0, 0, "", 0, 0, 0},
        IniCase{"HexPort", "Address=10.1.2.3\r\nPort=0x15\r\n", 1, 21, "10.1.2.3", 1000, 0, 0},
        IniCase{"PortBeyond16Bits", "Address=10.1.2.3\r\nPort=70000\r\n", 1, 70000, "10.1.2.3", 1000, 0, 0},
        IniCase{"PortNotANumber", "Address=10.1.2.3\r\nPort=forty\r\n", 0, 0, "10.1.2.3", 1000, 0, 0},
        IniCase{"AddressCutTo255", "Address=" + std::string(300, 'a') + "\r\nPort=1\r\n", 1, 1, std::string(255, 'a'),
                1000, 0, 0}),
    [](const ::testing::TestParamInfo<IniCase>& info) { return std::string(info.param.name); });

TEST_F(LoadIniTest, ReplacesTheWholeRecordAndRecordsThePrimaryPair) {
  WriteIni("Address=10.1.2.3\r\nPort=4000\r\n");
  // The mark limits the checked records to those written by this load.
  const int mark = testing::LastSequence();
  ASSERT_EQ(Load_ini(Dir().c_str()), 1);
  auto records = testing::RecordsSince(mark);
  EXPECT_EQ(testing::MissingInOrder(records, {"Retrieving TCP/IP Settings: " + Dir(), "IP: 10.1.2.3 Port: 4000",
                                              "TCP INI Load Completed - Result 1"}),
            "")
      << testing::Messages(records);
  const testing::TRecord* done = testing::Find(records, "TCP INI Load Completed - Result 1");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->module, "TamlixDirect.DLL");
  EXPECT_EQ(done->procedure, "UnitTamlixDirect.Load_INI");

  // A later load that finds nothing leaves nothing of the first.
  WriteIni("Use=7\r\nAddress=10.1.2.3\r\nPort=4000\r\n");
  const int mark2 = testing::LastSequence();
  EXPECT_EQ(Load_ini(Dir().c_str()), 0);
  TTCPIPSettings s = TcpSettings();
  EXPECT_EQ(s.Port, 0);
  EXPECT_EQ(s.Address.Length, 0);
  EXPECT_EQ(s.TimeOut, 0u);
  auto after = testing::RecordsSince(mark2);
  // rfind with position 0 tests for a prefix: any record starting with "IP: " fails the test.
  for (const auto& r : after) EXPECT_NE(r.message.rfind("IP: ", 0), 0u) << r.message;
}

// The name is the directory text followed directly by the file name.
TEST_F(LoadIniTest, DirectoryWithoutSeparatorNamesAFileInTheParent) {
  fs::create_directory(dir_ / "App");
  WriteIni("Address=10.1.2.3\r\nPort=4000\r\n", dir_ / "App" / "TamlixTCP.INI");
  const std::string app = (dir_ / "App").string();
  // "App" without a slash names AppTamlixTCP.INI in the parent, so the file inside App is never
  // seen and the result is 0.
  EXPECT_EQ(Load_ini(app.c_str()), 0);
  WriteIni("Address=10.7.7.7\r\nPort=4100\r\n", dir_ / "AppTamlixTCP.INI");
  EXPECT_EQ(Load_ini(app.c_str()), 1);
  EXPECT_EQ(ShortStringText(TcpSettings().Address), "10.7.7.7");
}

TEST_F(LoadIniTest, EmptyOrNullDirectoryMeansTheCurrentDirectory) {
  WriteIni("Address=10.1.2.3\r\nPort=4000\r\n");
  const fs::path old = fs::current_path();
  // The working directory is changed because an empty or null directory leaves only the bare file
  // name, which is resolved against it.
  fs::current_path(dir_);
  EXPECT_EQ(Load_ini(""), 1);
  // The reset between the two loads makes sure the null-directory result comes from its own read,
  // not from what the first load left.
  ResetDirectStateForTesting();
  EXPECT_EQ(Load_ini(nullptr), 1);
  EXPECT_EQ(TcpSettings().Port, 4000);
  fs::current_path(old);
}

TEST_F(LoadIniTest, StdcallTwinGivesTheSameSettingsAndOneRecordMore) {
  WriteIni("Use=1\r\nSecAddress=10.2.2.2\r\nSecPort=4200\r\nTimeOut=3000\r\n");
  int mark = testing::LastSequence();
  const int32_t plain = Load_ini(Dir().c_str());
  const TTCPIPSettings first = TcpSettings();
  const auto plainRecords = testing::RecordsSince(mark);

  ResetDirectStateForTesting();
  mark = testing::LastSequence();
  EXPECT_EQ(Load_ini_S(Dir().c_str()), plain);
  const TTCPIPSettings second = TcpSettings();
  const auto stdcallRecords = testing::RecordsSince(mark);
  // Both records start from a fresh all-zero state, so the same file must give byte-for-byte equal
  // records.
  EXPECT_EQ(0, std::memcmp(&first, &second, sizeof first));
  // The wrapper adds exactly one record, and it comes first.
  ASSERT_EQ(stdcallRecords.size(), plainRecords.size() + 1);
  EXPECT_EQ(stdcallRecords[0].message, "StdCall interface load INI from " + Dir());
  EXPECT_EQ(stdcallRecords[0].procedure, "UnitTamlixDirect.Load_INI");
}

// Another program that keeps the file locked, with either kind of lock, does
// not hold the host up: the load waits a bounded while (2 s), then reads the
// file without the lock. The holder would let go only after 30 s.
TEST_F(LoadIniTest, FileLockedByAnotherProgramIsReadAfterABoundedWait) {
  WriteIni("Address=10.1.2.3\r\nPort=4000\r\nTimeOut=2500\r\nHeaderlength=1\r\n");
  // The load is checked against each kind of lock the holder can take, in turn.
  for (const auto kind : {tamlix::testing::LockHolder::Kind::Record,
                          tamlix::testing::LockHolder::Kind::OpenFileDescription}) {
    SCOPED_TRACE(tamlix::testing::LockHolder::Name(kind));
    ResetDirectStateForTesting();
    tamlix::testing::LockHolder holder((dir_ / "TamlixTCP.INI").string(), kind);
    ASSERT_TRUE(holder.Holding());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Load_ini(Dir().c_str()), 1);
    // The 10-second bound sits well below the holder's 30 s, so passing it shows the load did not
    // wait for the lock to be released.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    const TTCPIPSettings s = TcpSettings();
    EXPECT_EQ(s.Port, 4000);
    EXPECT_EQ(ShortStringText(s.Address), "10.1.2.3");
    EXPECT_EQ(s.TimeOut, 2500u);
    EXPECT_EQ(s.Headerlength, 1);
  }
}

}  // namespace
}  // namespace tamlix::direct
