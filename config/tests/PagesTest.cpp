// The TCP/IP and header pages inside the window: what opening a page writes
// into "TamlixTCP.INI" for the stored values, and what each change writes.
// Every file is checked as its whole text.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>
#include <chrono>

#include "ConfigTestSupport.h"
#include "FrameHeader.h"
#include "FrameTCPIP.h"
#include "RadioGroup.h"
#include "platform/Sys.h"
#include "settings/tests/LockHolder.h"

namespace tamlix::config::test {
namespace {

// Files written by the tests use LF endings, and every expected text after a change still uses LF,
// so rewriting a key keeps the line endings the file already had.
const std::string kHead = "[Global TCP/IP Data]\n";
// A file that the page creates has CR LF line endings.
const std::string kNewHead = "[Global TCP/IP Data]\r\n";
// The five keys in the order a fresh file gets them. The defaults case writes no Use line, even
// though the Use group shows item 0.
const std::string kFiveDefaults =
    "Address=000.000.000.000\r\nPort=21\r\nTimeOut=10000\r\nSecAddress=http://\r\nSecPort=21\r\n";
// The same five keys with values that differ from every default, so a default written back over a
// stored value would show in the whole-text comparison.
const std::string kFiveStored = "Address=10.0.0.1\nPort=443\nTimeOut=8000\nSecAddress=*switch\nSecPort=444\n";

// Each page opens through its speed button. The opener returns null when the current frame is of
// another type, which is why every caller asserts non-null before using it.
class PagesTest : public ConfigWindowTest {
 protected:
  TframTCPIP* OpenTcp() {
    window->spdbtnTCPIP->click();
    return qobject_cast<TframTCPIP*>(window->CurrentFrame());
  }
  TframHeader* OpenHeader() {
    window->SpeedButton1->click();
    return qobject_cast<TframHeader*>(window->CurrentFrame());
  }
  // Clicks through the mouse, at the button's left edge and half its height, so the group's
  // handling of a real click runs rather than a plain setChecked.
  static void Pick(TRadioGroup* group, int index) {
    QRadioButton* button = group->Button(index);
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(4, button->height() / 2));
  }
};

TEST_F(PagesTest, TcpPageOnAbsentFileWritesFiveDefaultsInOrder) {
  Open();
  TframTCPIP* page = OpenTcp();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->edtAddress->text(), "000.000.000.000");
  EXPECT_EQ(page->edtSecAddress->text(), "http://");
  EXPECT_EQ(page->rgUse->ItemIndex(), 0);
  EXPECT_TRUE(page->rgUse->Button(0)->isChecked());
  // ReadText gives nullopt for a file that does not exist, so the page leaves the product file
  // uncreated.
  EXPECT_EQ(ReadText(TcpFile()), kNewHead + kFiveDefaults);
  EXPECT_EQ(ReadText(ProductFile()), std::nullopt);

  // Opening again reads and writes the same values: nothing changes.
  ASSERT_NE(OpenTcp(), nullptr);
  EXPECT_EQ(ReadText(TcpFile()), kNewHead + kFiveDefaults);
}

// checked is the expected ItemIndex; -1 means no button of the group is checked.
struct UseCase {
  const char* name;
  const char* stored;  // the Use line, or "" for none
  int checked;
  const char* after;  // the Use line afterwards
};

class TcpUseTest : public PagesTest, public ::testing::WithParamInterface<UseCase> {};

// Traced from the cases: "Use=7" shows item 1 and is rewritten as "Use=1"; "0x2" is read as a
// number above 1 and also becomes 1; "-1" checks nothing and stays; "two" shows item 0 while the
// line keeps its text.
TEST_P(TcpUseTest, UseIsPulledIntoRangeAndWrittenOnlyForAnItemChange) {
  const UseCase& c = GetParam();
  WriteText(TcpFile(), kHead + c.stored + kFiveStored);
  Open();
  TframTCPIP* page = OpenTcp();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->rgUse->ItemIndex(), c.checked);
  // Exactly the button at c.checked is checked, and none is when c.checked is -1.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(page->rgUse->Button(i)->isChecked(), i == c.checked);
  // The Use line keeps its place ahead of the other keys, so a rewrite changes the value in place
  // rather than moving the key.
  EXPECT_EQ(ReadText(TcpFile()), kHead + c.after + kFiveStored);
}

INSTANTIATE_TEST_SUITE_P(
    Values, TcpUseTest,
    ::testing::Values(UseCase{"Absent", "", 0, ""}, UseCase{"Zero", "Use=0\n", 0, "Use=0\n"},
                      UseCase{"One", "Use=1\n", 1, "Use=1\n"}, UseCase{"Seven", "Use=7\n", 1, "Use=1\n"},
                      UseCase{"Hex", "Use=0x2\n", 1, "Use=1\n"},
                      UseCase{"MinusOne", "Use=-1\n", -1, "Use=-1\n"},
                      UseCase{"Word", "Use=two\n", 0, "Use=two\n"}),
    [](const ::testing::TestParamInfo<UseCase>& info) { return std::string(info.param.name); });

// Starts from Use=-1 so that the first pick changes the group from nothing checked.
TEST_F(PagesTest, TcpPageWritesEachChangeAndKeepsEmptiedValues) {
  WriteText(TcpFile(), kHead + "Use=-1\n" + kFiveStored);
  Open();
  TframTCPIP* page = OpenTcp();
  ASSERT_NE(page, nullptr);
  // With no item checked, a pick writes its index; picking it again nothing.
  Pick(page->rgUse, 1);
  EXPECT_EQ(ReadText(TcpFile()), kHead + "Use=1\n" + kFiveStored);
  Pick(page->rgUse, 1);
  Pick(page->rgUse, 0);
  EXPECT_EQ(ReadText(TcpFile()), kHead + "Use=0\n" + kFiveStored);

  // Nothing is checked on the way: letters are written as letters.
  page->edtPort->selectAll();
  QTest::keyClicks(page->edtPort, "ab");
  page->edtAddress->clear();
  // Only Use, Address and Port differ from kFiveStored, and each key stays where it was.
  const std::string changed =
      kHead + "Use=0\nAddress=\nPort=ab\nTimeOut=8000\nSecAddress=*switch\nSecPort=444\n";
  EXPECT_EQ(ReadText(TcpFile()), changed);

  // An emptied address stays empty on the next opening.
  page = OpenTcp();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->edtAddress->text(), "");
  EXPECT_EQ(ReadText(TcpFile()), changed);
}

// Every key is present but empty, or matches the index its group shows, so opening either page has
// nothing to change.
TEST_F(PagesTest, SettingAControlToWhatItHoldsWritesNothing) {
  // Every write would be refused, so any write would show a message box.
  const std::string text =
      kHead + "Address=\nPort=\nTimeOut=\nSecAddress=\nSecPort=\nUse=0\nHeaderlength=1\nDefaultHeader=0\n";
  WriteText(TcpFile(), text);
  Open();
  // From here on write calls fail with EIO, so a single attempted write would bring up the message
  // box.
  tamlix::sys::FailNth(tamlix::sys::Call::Write, 1, EIO, true);
  MessageBoxCatcher box;
  TframTCPIP* tcp = OpenTcp();
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(tcp->edtPort->text(), "");
  EXPECT_EQ(tcp->rgUse->ItemIndex(), 0);
  TframHeader* header = OpenHeader();
  ASSERT_NE(header, nullptr);
  // DefaultHeader=0 is kept as item 0, not replaced by the default item 1.
  EXPECT_EQ(header->rgHeader->ItemIndex(), 0);
  EXPECT_FALSE(box.Shown());
  EXPECT_EQ(ReadText(TcpFile()), text);
}

TEST_F(PagesTest, TcpPageKeepsLongText) {
  Open();
  TframTCPIP* page = OpenTcp();
  ASSERT_NE(page, nullptr);
  // 40001 characters, so any length limit on the edit below that would show as a shorter text.
  const std::string longHost = "*" + std::string(40000, 'h');
  page->edtSecAddress->setText(QString::fromStdString(longHost));
  EXPECT_EQ(page->edtSecAddress->text().size(), static_cast<qsizetype>(longHost.size()));
}

// On an absent file both groups show item 1, yet only DefaultHeader is written; Headerlength stays
// absent.
TEST_F(PagesTest, HeaderPageOnAbsentFileWritesOnlyDefaultHeader) {
  Open();
  TframHeader* page = OpenHeader();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->rgLengthHeader->ItemIndex(), 1);
  EXPECT_EQ(page->rgHeader->ItemIndex(), 1);
  EXPECT_EQ(page->rgLengthHeader->title(), "4 byte packet length");
  EXPECT_EQ(page->rgHeader->Button(0)->text(), "Do not Insert");
  EXPECT_EQ(ReadText(TcpFile()), kNewHead + "DefaultHeader=1\r\n");
}

struct HeaderCase {
  const char* name;
  const char* stored;
  int lengthChecked;
  int headerChecked;
  const char* after;
};

class HeaderValuesTest : public PagesTest, public ::testing::WithParamInterface<HeaderCase> {};

// The two groups differ in the cases below. Headerlength=5 shows item 1 but is left as 5, while
// DefaultHeader=5 is rewritten to 1. Words read as item 1 for both, and only the DefaultHeader
// word is replaced. Negative values check nothing and stay as stored.
TEST_P(HeaderValuesTest, FlagsArePulledIntoRangeAndWrittenOnlyForAnItemChange) {
  const HeaderCase& c = GetParam();
  WriteText(TcpFile(), kHead + c.stored);
  Open();
  TframHeader* page = OpenHeader();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->rgLengthHeader->ItemIndex(), c.lengthChecked);
  EXPECT_EQ(page->rgHeader->ItemIndex(), c.headerChecked);
  EXPECT_EQ(ReadText(TcpFile()), kHead + c.after);
}

INSTANTIATE_TEST_SUITE_P(Values, HeaderValuesTest,
                         ::testing::Values(HeaderCase{"Five", "Headerlength=5\nDefaultHeader=5\n", 1, 1,
                                                      "Headerlength=5\nDefaultHeader=1\n"},
                                           HeaderCase{"Zeros", "Headerlength=0\nDefaultHeader=0\n", 0, 0,
                                                      "Headerlength=0\nDefaultHeader=0\n"},
                                           HeaderCase{"Negative", "Headerlength=-1\nDefaultHeader=-4\n", -1,
                                                      -1, "Headerlength=-1\nDefaultHeader=-4\n"},
                                           HeaderCase{"Words", "Headerlength=yes\nDefaultHeader=no\n", 1, 1,
                                                      "Headerlength=yes\nDefaultHeader=1\n"}),
                         [](const ::testing::TestParamInfo<HeaderCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(PagesTest, HeaderPagePicksWriteTheirIndex) {
  // Headerlength=5 is shown as item 1, so picking 1 is no change even though the stored text
  // differs.
  WriteText(TcpFile(), kHead + "Headerlength=5\nDefaultHeader=0\n");
  Open();
  TframHeader* page = OpenHeader();
  ASSERT_NE(page, nullptr);
  Pick(page->rgLengthHeader, 1);  // already checked: nothing
  EXPECT_EQ(ReadText(TcpFile()), kHead + "Headerlength=5\nDefaultHeader=0\n");
  Pick(page->rgLengthHeader, 0);
  Pick(page->rgHeader, 1);
  EXPECT_EQ(ReadText(TcpFile()), kHead + "Headerlength=0\nDefaultHeader=1\n");
}

TEST_F(PagesTest, HeaderHelpTextIsTwelveLinesExactly) {
  Open();
  TframHeader* page = OpenHeader();
  ASSERT_NE(page, nullptr);
  // Trailing spaces inside lines are part of the text. There is no final newline, so eleven line
  // breaks make twelve blocks.
  const QString expected =
      "Applies to Serial Only\n"
      "\n"
      "4 Byte Pack Length\n"
      "If the pharmacy system includes the 4 byte \n"
      "length header in the data packet then choose \n"
      "'Included'. \n"
      "\n"
      "Default Header \n"
      "To Add the 'Brindlemoss' header to the data \n"
      "packet choose  'Insert'. The header will be \n"
      "added to the data packet before it is sent to the \n"
      "server and removed from the return data";
  EXPECT_EQ(page->Memo1->toPlainText(), expected);
  EXPECT_EQ(page->Memo1->document()->blockCount(), 12);
  EXPECT_TRUE(page->Memo1->isReadOnly());
}

TEST_F(PagesTest, RefusedWriteWhileFillingEndsThePageThere) {
  Open();
  // Address and Port go in; the TimeOut write is refused, and every one after.
  tamlix::sys::FailNth(tamlix::sys::Call::Linkat, 3, EIO, true);
  MessageBoxCatcher box;
  TframTCPIP* page = OpenTcp();
  ASSERT_TRUE(box.Shown());
  EXPECT_EQ(box.Text(), "Unable to write to " + TcpFile());
  ASSERT_NE(page, nullptr);
  // Filling stopped at the refusal, so SecAddress, which comes after TimeOut, was never set.
  EXPECT_EQ(page->edtSecAddress->text(), "");
  // A refused write does not close the window.
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(ReadText(TcpFile()), kNewHead + "Address=000.000.000.000\r\nPort=21\r\n");

  // After the filling a refusal ends just that change.
  MessageBoxCatcher second;
  QTest::keyClicks(page->edtPort, "0");
  ASSERT_TRUE(second.Shown());
  // The edit keeps "210" although its write was refused, so the file stays at Port=21 until the
  // next change succeeds.
  EXPECT_EQ(page->edtPort->text(), "210");
  tamlix::sys::ClearFaults();
  QTest::keyClicks(page->edtPort, "1");
  // After the faults are cleared, typing "1" writes the edit's whole text "2101", which also
  // covers the refused "0".
  EXPECT_EQ(ReadText(TcpFile()), kNewHead + "Address=000.000.000.000\r\nPort=2101\r\n");
}

// Another program keeps "TamlixTCP.INI" locked (either kind of lock; it
// would let go only after 30 s): the page opens with the stored values after
// a bounded wait (2 s), writing back what it shows is no change, and a change
// is refused with the write error and leaves the file as it was.
TEST_F(PagesTest, TcpPageOverAFileLockedByAnotherProgram) {
  using Holder = tamlix::testing::LockHolder;
  // Both kinds of lock the holder can take are checked in turn, each with a fresh file, holder and
  // window.
  for (const auto kind : {Holder::Kind::Record, Holder::Kind::OpenFileDescription}) {
    SCOPED_TRACE(Holder::Name(kind));
    const std::string stored = kHead + "Use=1\n" + kFiveStored;
    WriteText(TcpFile(), stored);
    Holder holder(TcpFile(), kind);
    ASSERT_TRUE(holder.Holding());
    Open();
    const auto start = std::chrono::steady_clock::now();
    TframTCPIP* page = OpenTcp();
    // Ten seconds leaves room above the 2 s wait while staying well below the 30 s hold.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->edtAddress->text(), "10.0.0.1");
    EXPECT_EQ(page->edtSecPort->text(), "444");
    EXPECT_EQ(page->rgUse->ItemIndex(), 1);

    MessageBoxCatcher box;
    QTest::keyClicks(page->edtPort, "0");
    ASSERT_TRUE(box.Shown());
    EXPECT_EQ(box.Text(), "Unable to write to " + TcpFile());
    EXPECT_EQ(ReadText(TcpFile()), stored);
    // Drops the window so the next pass opens a fresh one; the holder lets go of its lock when it
    // leaves scope at the end of the pass.
    window.reset();
  }
}

}  // namespace
}  // namespace tamlix::config::test
