/*
 * Tests CheckSessionInUse and ClearSessionLock against the real file system. A free session gets a
 * new one-line lock file, and whatever already lies at the lock path decides between "in use" and
 * an ESessionLockError carrying an errno. sys::FailNth makes chosen open, write, close or unlink
 * calls fail, to show that failed checks leave no file and failed clears stay quiet. Eight
 * processes racing per round must yield exactly one winner.
 */
#include "UnitCheckSessions.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>

#include "CoreTestSupport.h"
#include "platform/DateTime.h"
#include "platform/tests/TestProcesses.h"

namespace tamlix::core::testing {
namespace {

using LockTest = CoreTest;

TEST_F(LockTest, CreatesOneDateLineInTheExecutablesDirectory) {
  std::string s = Session("create");
  ASSERT_FALSE(CheckSessionInUse(s));
  std::string text = ReadFile(LockPath(s));
  // The size guard keeps the substr below in range, since the text must end in CRLF.
  ASSERT_GE(text.size(), 4u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  // The first newline being the last byte means the file holds exactly one line.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line only: " << text;
  platform::LocalTime now = platform::NowLocal();
  EXPECT_EQ(text.find(platform::ShortDateText(now) + " "), 0u) << text;
}

// What may already lie at the lock file's path: a file (or a link to one)
// means in use and is left as it is; a directory, or a link to nowhere, is
// no lock, and no lock can be made there.
TEST_F(LockTest, WhatLiesAtThePathDecidesInUseOrFailure) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> place;
    int error;  // 0: in use
  } cases[] = {
      {"file", [](const std::string& p) { WriteFile(p, "from elsewhere"); }, 0},
      {"link to a file",
       [](const std::string& p) {
         WriteFile(p + ".target", "from elsewhere");
         fs::create_symlink(p + ".target", p);
       },
       0},
      {"directory", [](const std::string& p) { fs::create_directory(p); }, EISDIR},
      {"link to nowhere", [](const std::string& p) { fs::create_symlink(p + ".nowhere", p); }, EEXIST},
  };
  for (const Case& c : cases) {
    std::string session = Session(std::string("present_") + c.name);
    std::string path = LockPath(session);
    c.place(path);
    // The entry type is taken before the check, so the comparison after it shows the check neither
    // replaced nor removed what was placed.
    auto before = fs::symlink_status(path).type();
    if (c.error == 0) {
      EXPECT_TRUE(CheckSessionInUse(session)) << c.name;
      EXPECT_EQ(ReadFile(path), "from elsewhere") << c.name;
    } else {
      try {
        CheckSessionInUse(session);
        ADD_FAILURE() << c.name << ": no error";
      } catch (const ESessionLockError& e) {
        EXPECT_EQ(e.Error(), c.error) << c.name;
      }
    }
    EXPECT_EQ(fs::symlink_status(path).type(), before) << c.name << ": changed";
    // Only the "link to a file" case made a target; for the other cases this remove finds nothing
    // to delete.
    fs::remove(path + ".target");
    fs::remove(path);
  }
}

TEST_F(LockTest, ProcessesRacingForOneSessionHaveOneWinner) {
  for (int round = 0; round < 10; ++round) {
    std::string s = Session("race" + std::to_string(round));
    // Each process reports 0 when it made the lock, 1 when it found the session in use, and 2 when
    // the check threw.
    std::vector<int> codes = tamlix::testing::RunTogether(8, [&](int) {
      try {
        return CheckSessionInUse(s) ? 1 : 0;
      } catch (...) {
        return 2;
      }
    });
    // One winner plus seven in use accounts for all eight, so any error (code 2) fails one of
    // these counts.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 1) << "round " << round << ": winners";
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 1), 7) << "round " << round << ": the others find it in use";
  }
}

TEST_F(LockTest, FailuresRaiseAndLeaveNoFile) {
  struct Case {
    const char* name;
    sys::Call call;
  } cases[] = {{"create", sys::Call::Open}, {"write", sys::Call::Write}, {"close", sys::Call::Close}};
  for (const Case& c : cases) {
    std::string s = Session(std::string("fail_") + c.name);
    // The chosen call is made to fail with ENOSPC, and ClearFaults removes the fault before the
    // next case.
    sys::FailNth(c.call, 1, ENOSPC);
    EXPECT_THROW(CheckSessionInUse(s), ESessionLockError) << c.name;
    sys::ClearFaults();
    EXPECT_FALSE(FileExists(LockPath(s))) << c.name;
  }
}

TEST_F(LockTest, SessionIdThatIsAPathIsRefused) {
  std::string s = Session("dir");
  // An id containing "/../" must be refused before any file is made, so no escape.lck appears in
  // the executable's directory.
  EXPECT_THROW(CheckSessionInUse(s + "/../escape"), ESessionLockError);
  EXPECT_FALSE(FileExists(platform::ExecutableDirectory() + "escape.lck"));
}

// A clear removes the file that the check made, and nothing that took its
// place; a failed delete is silent and leaves the file.
TEST_F(LockTest, ClearRemovesOnlyTheFileThatWasMade) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> after_check;
    bool fail_unlink;
    bool stays;
  } cases[] = {
      {"as made", [](const std::string&) {}, false, false},
      {"removed meanwhile", [](const std::string& p) { ::unlink(p.c_str()); }, false, false},
      {"replaced by another file",
       [](const std::string& p) {
         // The rename puts a different file at the lock's path, which the clear must leave in
         // place.
         WriteFile(p + ".new", "someone else\r\n");
         ::rename((p + ".new").c_str(), p.c_str());
       },
       false, true},
      {"delete fails", [](const std::string&) {}, true, true},
  };
  for (const Case& c : cases) {
    // The case's index names the session, for example clear_0 through clear_3.
    std::string s = Session(std::string("clear_") + std::to_string(&c - cases));
    TSessionLock made;
    // Passing &made has the check record the lock it created, and the clear later acts only on
    // that record.
    ASSERT_FALSE(CheckSessionInUse(s, &made)) << c.name;
    EXPECT_EQ(made.Path, LockPath(s)) << c.name;
    c.after_check(made.Path);
    if (c.fail_unlink) sys::FailNth(sys::Call::Unlink, 1, EBUSY);
    ClearSessionLock(made);
    sys::ClearFaults();
    // The file stays only where another file took its place or the unlink was made to fail with
    // EBUSY.
    EXPECT_EQ(FileExists(made.Path), c.stays) << c.name;
  }
}

}  // namespace
}  // namespace tamlix::core::testing
