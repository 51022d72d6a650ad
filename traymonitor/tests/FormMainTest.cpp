// The session monitor over the real window: start-up, settings pane,
// callbacks, log file, and what a screen reader finds.
#include <QApplication>
#include <QTest>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "FormTestSupport.h"
#include "platform/Sys.h"
#include "platform/tests/AccessibleTree.h"

namespace tamlix::brindlemoss::test {
namespace {

// One type 2 session, with one more key to show in the Settings pane.
const char kDirect[] = "[700]\nSessionType=2\nSerial_Port=1\n";

// Checks for a file without opening it.
bool Exists(const std::string& path) { return std::filesystem::exists(path); }

using FormMainTest = FormTest;

TEST_F(FormMainTest, WithoutTheMasterLibraryOnlyTheFailureLineShows) {
  Product(kDirect);
  // Neither library can be bound as the master library. Start-up must stop at the first step for
  // both.
  for (const std::string& library : {std::string("libTamlixMasterAbsent.so"),
                                    std::string(TEST_MASTER_DIR "libTamlixMasterHalf.so")}) {
    SCOPED_TRACE(library);
    TFormMain& f = Start({"700", "LOG"}, library);
    // Only the load failure line appears; no session lookup follows.
    EXPECT_EQ(Lines(f.Memo), QStringList{"Load TamlixMaster.dll Failed"});
    EXPECT_EQ(f.windowTitle(), "Brindlemoss Utility V1.0");
    // The command line is never read, so no session ID is kept.
    EXPECT_EQ(f.SessionID(), "");  // the command line is not read
    EXPECT_TRUE(f.TrayNotifyIcon->IconVisible());
    // The tray shows whatever image the icon started with, neither the OK nor the error image.
    EXPECT_EQ(shell.shownIcon, f.TrayNotifyIcon->Icon().cacheKey());
    EXPECT_NE(f.TrayNotifyIcon->Icon().cacheKey(), f.OkImage().cacheKey());
    EXPECT_NE(f.TrayNotifyIcon->Icon().cacheKey(), f.ErrorImage().cacheKey());
    EXPECT_TRUE(Lines(f.MemoSettings).isEmpty());
    // The "LOG" argument is never read either, so no log file is written.
    EXPECT_FALSE(Exists(File("Brindlemoss.LOG")));
  }
  // Start-up never got as far as Master_Initialize.
  EXPECT_EQ(master.initCalls, 0);
}

TEST_F(FormMainTest, WindowStartsHiddenWithItsLayout) {
  TFormMain& f = Start({});
  EXPECT_FALSE(f.isVisible());
  EXPECT_EQ(f.size(), QSize(575, 545));
  // The window is kept off the taskbar. The fake shell records it as the only widget whose taskbar
  // button was hidden.
  EXPECT_TRUE(f.TrayNotifyIcon->HideTask());
  EXPECT_EQ(shell.taskButtonHidden, std::vector<QWidget*>{&f});  // no taskbar button
  // The first 17 children must come in component order, matched by objectName.
  const char* order[] = {"TrayNotifyIcon", "Button1", "Button2", "Button3", "Memo", "Label1",
                         "IconOK", "IconError", "MemoSend", "MemoReceive", "Label2", "Label3",
                         "btnTest", "MemoSettings", "Label4", "Button4", "btnFile"};
  const QObjectList children = f.children();
  // More children may follow; only the first 17 are checked.
  ASSERT_GE(children.size(), 17);
  for (int i = 0; i < 17; ++i) EXPECT_EQ(children[i]->objectName(), order[i]) << i;
  // Panes under their labels, top to bottom, read-only.
  const std::pair<QLabel*, QPlainTextEdit*> panes[] = {
      {f.Label4, f.MemoSettings}, {f.Label2, f.MemoSend}, {f.Label3, f.MemoReceive}, {f.Label1, f.Memo}};
  const char* captions[] = {"Settings", "Send", "Receive", "Messages"};
  // Starting at -1 lets the first pane pass the downward-order check.
  int top = -1;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(panes[i].first->text(), captions[i]);
    EXPECT_TRUE(panes[i].second->isReadOnly());
    // Each label sits above its own pane, and each pane sits below the one before it.
    EXPECT_LT(panes[i].first->y(), panes[i].second->y());
    EXPECT_GT(panes[i].second->y(), top);
    top = panes[i].second->y();
  }
  // Both status images are 32 by 32. The OK image and the two type-specific buttons start hidden.
  EXPECT_EQ(f.IconOK->pixmap().size(), QSize(32, 32));
  EXPECT_EQ(f.IconError->pixmap().size(), QSize(32, 32));
  EXPECT_TRUE(f.IconOK->isHidden());
  EXPECT_TRUE(f.btnTest->isHidden());
  EXPECT_TRUE(f.btnFile->isHidden());
}

// Each session type shows its own extra button, and that button must be named too.
TEST_F(FormMainTest, ScreenReaderNamesEachPaneByItsLabel) {
  // Type 2 shows "Send Test Claim", type 4 "Create Test File".
  for (const char* type : {"2", "4"}) {
    SCOPED_TRACE(std::string("type ") + type);
    Product(std::string("[700]\nSessionType=") + type + "\n");
    TFormMain& f = Start({"700"});
    f.show();
    // Every focusable widget in the shown window, mapped to the name a screen reader gets.
    const std::map<QWidget*, QString> names = tamlix::testing::FocusableNames(&f);
    // No focusable widget may have a blank name.
    for (const auto& [w, name] : names) EXPECT_FALSE(name.trimmed().isEmpty()) << w->objectName().toStdString();
    const std::pair<QPlainTextEdit*, const char*> panes[] = {
        {f.MemoSettings, "Settings"}, {f.MemoSend, "Send"}, {f.MemoReceive, "Receive"}, {f.Memo, "Messages"}};
    for (const auto& [pane, label] : panes) {
      // Each pane is focusable exactly once and is named by its label's text.
      ASSERT_EQ(names.count(pane), 1u) << pane->objectName().toStdString();
      EXPECT_EQ(names.at(pane).toStdString(), label);
    }
    // A hidden button must not be focusable, and a visible one must be focusable with a name.
    for (QPushButton* button : {f.Button1, f.Button2, f.Button4, f.btnTest, f.btnFile})
      EXPECT_EQ(names.count(button), button->isVisible() ? 1u : 0u) << button->objectName().toStdString();
  }
}

TEST_F(FormMainTest, SessionNotFound) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string product;
    const char* line;
  } cases[] = {
      {"no argument", {}, kDirect, "Session ID  does not exist"},
      {"no settings file", {"700"}, "", "Session ID 700 does not exist"},
      {"other section", {"700"}, "[701]\nSessionType=2\n", "Session ID 700 does not exist"},
      {"empty section", {"700"}, "[700]\n[701]\nSessionType=2\n", "Session ID 700 does not exist"},
  };
  // Every case ends the same way: the library loads, the session lookup fails, the error icon
  // shows and nothing is initialised.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings file is removed before every case, so the no-settings case really runs without
    // one.
    std::filesystem::remove(File("Brindlemoss.INI"));
    // Only a non-empty text writes a settings file. A section with no keys counts the same as no
    // section.
    if (!c.product.empty()) Product(c.product);
    TFormMain& f = Start(c.args);
    // With no argument the ID is empty, so the line has two spaces between "ID" and "does".
    EXPECT_EQ(Lines(f.Memo), (QStringList{"TamlixMaster.dll loaded Successfully", c.line}));
    EXPECT_EQ(f.windowTitle(), "Brindlemoss Utility V1.0");
    EXPECT_EQ(f.TrayNotifyIcon->Icon().cacheKey(), f.ErrorImage().cacheKey());
    EXPECT_TRUE(Lines(f.MemoSettings).isEmpty());
  }
  // No lookup failure ever reaches Master_Initialize.
  EXPECT_EQ(master.initCalls, 0);
}

// Each type hands its own callbacks to the master: type 2 the response callback, type 3 the two
// data callbacks, type 4 the file event callback.
TEST_F(FormMainTest, RunningSessionByType) {
  struct Case {
    const char* id;
    const char* type;
    // The callback pointers the fake expects in its two callback slots.
    void* callback1;
    void* callback2;
    bool test, file;
    bool autoLine;
  } cases[] = {
      {"700", "2", reinterpret_cast<void*>(&ResponseCallback), nullptr, true, false, false},
      {"700", "3", reinterpret_cast<void*>(&SentDataCallback), reinterpret_cast<void*>(&ReceivedDataCallback),
       false, false, false},
      {"700", "4", reinterpret_cast<void*>(&FileEventCallback), nullptr, false, true, true},
      {"0700", "4", reinterpret_cast<void*>(&FileEventCallback), nullptr, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " type " + c.type);
    // A fresh fake master for each case, so the call counts start at zero.
    master = TestMasterState();
    Product("[" + std::string(c.id) + "]\nSessionType=" + c.type + "\n");
    TFormMain& f = Start({c.id});
    QStringList expected{"TamlixMaster.dll loaded Successfully", QString("Session ID ") + c.id + " Found",
                         "Brindlemoss Initialization Successful"};
    // Only type 4 adds the auto file line, after initialisation succeeds.
    if (c.autoLine) expected << "Brindlemoss Auto File Processing Initiated";
    EXPECT_EQ(Lines(f.Memo), expected);
    EXPECT_EQ(f.windowTitle(), QString("Brindlemoss Session ") + c.id);
    EXPECT_EQ(f.TrayNotifyIcon->Icon().cacheKey(), f.OkImage().cacheKey());
    EXPECT_EQ(shell.shownIcon, f.OkImage().cacheKey());  // the area shows it too
    EXPECT_EQ(master.initCalls, 1);
    // The ID pointer handed over is the window's own long-lived copy, not a temporary.
    EXPECT_EQ(master.initSession, f.SessionIDText());
    // The ID goes to the master exactly as typed, leading zero included.
    EXPECT_STREQ(master.initSession, c.id);
    EXPECT_EQ(master.callback1, c.callback1);
    EXPECT_EQ(master.callback2, c.callback2);
    EXPECT_EQ(master.reserved, 0);
    // The fake records that the record argument reached Master_Initialize as zero.
    EXPECT_TRUE(master.initRecordZero);
    EXPECT_EQ(!f.btnTest->isHidden(), c.test);
    EXPECT_EQ(!f.btnFile->isHidden(), c.file);
    // Auto processing is a single ProcessData call with data 1 and integer arguments 0 and 0.
    if (c.autoLine) {
      ASSERT_EQ(master.processData.size(), 1u);
      EXPECT_EQ(master.processData[0], 1u);
      EXPECT_EQ(master.processArgs, (std::vector<int32_t>{0, 0}));
    } else {
      EXPECT_EQ(master.processCalls, 0);
    }
  }
}

TEST_F(FormMainTest, FailedAutoFileProcessingAddsNothing) {
  Product("[700]\nSessionType=4\n");
  master.processResult = 0;
  // Bits above the low byte are set to show that only the low byte is read as the result.
  master.highBits = 0xFFFFFF00;  // only the low byte counts
  TFormMain& f = Start({"700"});
  // A failed auto-processing call adds no line, and the icon stays OK.
  EXPECT_EQ(Lines(f.Memo).last(), "Brindlemoss Initialization Successful");
  EXPECT_EQ(f.TrayNotifyIcon->Icon().cacheKey(), f.OkImage().cacheKey());
}

TEST_F(FormMainTest, FailedStartWithLockCode) {
  Product(kDirect);
  master.initResult = 0;
  master.initFills = true;
  master.initCode = 101;
  master.initMsg = "Session in use";
  TFormMain& f = Start({"700"});
  // The lock path is exe dir + ID + ".lck", with any single quote doubled as the line's quoting
  // needs.
  const QString lock = QString::fromStdString(dir).replace("'", "''") + "700.lck";
  EXPECT_EQ(Lines(f.Memo), (QStringList{"TamlixMaster.dll loaded Successfully", "Session ID 700 Found",
                                        "Session Lock File '" + lock + "' present",
                                        "Brindlemoss Initialization Failed: Error Session in use"}));
  EXPECT_EQ(f.TrayNotifyIcon->Icon().cacheKey(), f.ErrorImage().cacheKey());
  EXPECT_EQ(f.windowTitle(), "Brindlemoss Session 700");
  // The title shows the session and the type 2 test button stays, even though the start failed.
  EXPECT_FALSE(f.btnTest->isHidden());
}

TEST_F(FormMainTest, FailedStartWithoutCode) {
  Product(kDirect);
  master.initResult = 0;
  // A value that is non-zero only above the low byte still reads as failure. The unfilled message
  // leaves nothing after "Error ".
  master.highBits = 0x100;  // a True only above the low byte is False
  TFormMain& f = Start({"700"});
  EXPECT_EQ(Lines(f.Memo), (QStringList{"TamlixMaster.dll loaded Successfully", "Session ID 700 Found",
                                        "Brindlemoss Initialization Failed: Error "}));
  EXPECT_EQ(f.TrayNotifyIcon->Icon().cacheKey(), f.ErrorImage().cacheKey());
}

TEST_F(FormMainTest, InvalidTypes) {
  struct Case {
    const char* section;
    const char* number;
  } cases[] = {{"SessionType=0\n", "0"}, {"Serial_Port=1\n", "0"}, {"SessionType=1\n", "1"},
               {"SessionType=5\n", "5"}, {"SessionType=-3\n", "-3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    Product(std::string("[700]\n") + c.section);
    TFormMain& f = Start({"700"});
    // Only types 2 to 4 start a session. A section without SessionType reads as 0, as the
    // Serial_Port case shows.
    EXPECT_EQ(Lines(f.Memo).last(),
              QString("Brindlemoss Initialization Failed: Session type of ") + c.number +
                  " is invalid.  Session:700");
    EXPECT_EQ(f.TrayNotifyIcon->Icon().cacheKey(), f.ErrorImage().cacheKey());
    EXPECT_TRUE(f.btnTest->isHidden());
  }
  // An invalid type is refused before Master_Initialize is called.
  EXPECT_EQ(master.initCalls, 0);
}

TEST_F(FormMainTest, NonNumericTypeShowsTheConversionBoxAndGoesOn) {
  // The box shows the value's bytes as the Settings pane does, one
  // code-page character a byte, whether or not they would also read as UTF-8.
  struct Case {
    const char* value;
    const char16_t* shown;
  } cases[] = {{"abc", u"abc"}, {"", u""}, {"deux\xE9", u"deux\u00E9"}, {"\xC3\xA9", u"\u00C3\u00A9"}};
  // Start-up goes on after the box: the session has been found, but nothing is initialised.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    boxes->count = 0;
    Product(std::string("[700]\nSessionType=") + c.value + "\n");
    TFormMain& f = Start({"700"});
    const QString shown = QString::fromUtf16(c.shown);
    EXPECT_EQ(boxes->count, 1);
    EXPECT_EQ(boxes->title, "Brindlemoss");
    // An empty value still gets a box, with nothing between the quotes.
    EXPECT_EQ(boxes->text, "'" + shown + "' is not a valid integer value.");
    // The Settings pane shows the same reading of the bytes as the box.
    EXPECT_EQ(Lines(f.MemoSettings), QStringList{"SessionType=" + shown});
    EXPECT_EQ(Lines(f.Memo), (QStringList{"TamlixMaster.dll loaded Successfully", "Session ID 700 Found"}));
    // The icon already shows OK from the session lookup, and the failed conversion leaves it
    // unchanged.
    EXPECT_EQ(f.TrayNotifyIcon->Icon().cacheKey(), f.OkImage().cacheKey());
    EXPECT_EQ(f.windowTitle(), "Brindlemoss Session 700");
  }
  // No conversion failure ever reaches Master_Initialize.
  EXPECT_EQ(master.initCalls, 0);
}

TEST_F(FormMainTest, SettingsPaneShowsTheTcpSectionInPlaceOfTheSession) {
  Product("[Abc]\nSessionType=2\nFile_Source=/tmp/x\n");
  // The section is found without regard to letter case.
  TFormMain& own = Start({"aBC"});
  // The pane lists the session's keys in file order, and the lookup ignores letter case.
  EXPECT_EQ(Lines(own.MemoSettings), (QStringList{"SessionType=2", "File_Source=/tmp/x"}));
  // The log line shows the ID as typed, not as the section spells it.
  EXPECT_EQ(Lines(own.Memo)[1], "Session ID aBC Found");

  // A TCP/IP section with no keys leaves the session's own keys in the pane.
  Tcp("[Global TCP/IP Data]\n");  // an empty section counts as absent
  // With the empty TCP/IP section in place, the pane still shows the session's keys.
  EXPECT_EQ(Lines(Start({"Abc"}).MemoSettings), (QStringList{"SessionType=2", "File_Source=/tmp/x"}));

  // 8-bit text made on Windows shows one character per byte.
  Tcp("[Global TCP/IP Data]\nAddress=127.0.0.1\nPort=5000\nSecAddress=*h\xF4te\x80\n");
  // A TCP/IP section with keys takes the pane's place in full, and its bytes show through the code
  // page.
  TFormMain& f = Start({"Abc"});
  // 0xF4 and 0x80 each show as one code-page character, not as broken UTF-8.
  EXPECT_EQ(Lines(f.MemoSettings),
            (QStringList{"Address=127.0.0.1", "Port=5000", QString::fromUtf8("SecAddress=*h\xC3\xB4te\xE2\x82\xAC")}));
  // The TCP/IP section changes only the pane; start-up still succeeds.
  EXPECT_EQ(Lines(f.Memo).last(), "Brindlemoss Initialization Successful");
}

class CallbackTest : public FormTest {
 protected:
  void SetUp() override {
    FormTest::SetUp();
    // A type 3 session, so the two data callbacks are the ones in use.
    Product("[700]\nSessionType=3\n");
    Start({"700"});
  }
};

TEST_F(CallbackTest, FileEvents) {
  form->MemoSend->setPlainText("old send");
  form->MemoReceive->setPlainText("old receive");
  // Event 2 changes neither pane.
  FileEventCallback(2);
  EXPECT_EQ(Lines(form->MemoSend), QStringList{"old send"});
  EXPECT_EQ(Lines(form->MemoReceive), QStringList{"old receive"});
  // Event 1 replaces the Receive pane with a received line and leaves Send alone.
  FileEventCallback(1);
  EXPECT_EQ(Lines(form->MemoSend), QStringList{"old send"});
  ASSERT_EQ(Lines(form->MemoReceive).size(), 1);
  EXPECT_TRUE(Lines(form->MemoReceive)[0].startsWith("File Received "));
  // Event 0 replaces the Send pane with a sent line and empties the Receive pane.
  FileEventCallback(0);
  ASSERT_EQ(Lines(form->MemoSend).size(), 1);
  EXPECT_TRUE(Lines(form->MemoSend)[0].startsWith("File Sent "));
  // More than the 10 characters of "File Sent ", so a time stamp follows the words.
  EXPECT_GT(Lines(form->MemoSend)[0].size(), 10);
  EXPECT_TRUE(Lines(form->MemoReceive).isEmpty());
}

TEST_F(CallbackTest, DataCallbacksCopyTheTextAndSetHandled) {
  form->MemoReceive->setPlainText("old receive");
  std::string sent = "claim\nsecond line";
  const char* data = sent.c_str();
  int32_t handled = 0;
  // Handled is set to 1 on every call, even with null input, as the later checks show.
  SentDataCallback(&data, &handled);
  EXPECT_EQ(handled, 1);
  // Overwriting the caller's buffer after the call shows that the pane holds its own copy.
  sent.assign(sent.size(), 'x');  // the pane kept its own copy
  EXPECT_EQ(Lines(form->MemoSend), (QStringList{"claim", "second line"}));
  EXPECT_TRUE(Lines(form->MemoReceive).isEmpty());

  std::string reply = "reply";
  data = reply.c_str();
  handled = 0;
  ReceivedDataCallback(&data, &handled);
  // The received text replaces the Receive pane and leaves Send alone.
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(Lines(form->MemoReceive), QStringList{"reply"});
  EXPECT_EQ(Lines(form->MemoSend), (QStringList{"claim", "second line"}));

  // The response callback also replaces the Receive pane.
  ResponseCallback("response");
  EXPECT_EQ(Lines(form->MemoReceive), QStringList{"response"});
  EXPECT_EQ(Lines(form->MemoSend), (QStringList{"claim", "second line"}));

  // Traffic in the code page shows as the settings panes show it.
  ResponseCallback("h\xF4te\x80");
  // Traffic bytes are read through the same code page as the settings text.
  EXPECT_EQ(Lines(form->MemoReceive), QStringList{QString::fromUtf8("h\xC3\xB4te\xE2\x82\xAC")});

  // Null texts show as empty lines, never crash.
  handled = 0;
  // A null Data pointer sets Handled and shows an empty line.
  SentDataCallback(nullptr, &handled);
  EXPECT_EQ(handled, 1);
  // A null response empties the Receive pane.
  ResponseCallback(nullptr);
  EXPECT_TRUE(Lines(form->MemoReceive).isEmpty());
}

TEST_F(CallbackTest, CallbacksFromAnotherThreadReachThePanesOnTheWindowThread) {
  int32_t sentHandled = 0;
  int32_t receivedHandled = 0;
  // All four callbacks are called on a worker thread, then their buffers are overwritten before
  // the window thread runs.
  std::thread worker([&] {
    std::string sent = "sent on a worker";
    const char* data = sent.c_str();
    SentDataCallback(&data, &sentHandled);
    std::string received = "received on a worker";
    data = received.c_str();
    ReceivedDataCallback(&data, &receivedHandled);
    ResponseCallback("response on a worker");
    FileEventCallback(1);
    sent.assign(sent.size(), 'x');  // the texts are gone before the window shows them
    received.assign(received.size(), 'x');
  });
  worker.join();
  EXPECT_EQ(sentHandled, 1);
  EXPECT_EQ(receivedHandled, 1);
  // Until the window thread handles its events, no pane has changed.
  EXPECT_TRUE(Lines(form->MemoSend).isEmpty());  // nothing touched off the window thread
  // QTRY_VERIFY runs the event loop until the posted updates arrive. The file event is last, so
  // all four have been applied.
  QTRY_VERIFY(Lines(form->MemoReceive).value(0).startsWith("File Received "));
  // The Send pane shows the text copied when the call was made, not the overwritten buffer.
  EXPECT_EQ(Lines(form->MemoSend), QStringList{"sent on a worker"});
}

TEST_F(CallbackTest, CallbacksWithoutAWindowDoNothing) {
  // After the window is gone, the callbacks still set Handled and return without touching
  // anything.
  form.reset();
  int32_t handled = 0;
  const char* data = "late";
  ReceivedDataCallback(&data, &handled);
  EXPECT_EQ(handled, 1);
  ResponseCallback("late");
  FileEventCallback(0);
}

// A reply worker keeps calling in while windows come and go: no call may
// reach a window that is being destroyed (the sanitizer builds catch it).
TEST_F(CallbackTest, WorkerCallingWhileTheWindowIsDestroyed) {
  // The worker calls the response callback without pause while the window is destroyed and
  // rebuilt.
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop) {
      ResponseCallback("late reply");
      std::this_thread::yield();
    }
  });
  // 30 rounds of processing pending updates, destroying the window and starting a new one.
  for (int i = 0; i < 30; ++i) {
    QApplication::processEvents();
    form.reset();
    Start({"700"});
  }
  // The last window is destroyed while the worker is still calling.
  form.reset();
  stop = true;
  worker.join();
  // Updates still posted after the last window was destroyed must find no window to reach.
  QApplication::processEvents();
}

TEST_F(FormMainTest, LogLinesOnlyWithLogExactly) {
  Product(kDirect);
  // Only the exact text "LOG" turns logging on. Other spellings and longer words leave it off.
  for (const char* off : {"log", "Log", "LOG2"}) {
    Start({"700", off});
    EXPECT_EQ(RunLoop([this] { form->close(); }), 0);
  }
  EXPECT_FALSE(Exists(File("Brindlemoss.LOG")));

  // Arguments after the second are ignored.
  Start({"700", "LOG", "ignored"});
  EXPECT_EQ(LogMessages(), std::vector<std::string>{"Session ID 700 Session Started"});
  EXPECT_EQ(RunLoop([this] { form->close(); }), 0);
  // The close box writes "Session Terminated" and then "Normal Close Requested".
  EXPECT_EQ(LogMessages(), (std::vector<std::string>{"Session ID 700 Session Started",
                                                     "Session ID 700 Session Terminated",
                                                     "Session ID 700 Normal Close Requested"}));
  // Each log line ends with CR LF.
  const std::string text = *ReadFile(File("Brindlemoss.LOG"));
  const std::string first = text.substr(0, text.find("\r\n"));
  // After the message come two spaces, a dash, two spaces and a non-empty date and time.
  EXPECT_EQ(first.rfind("Session ID 700 Session Started  -  ", 0), 0u) << first;
  EXPECT_GT(first.size(), std::string("Session ID 700 Session Started  -  ").size());
}

TEST_F(FormMainTest, LogFailureLosesOnlyThatLine) {
  Product(kDirect);
  Start({"700", "LOG"});
  // A failed write loses only its own line.
  sys::FailNth(sys::Call::Write, 1, ENOSPC);
  form->WriteLogFile("lost");
  // A log file that cannot be opened loses only that line as well.
  sys::FailNth(sys::Call::Open, 1, EACCES);
  form->WriteLogFile("also lost");
  sys::ClearFaults();
  form->WriteLogFile("kept");
  // The next write after the faults lands, and nothing from the failed calls was written.
  EXPECT_EQ(LogMessages(),
            (std::vector<std::string>{"Session ID 700 Session Started", "Session ID 700 kept"}));
}

}  // namespace
}  // namespace tamlix::brindlemoss::test
