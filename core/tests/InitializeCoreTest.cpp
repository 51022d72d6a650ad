/*
 * Tests InitializeCore through the exported entry, on a CoreTest fixture that gives each test its
 * own session IDs, lock paths, connection-state double (net_), debug ring reader and fault
 * injection. Most tests run a start and then check the return value, InUse, the lock file and the
 * fields kept in Core(). They also check the exact sequence of ring records the start wrote.
 * Records are told apart from earlier ones by their Sequence, so each check reads only what its
 * own call added. The last tests cover an unload with lock files from several starts, a ring that
 * cannot open, and the socket error handler.
 */
#include <sys/stat.h>

#include <cerrno>

#include "CoreTestSupport.h"
#include "UnitCheckSessions.h"

namespace tamlix::core::testing {
namespace {

// Every record that InitializeCore writes carries this procedure name, so the tests compare
// Procedure against it.
constexpr const char* kInitProc = "UnitCoreDataModule.InitializeCore";

// Distinct empty callbacks: which one Core() keeps is told apart by address alone.
void ReplyA(const char*) {}
void ReplyB(const char*) {}
void TimerA() {}
void TimerB() {}

using InitializeCoreTest = CoreTest;

TEST_F(InitializeCoreTest, SuccessfulStartKeepsSettingsAndRecordsEachStep) {
  std::string s = Session("ok");
  TTCPIPSettings settings = MakeSettings(4711, "*switch.example", 2500);
  int32_t in_use = 7;
  ASSERT_EQ(::InitializeCore(s.c_str(), ReplyA, &settings, TimerA, &in_use), 1);
  EXPECT_EQ(in_use, 7);
  EXPECT_TRUE(FileExists(LockPath(s)));

  TCoreState& g = Core();
  EXPECT_EQ(CurrentSessionName(), s);
  EXPECT_EQ(g.Port, 4711);
  EXPECT_EQ(g.Host, "*switch.example");
  // 2500 ms rounds to 2: whole is 2 and the rest is exactly 500, and an even whole stays.
  EXPECT_EQ(g.SelectTimeoutSeconds.load(), 2);
  EXPECT_EQ(g.ReadCallback.load(), &ReplyA);
  EXPECT_EQ(g.TimerCallback.load(), &TimerA);
  // No dial is expected here, so the fixture's default connection state is not a modem alone.
  EXPECT_EQ(net_.dials, 0);

  std::vector<Rec> recs = ReadRing();
  EXPECT_EQ(Messages(recs), (std::vector<std::string>{"Begin Core Initialization", "Check Session In Use Passed",
                                                       "End Socket Connection Attemp",
                                                       "Core Initialization Succeeded"}));
  for (const Rec& r : recs) {
    EXPECT_EQ(r.Module, "TamlixCore.dll");
    EXPECT_EQ(r.Procedure, kInitProc);
    EXPECT_EQ(r.Session, s);
    EXPECT_EQ(r.Detail, "");
    EXPECT_EQ(r.Data, "");
  }
}

TEST_F(InitializeCoreTest, RefusedStartReports101AndChangesOnlyTheTimerCallback) {
  std::string a = Session("first");
  std::string b = Session("taken");
  TTCPIPSettings first = MakeSettings(1, "10.0.0.1", 1000);
  TTCPIPSettings second = MakeSettings(2, "10.0.0.2", 9000);
  int32_t in_use = 0;
  ASSERT_EQ(::InitializeCore(a.c_str(), ReplyA, &first, TimerA, &in_use), 1);
  WriteFile(LockPath(b), "someone else\r\n");
  // The first start wrote four records, so back() is safe; later records have a higher Sequence.
  int mark = ReadRing().back().Sequence;

  EXPECT_EQ(::InitializeCore(b.c_str(), ReplyB, &second, TimerB, &in_use), 0);
  EXPECT_EQ(in_use, 101);
  EXPECT_EQ(ReadFile(LockPath(b)), "someone else\r\n");

  TCoreState& g = Core();
  EXPECT_TRUE(g.SessionInUse);
  EXPECT_EQ(CurrentSessionName(), a);
  EXPECT_EQ(g.Port, 1);
  EXPECT_EQ(g.Host, "10.0.0.1");
  EXPECT_EQ(g.SelectTimeoutSeconds.load(), 1);
  EXPECT_EQ(g.ReadCallback.load(), &ReplyA);
  // InitializeCore stores TimerCallback before the lock check, so a refused start still replaces
  // it while every other field keeps the first start's values.
  EXPECT_EQ(g.TimerCallback.load(), &TimerB);

  std::vector<Rec> recs;
  for (const Rec& r : ReadRing())
    if (r.Sequence > mark) recs.push_back(r);
  EXPECT_EQ(Messages(recs), (std::vector<std::string>{"Begin Core Initialization", "Session " + b + " is in use",
                                                       "Core Initialization Failed"}));
  for (const Rec& r : recs) EXPECT_EQ(r.Session, b);
}

TEST_F(InitializeCoreTest, LongSessionIdIsCutInRecordsButNotInTheLockName) {
  std::string s = Session(std::string(200, 'x'));
  WriteFile(LockPath(s), "");
  int32_t in_use = 0;
  // Null settings never matter here: the in-use check throws before Settings is read, giving
  // exactly three records.
  EXPECT_EQ(::InitializeCore(s.c_str(), nullptr, nullptr, nullptr, &in_use), 0);
  EXPECT_EQ(in_use, 101);
  std::vector<Rec> recs = ReadRing();
  ASSERT_EQ(recs.size(), 3u);
  // Records cut message and session to 255 characters; the lock path uses the whole ID, which is
  // why the file written above is found.
  EXPECT_EQ(recs[1].Message, ("Session " + s + " is in use").substr(0, 255));
  EXPECT_EQ(recs[1].Session, s.substr(0, 255));
}

// 3500 ms gives 4 because the whole 3 is odd. 0x80000000 ms is 2147483 s with a rest of 648, so it
// rounds up to 2147484. The division is unsigned, so no case turns negative.
TEST(RoundTimeOutSecondsTest, HalfGoesToEvenAndTheCountIsUnsigned) {
  struct Case {
    uint32_t ms;
    int32_t seconds;
  } cases[] = {{0, 0},       {499, 0},      {500, 0},           {501, 1},          {1499, 1},
               {1500, 2},    {2500, 2},     {3500, 4},          {999999, 1000},    {0x80000000u, 2147484},
               {0xFFFFFFFFu, 4294967}};
  for (const Case& c : cases) EXPECT_EQ(RoundTimeOutSeconds(c.ms), c.seconds) << c.ms << " ms";
}

TEST_F(InitializeCoreTest, TimeOutWithTopBitSetIsAHugeWait) {
  std::string s = Session("huge");
  TTCPIPSettings settings = MakeSettings(1, "127.0.0.1", 0x80000000u);
  int32_t in_use = 0;
  ASSERT_EQ(::InitializeCore(s.c_str(), nullptr, &settings, nullptr, &in_use), 1);
  // The top bit set stays a large positive count of seconds, not a negative time-out.
  EXPECT_EQ(Core().SelectTimeoutSeconds.load(), 2147484);
}

TEST_F(InitializeCoreTest, DialsOnlyWhenTheStateIsModemAlone) {
  struct Case {
    uint32_t flags;
    uint32_t result;
    bool dials;
  } cases[] = {{0x01, 0, true}, {0x01, 633, true}, {0x11, 0, false}, {0x03, 0, false},
               {0x00, 0, false}, {0x02, 0, false}, {0x10, 0, false}};
  int n = 0;
  for (const Case& c : cases) {
    // A new session per case, since each successful start leaves its lock file and would refuse a
    // repeat.
    std::string s = Session("dial" + std::to_string(n++));
    net_.flags = c.flags;
    net_.dial_result = c.result;
    // Dials is reset so that each case counts only its own call.
    net_.dials = 0;
    TTCPIPSettings settings = MakeSettings(1, "127.0.0.1", 1000);
    int32_t in_use = 0;
    // An empty ring gives mark 0, so every record counts.
    int mark = ReadRing().empty() ? 0 : ReadRing().back().Sequence;
    ASSERT_EQ(::InitializeCore(s.c_str(), nullptr, &settings, nullptr, &in_use), 1);
    // Per the table, only flags of exactly 0x01 lead to a dial; the dial result shows up only in a
    // record.
    EXPECT_EQ(net_.dials, c.dials ? 1 : 0) << "flags " << c.flags;
    std::vector<std::string> msgs;
    for (const Rec& r : ReadRing())
      if (r.Sequence > mark) msgs.push_back(r.Message);
    std::vector<std::string> want{"Begin Core Initialization", "Check Session In Use Passed"};
    if (c.dials) want.push_back("Dialup Error = " + std::to_string(c.result));
    want.push_back("End Socket Connection Attemp");
    want.push_back("Core Initialization Succeeded");
    EXPECT_EQ(msgs, want) << "flags " << c.flags;
  }
}

TEST_F(InitializeCoreTest, BadInputFailsWithoutTouchingInUseOrLeavingALock) {
  TTCPIPSettings settings = MakeSettings(1, "127.0.0.1", 1000);
  const std::vector<std::string> refused{"Begin Core Initialization", "Core Initialization Failed"};
  struct Case {
    const char* name;
    bool null_settings;
    const char* suffix;  // appended to the session ID
    bool fail_create;
    bool directory;  // a directory lies where the lock file would go
    // "settings absent" gets past the lock check and then fails, so the catch removes the lock
    // file that this start made. The other three cases fail inside CheckSessionInUse before any
    // file is made.
    std::vector<std::string> records;
  } cases[] = {{"settings absent", true, "", false, false,
                {"Begin Core Initialization", "Check Session In Use Passed", "Core Initialization Failed"}},
               {"id is a path", false, "/sub", false, false, refused},
               {"lock cannot be made", false, "", true, false, refused},
               {"lock name is a directory", false, "", false, true, refused}};
  for (const Case& c : cases) {
    // The case's index (&c - cases) keeps the sessions apart.
    std::string s = Session(std::string("bad_") + std::to_string(&c - cases)) + c.suffix;
    // Only the first open fails, with EROFS: exclusive creation throws, and no file is left.
    if (c.fail_create) sys::FailNth(sys::Call::Open, 1, EROFS);
    if (c.directory) {
      // A directory is not a File to Look, so O_EXCL gets EEXIST, the second Look still sees a
      // directory, and EISDIR is thrown.
      ASSERT_EQ(::mkdir(LockPath(s).c_str(), 0755), 0);
    }
    int32_t in_use = 7;
    int mark = ReadRing().empty() ? 0 : ReadRing().back().Sequence;
    EXPECT_EQ(::InitializeCore(s.c_str(), ReplyA, c.null_settings ? nullptr : &settings, TimerA, &in_use), 0)
        << c.name;
    // Faults are cleared at once so that none carries into the ring reads or later cases.
    sys::ClearFaults();
    EXPECT_EQ(in_use, 7) << c.name;
    EXPECT_EQ(FileExists(LockPath(s)), c.directory) << c.name;
    // SessionName is set only after settings are read, so every case leaves it empty.
    EXPECT_EQ(CurrentSessionName(), "") << c.name;
    EXPECT_FALSE(Core().SessionInUse) << c.name;
    std::vector<std::string> records;
    for (const Rec& r : ReadRing())
      if (r.Sequence > mark) records.push_back(r.Message);
    EXPECT_EQ(records, c.records) << c.name;
    // The directory is removed so that it cannot block later tests.
    if (c.directory) ::rmdir(LockPath(s).c_str());
  }
}

TEST_F(InitializeCoreTest, AbsentSessionWritesOneRecordAndNothingElse) {
  int32_t in_use = 7;
  EXPECT_EQ(::InitializeCore(nullptr, ReplyA, nullptr, TimerA, &in_use), 0);
  EXPECT_EQ(in_use, 7);
  // A null session returns before TimerCallback is stored, so it stays null and only one record,
  // with an empty session, is written.
  EXPECT_EQ(Core().TimerCallback.load(), nullptr);
  std::vector<Rec> recs = ReadRing();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Message, "Core Initialization Failed");
  EXPECT_EQ(recs[0].Session, "");
}

TEST_F(InitializeCoreTest, AbsentInUseIsNeverWritten) {
  std::string s = Session("noinuse");
  TTCPIPSettings settings = MakeSettings(1, "127.0.0.1", 1000);
  EXPECT_EQ(::InitializeCore(s.c_str(), nullptr, &settings, nullptr, nullptr), 1);
  // The refused start never writes through the null InUse but still sets SessionInUse.
  EXPECT_EQ(::InitializeCore(s.c_str(), nullptr, &settings, nullptr, nullptr), 0);
  EXPECT_TRUE(Core().SessionInUse);
}

// The unload removes every lock file that a start of this process made, also
// after a second start of the same session was refused and after a second
// session, but never one that a start found present, nor one that another
// process put in the place of a file made here.
TEST_F(InitializeCoreTest, UnloadRemovesEveryLockThisProcessMadeAndNoOther) {
  std::string twice = Session("twice");
  std::string second = Session("second");
  std::string foreign = Session("foreign");
  std::string replaced = Session("replaced");
  TTCPIPSettings settings = MakeSettings(1, "127.0.0.1", 1000);
  WriteFile(LockPath(foreign), "someone else\r\n");
  struct Start {
    const std::string& session;
    TamlixBool result;
    int32_t in_use;
  } starts[] = {{twice, 1, 0}, {twice, 0, 101}, {second, 1, 0}, {foreign, 0, 101}, {replaced, 1, 0}};
  for (const Start& start : starts) {
    int32_t in_use = 0;
    EXPECT_EQ(::InitializeCore(start.session.c_str(), nullptr, &settings, nullptr, &in_use), start.result)
        << start.session;
    EXPECT_EQ(in_use, start.in_use) << start.session;
  }
  EXPECT_EQ(CurrentSessionName(), replaced);
  WriteFile(LockPath(replaced) + ".new", "someone else\r\n");
  // rename puts a new file, with another inode, at the path; ClearSessionLock compares device and
  // inode and leaves it.
  ASSERT_EQ(::rename((LockPath(replaced) + ".new").c_str(), LockPath(replaced).c_str()), 0);

  // The unload runs ClearOwnLocks over OwnLocks: twice, second and replaced, each checked against
  // the file it made.
  Unload();
  EXPECT_FALSE(FileExists(LockPath(twice)));
  EXPECT_FALSE(FileExists(LockPath(second)));
  EXPECT_EQ(ReadFile(LockPath(foreign)), "someone else\r\n");
  EXPECT_EQ(ReadFile(LockPath(replaced)), "someone else\r\n");
}

TEST_F(InitializeCoreTest, RingThatCannotOpenIsReportedOnceAndTheCoreStillWorks) {
  Unload();
  ::shm_unlink(ring_.c_str());
  sys::FailNth(sys::Call::ShmOpen, 1, EACCES);
  ::testing::internal::CaptureStderr();
  LibraryLoad();
  // The fixture is told the library is loaded again.
  loaded_ = true;
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("debug ring not available"), std::string::npos) << err;
  // Exactly one line on stderr: the ring failure is reported once, and the rest of the load runs
  // on.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(DebugSharedView(), nullptr);

  std::string s = Session("noring");
  TTCPIPSettings settings = MakeSettings(1, "127.0.0.1", 1000);
  int32_t in_use = 0;
  EXPECT_EQ(::InitializeCore(s.c_str(), nullptr, &settings, nullptr, &in_use), 1);
}

TEST_F(InitializeCoreTest, WinSockPortErrorStoresTheEventsText) {
  const char* texts[] = {"General Socket Error",
                         "An error occurred when trying to write to the socket connection.",
                         "An error occurred when trying to read from the socket connection.",
                         "A connection request that was already accepted could not be completed.",
                         "An error occurred when trying to close a connection.",
                         "A problem occurred when trying to accept a client connection request."};
  TdtmdlCore& module = *Core().dtmdlCore;
  // A fresh state never had a socket error, so the text is all zeros.
  EXPECT_EQ(Core().LastSocketError.ErrorText[0], '\0');  // never opened: zeros
  for (int kind = 0; kind < 6; ++kind) {
    int code = 10050 + kind;
    module.WinSockPortError(&module.WinSockPort, -1, kind, code);
    // The handler clears the caller's code after storing it; the flag stored is always 0.
    EXPECT_EQ(code, 0);
    int32_t stored_code = Core().LastSocketError.ErrorCode;
    int32_t stored_flag = Core().LastSocketError.ErrorFlag;
    EXPECT_EQ(stored_code, 10050 + kind);
    EXPECT_EQ(stored_flag, 0);
    EXPECT_STREQ(Core().LastSocketError.ErrorText, texts[kind]);
  }
}

}  // namespace
}  // namespace tamlix::core::testing
