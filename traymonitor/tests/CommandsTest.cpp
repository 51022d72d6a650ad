// The operator commands and the built-in test claim.
#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "FormTestSupport.h"
#include "TrayIcon.h"
#include "platform/Sys.h"

namespace tamlix::brindlemoss::test {
namespace {

// The claim is checked only by its shape: 19 opening bytes, a 45-byte block, thirteen segments
// laid end to end, and one closing byte. The values inside are taken as they stand.
TEST(TestClaimTest, LayoutOfTheFrame) {
  const std::string claim(TestClaim);
  // Offsets 0 to 528 hold the opening bytes, the block and the segments, and offset 529 holds the
  // last byte that back() checks.
  ASSERT_EQ(claim.size(), 530u);
  EXPECT_EQ(claim.substr(0, 19), "\x02" "0525" "011Brindlemoss");
  EXPECT_EQ(claim.back(), '\x03');
  // 67 is the sum over the thirteen segments of fields plus one: 54 fields (15+1+18+2+9+9) plus
  // one leading separator in each of the 13. No separator occurs outside a segment.
  EXPECT_EQ(std::count(claim.begin(), claim.end(), '\x1C'), 67);
  // Thirteen dashes means one per segment leader, so no dash appears anywhere else in the frame.
  EXPECT_EQ(std::count(claim.begin(), claim.end(), '-'), 13);
  // A NUL would cut short any copy made through a NUL-terminated text.
  EXPECT_EQ(claim.find('\0'), std::string::npos);
  EXPECT_EQ(claim.substr(19, 45), "20000251B1CERT V5 011070000240 20010401V5GIN ");

  // Each row gives a segment's start, its length, its two-digit number, and how many fields follow
  // its leader.
  const struct {
    size_t offset, length;
    const char* number;
    int fields;
  } segments[] = {{64, 134, "01", 15}, {198, 19, "04", 1},  {217, 112, "07", 18}, {329, 19, "02", 2},
                  {348, 77, "03", 9},  {425, 6, "05", 0},   {431, 6, "06", 0},    {437, 6, "08", 0},
                  {443, 62, "11", 9},  {505, 6, "09", 0},   {511, 6, "10", 0},    {517, 6, "12", 0},
                  {523, 6, "13", 0}};
  // Segments must follow one another with no gap. The first starts at 64 = 19 + 45, right after
  // the opening bytes and the block.
  size_t next = 64;
  for (const auto& s : segments) {
    SCOPED_TRACE(s.number);
    // For example, the second segment must start at 64 + 134 = 198.
    EXPECT_EQ(s.offset, next);
    const std::string segment = claim.substr(s.offset, s.length);
    // Every segment opens with the same six-byte leader: dash, separator, "AM" and its two-digit
    // number.
    EXPECT_EQ(segment.substr(0, 6), std::string("-\x1C" "AM") + s.number);
    // The leader's own separator plus one per field, so segment 01 holds 16 and segments 05, 06,
    // 08, 09, 10, 12 and 13 hold only one.
    EXPECT_EQ(std::count(segment.begin(), segment.end(), '\x1C'), s.fields + 1);
    EXPECT_EQ(std::count(segment.begin(), segment.end(), '-'), 1);
    next = s.offset + s.length;
  }
  // The last segment ends at 523 + 6 = 529, which leaves only the closing byte.
  EXPECT_EQ(next, 529u);
  // Fixed values around the test values.
  EXPECT_EQ(claim.substr(217 + 6, 5), "\x1C" "EM1" "\x1C");
  // This value is searched for anywhere in the claim, not at a fixed offset.
  EXPECT_NE(claim.find("\x1C" "D700006094268" "\x1C"), std::string::npos);
  EXPECT_EQ(claim.substr(443 + 6, 7), "\x1C" "D9557{");
  EXPECT_EQ(claim.substr(198 + 6, 13), "\x1C" "C2" "CARD12345 ");
}

// Each test writes its own [700] section and starts the real window against the fake master
// library.
class CommandsTest : public FormTest {
 protected:
  // The section text goes below a "[700]" header. The default arguments turn logging on, so each
  // command's log line can be read back.
  void StartSession(const std::string& section, std::vector<std::string> args = {"700", "LOG"}) {
    Product("[700]\n" + section);
    Start(std::move(args));
  }
  // Returns an empty string when no line has been logged yet.
  std::string LastLog() {
    const auto lines = LogMessages();
    return lines.empty() ? std::string() : lines.back();
  }
};

TEST_F(CommandsTest, SendTestClaimHandsTheClaimOverAndShowsIt) {
  StartSession("SessionType=2\n");
  // Text already in the Send pane shows that the claim is appended to it, not put in its place.
  form->MemoSend->setPlainText("earlier");
  form->btnTest->click();
  // One ProcessData call per click, and the fake records the text, the message buffer handed in
  // and the two integer arguments.
  ASSERT_EQ(master.processCalls, 1);
  EXPECT_EQ(master.processTexts[0], std::string(TestClaim));
  EXPECT_EQ(master.processMsgIn[0], "test");
  EXPECT_EQ(master.processArgs, (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(LastLog(), "Session ID 700 Send Test Claim");
  // A second click shows that each click appends one more copy of the claim.
  form->btnTest->click();
  // The expected pane line is built one character per claim byte.
  const QString claim = QString::fromLatin1(TestClaim.data(), static_cast<qsizetype>(TestClaim.size()));
  EXPECT_EQ(Lines(form->MemoSend), (QStringList{"earlier", claim, claim}));
}

TEST_F(CommandsTest, SendTestClaimFailureLines) {
  StartSession("SessionType=2\n");
  // A zero result makes the send fail. The failure line is "Send Failed" joined directly to the
  // message buffer.
  master.processResult = 0;
  form->btnTest->click();
  // The first failure leaves the buffer as it was handed in, so "test" shows. Once the fake fills
  // the buffer, its own text shows instead.
  master.processFills = true;
  master.processMsg = "no switch";
  form->btnTest->click();
  EXPECT_EQ(Lines(form->MemoSend), (QStringList{"Send Failedtest", "Send Failedno switch"}));
  // A failed send is reported only in the Send pane, never in a message box.
  EXPECT_EQ(boxes->count, 0);
}

TEST_F(CommandsTest, ClearEmptiesOnlySendAndReceive) {
  StartSession("SessionType=2\n");
  form->MemoSend->setPlainText("send");
  form->MemoReceive->setPlainText("receive");
  // The other two panes are captured before the click to prove that Clear leaves them alone.
  const QStringList messages = Lines(form->Memo);
  const QStringList settings = Lines(form->MemoSettings);
  form->Button4->click();
  EXPECT_TRUE(Lines(form->MemoSend).isEmpty());
  EXPECT_TRUE(Lines(form->MemoReceive).isEmpty());
  EXPECT_EQ(Lines(form->Memo), messages);
  EXPECT_EQ(Lines(form->MemoSettings), settings);
  EXPECT_EQ(LastLog(), "Session ID 700 Clear button pressed");
}

TEST_F(CommandsTest, MinimizeHidesAndTheTrayDoubleClickShows) {
  StartSession("SessionType=2\n");
  // This drives the tray manager's window procedure with a left double-click on this icon, as the
  // notification area would.
  auto doubleClick = [this] {
    tray::IconManager().TrayWndProc(tray::TrayCallbackMessage(), form->TrayNotifyIcon->Id(),
                                    tray::WM_LBUTTONDBLCLK);
  };
  doubleClick();
  EXPECT_TRUE(form->isVisible());
  // A double click never toggles: a window that is already shown stays shown.
  doubleClick();  // already shown: stays shown
  EXPECT_TRUE(form->isVisible());
  // A window minimised by the window manager is still visible. The double click restores it rather
  // than hiding it.
  form->showMinimized();  // the window manager's minimise
  doubleClick();
  EXPECT_TRUE(form->isVisible());
  EXPECT_FALSE(form->isMinimized());
  // Minimize hides the window outright, so only the tray icon remains.
  form->Button2->click();
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(LastLog(), "Session ID 700 Minimized pressed");
  doubleClick();
  EXPECT_TRUE(form->isVisible());
  // Showing the window from the tray writes no log line, so the last line is still Minimize's.
  EXPECT_EQ(LastLog(), "Session ID 700 Minimized pressed");  // the double click logs nothing
}

TEST_F(CommandsTest, CommandsWriteNoLogLinesWithLoggingOff) {
  // A type 4 session with no "LOG" argument. Each command runs, but the log switch is off.
  StartSession("SessionType=4\nFile_Source=" + File("in") + "\n", {"700"});
  form->Button2->click();
  form->Button4->click();
  form->btnTest->click();
  form->btnFile->click();
  // Terminate ends the event loop with exit code 0.
  EXPECT_EQ(RunLoop([this] { form->Button1->click(); }), 0);
  // Not even an empty log file is created while logging is off.
  EXPECT_FALSE(std::filesystem::exists(File("Brindlemoss.LOG")));
}

class TestFileTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    previous_ = std::filesystem::current_path();
    // The default file names are relative, so they must land in the test folder. TearDown restores
    // the previous folder.
    std::filesystem::current_path(dir);  // the default names are relative
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    CommandsTest::TearDown();
  }
  // The exact bytes every written test file must hold: the claim followed by CR LF.
  const std::string content = std::string(TestClaim) + "\r\n";

 private:
  std::filesystem::path previous_;
};

TEST_F(TestFileTest, WritesTheClaimWithCrLfIntoFileSource) {
  StartSession("SessionType=4\nFile_Source=" + File("in.txt") + "\nFile_Dest=" + File("out.txt") + "\n");
  // The old content is longer than the claim, so a write that failed to truncate would leave a
  // tail and fail the comparison.
  WriteFile(File("in.txt"), "an older, longer claim file than the new one ........................");
  WriteFile(File("out.txt"), "reply");
  form->btnFile->click();
  EXPECT_EQ(ReadFile(File("in.txt")), content);
  // 530 claim bytes plus CR and LF give 532.
  EXPECT_EQ(content.size(), 532u);
  // Creating the test file also deletes the destination file, so no earlier reply is left behind.
  EXPECT_FALSE(std::filesystem::exists(File("out.txt")));
  EXPECT_EQ(LastLog(), "Session ID 700 Create test file");
}

TEST_F(TestFileTest, BothKeysAbsentUseTheDefaultNames) {
  StartSession("SessionType=4\n");
  // With both keys absent, the default names are used as plain file names in the current folder,
  // backslash included.
  WriteFile(File("c:\\out.txt"), "reply");
  form->btnFile->click();
  EXPECT_EQ(ReadFile(File("c:\\in.txt")), content);
  EXPECT_FALSE(std::filesystem::exists(File("c:\\out.txt")));
}

// When both keys name one file, it is deleted first and then written, so it ends up holding the
// new claim.
TEST_F(TestFileTest, OneFileForBothKeysIsDeletedThenWritten) {
  StartSession("SessionType=4\nFile_Source=same.txt\nFile_Dest=same.txt\n");
  WriteFile(File("same.txt"), "old");
  form->btnFile->click();
  EXPECT_EQ(ReadFile(File("same.txt")), content);
}

TEST_F(TestFileTest, TypeThatIsNoLongerANumberTouchesNoFile) {
  StartSession("SessionType=4\nFile_Source=in.txt\nFile_Dest=out.txt\n");
  WriteFile(File("out.txt"), "reply");
  // The settings are rewritten after start-up. The command reads the type again at click time, and
  // the missing section reads as "Error".
  Product("[701]\nSessionType=4\n");  // the section has gone since start-up
  form->btnFile->click();
  EXPECT_EQ(boxes->count, 1);
  EXPECT_EQ(boxes->title, "Brindlemoss");
  EXPECT_EQ(boxes->text, "'Error' is not a valid integer value.");
  // The conversion failure stops the command before either file is touched.
  EXPECT_FALSE(std::filesystem::exists(File("in.txt")));
  EXPECT_TRUE(std::filesystem::exists(File("out.txt")));
}

TEST_F(TestFileTest, UnwritableSourceIsReportedAndTheProgramGoesOn) {
  // A regular file where a folder is expected makes the source path impossible to create.
  WriteFile(File("plain"), "a regular file");
  StartSession("SessionType=4\nFile_Source=" + File("plain/in.txt") + "\nFile_Dest=out.txt\n");
  WriteFile(File("out.txt"), "reply");
  form->btnFile->click();
  EXPECT_EQ(boxes->count, 1);
  // The box text starts with "I/O error" followed by the system's description of the failure.
  EXPECT_TRUE(boxes->text.startsWith("I/O error")) << boxes->text.toStdString();
  // The destination is deleted before the source is written, so it is gone even though the write
  // failed.
  EXPECT_FALSE(std::filesystem::exists(File("out.txt")));  // deleted before the failure
  // The failure ends only this command: the window still runs its other buttons.
  form->Button4->click();                                   // still running
  EXPECT_EQ(LastLog(), "Session ID 700 Clear button pressed");
}

// French, made with localedef into a folder of the test's own and in force
// while this lives, as the program's setlocale(LC_ALL, "") sets a locale.
class FrenchLocale {
 public:
  // Builds the locale for `charmap` in a temporary folder and switches the process to it while
  // this object lives.
  explicit FrenchLocale(const std::string& charmap) {
    char folder[] = "/tmp/tamlix-locale-XXXXXX";
    // If the folder cannot be made, folder_ stays empty and made_ stays false, so Made() reports
    // the failure.
    if (!::mkdtemp(folder)) return;
    folder_ = folder;
    const std::string name = "fr_FR." + charmap;
    const std::string command =
        "localedef -c -i fr_FR -f " + charmap + " '" + folder_ + "/" + name + "' >/dev/null 2>&1";
    // localedef's exit code is ignored, because -c can exit non-zero on warnings. Success is
    // judged by the setlocale call below.
    [[maybe_unused]] const int rc = std::system(command.c_str());  // -c: warnings are no failure
    // Saved so the destructor can put the process back in its earlier locale.
    previous_ = std::setlocale(LC_ALL, nullptr);
    // LOCPATH only needs to point at the folder while setlocale loads the locale. The caller's
    // value, or its absence, is restored right after.
    const char* before = std::getenv("LOCPATH");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("LOCPATH", folder_.c_str(), 1);
    // True only if the locale was actually loaded from the folder.
    made_ = std::setlocale(LC_ALL, name.c_str()) != nullptr;
    if (saved) {
      ::setenv("LOCPATH", saved->c_str(), 1);
    } else {
      ::unsetenv("LOCPATH");
    }
  }
  ~FrenchLocale() {
    // The old locale is restored only if this object changed it.
    if (made_) std::setlocale(LC_ALL, previous_.c_str());
    // The folder is removed even when the locale failed to load.
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  bool Made() const { return made_; }

 private:
  std::string folder_;
  std::string previous_;
  bool made_ = false;
};

// The system describes a failure in the locale's language and encoding; the
// box shows its characters, whichever encoding the locale uses.
TEST_F(TestFileTest, FailureDescriptionKeepsTheLocalesCharacters) {
  // The same failure is read under two encodings. Each case decodes the system text with that
  // encoding's reader to get the expected box text.
  struct Case {
    const char* charmap;
    QString (*decode)(const char*);
  } cases[] = {{"UTF-8", [](const char* s) { return QString::fromUtf8(s); }},
               {"ISO-8859-1", [](const char* s) { return QString::fromLatin1(s); }}};
  // Logging is off, so the failed write is the only file write the command makes.
  StartSession("SessionType=4\nFile_Source=in.txt\nFile_Dest=out.txt\n", {"700"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charmap);
    const FrenchLocale french(c.charmap);
    // Without the locale the test cannot check anything, so it stops with a hint on how to get
    // localedef's data.
    ASSERT_TRUE(french.Made()) << "localedef could not make fr_FR." << c.charmap << " (Debian package locales)";
    const std::string_view text = std::strerror(ENOSPC);
    // If the description has no byte above 0x7F, the encoding makes no difference and the case
    // proves nothing.
    if (std::all_of(text.begin(), text.end(), [](char b) { return static_cast<unsigned char>(b) < 0x80; })) {
      GTEST_SKIP() << "the description is plain ASCII here (no translation, or LANGUAGE says otherwise)";
    }
    // The expected text is the system description decoded with this case's encoding.
    const QString description = c.decode(text.data());
    // Reset for each case so that exactly one box per click is counted.
    boxes->count = 0;
    // The first write call fails with ENOSPC, the error whose description was read above.
    sys::FailNth(sys::Call::Write, 1, ENOSPC);
    form->btnFile->click();
    // Faults are cleared before the checks, so later writes, including the next case's, run
    // normally.
    sys::ClearFaults();
    EXPECT_EQ(boxes->count, 1);
    // 28 is ENOSPC's number on Linux. The box shows "I/O error", the number, a colon, the
    // description and a full stop.
    EXPECT_EQ(boxes->text, "I/O error 28: " + description + ".");
  }
}

}  // namespace
}  // namespace tamlix::brindlemoss::test
