/*
 * Builds the fixed-layout main window, binds two entry points from the master library by name, and
 * looks up the session named by the first command-line argument in Brindlemoss.INI. The session
 * type picks which callbacks the library receives. Callbacks reach the window only through
 * OnWindowThread, which checks the shared FormMain pointer under formMutex. Closing, the Terminate
 * button and session end go through FormCloseQuery and Terminate, which delete the session's files
 * and, when logging is on, append lines to Brindlemoss.LOG. A fixed test claim can be sent to the
 * library or written to a file.
 */
#include "UnitMain.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMetaObject>
#include <QScreen>
#include <QThread>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "Application.h"
#include "CurrentDesktop.h"
#include "Icons.h"
#include "UnitDebugSys.h"
#include "platform/DateTime.h"
#include "platform/Sys.h"
#include "settings/CodePage.h"
#include "settings/IniFile.h"

namespace tamlix::brindlemoss {

// FS is a one-byte field separator; SEG(n) expands to "-", FS, "AM" and n, so every segment opens
// with the same marker followed by its number.
#define FS "\x1C"
#define SEG(n) "-" FS "AM" n
// The frame, the 45-character transaction header and 13 segments.
static constexpr char kTestClaim[] =
    "\x02" "0525" "011Brindlemoss"
    "200002" "51" "B1" "CERT V5 01" "1" "07" "0000240 " "20010401" "V5GIN "
    SEG("01") FS "CX01" FS "CY123456789" FS "C419700101" FS "C52" FS "CAJANE" FS "CBEXAMPLE"
        FS "CM1234 MAPLE AVENUE" FS "CNSPRINGTON" FS "COXY" FS "CP12345" FS "CQ5550100100"
        FS "C70" FS "CZEMP001" FS "1C2" FS "2C "
    SEG("04") FS "C2CARD12345 "
    SEG("07") FS "EM1" FS "D21234567" FS "E103" FS "D700006094268" FS "SE0" FS "E730000"
        FS "D30" FS "D530" FS "D61" FS "D80" FS "DE20010401" FS "DF5" FS "DJ1" FS "DK0"
        FS "ET30000" FS "C82" FS "DT1" FS "28EA"
    SEG("02") FS "EY02" FS "E939359"
    SEG("03") FS "EZ08" FS "DBAB12345" FS "1E10" FS "DRSAMPLE" FS "PM5550100200" FS "2E01"
        FS "DL123456" FS "H5101" FS "4ETESTER"
    SEG("05") SEG("06") SEG("08")
    SEG("11") FS "D9557{" FS "DC100{" FS "DX100{" FS "H71" FS "H801" FS "H9150{" FS "DQ807{"
        FS "DU807{" FS "DN03"
    SEG("09") SEG("10") SEG("12") SEG("13")
    "\x03";
#undef SEG
#undef FS
// sizeof counts the terminating NUL, so 531 means 530 bytes of claim; a field whose length changes
// breaks the build here instead of silently shifting the claim.
static_assert(sizeof(kTestClaim) == 531, "the test claim is 530 bytes");

// The view leaves out the NUL, so sends, display and file writes use exactly the 530 claim bytes.
const std::string_view TestClaim(kTestClaim, sizeof(kTestClaim) - 1);

namespace {

// The one window, cleared by its destructor. A worker posts its update
// while holding the lock, so the window cannot be destroyed in between.
std::mutex formMutex;
// Set by the constructor before FormCreate runs and cleared by the destructor; every reader takes
// formMutex first.
TFormMain* FormMain = nullptr;  // guarded by formMutex

// Session texts handed to the master library stay valid until the process ends.
const char* KeepForProcess(const std::string& text) {
  // A deque never moves its elements on push_back, so pointers from earlier c_str calls stay valid
  // as more texts are kept; nothing is ever removed.
  static std::deque<std::string> kept;
  kept.push_back(text);
  return kept.back().c_str();
}

// 8-bit text (the command line, a settings file, the master library's
// texts), one character a byte.
QString CodePageText(std::string_view bytes) { return QString::fromStdU16String(DecodeCodePage(bytes)); }
// A null pointer from the library is shown as empty text.
QString CodePageText(const char* text) { return CodePageText(std::string_view(text ? text : "")); }

// Runs `update` on the window's thread: at once when called there, else
// queued (dropped when the window is gone by then).
template <class F>
void OnWindowThread(F update) {
  // The lock is held from the null check through the post, so the destructor, which clears
  // FormMain under the same lock, cannot run in between.
  std::unique_lock<std::mutex> lock(formMutex);
  TFormMain* form = FormMain;
  if (!form) return;
  if (QThread::currentThread() == form->thread()) {
    lock.unlock();  // only this thread destroys the window
    update(form);
  } else {
    // The window is the context object: if it is destroyed before the queued call runs, Qt
    // discards the call, so update never receives a dead pointer.
    QMetaObject::invokeMethod(
        form,
        [form, update] {
          // Pairs with the poster's unlock: what it built is complete here.
          { std::lock_guard<std::mutex> posted(formMutex); }
          update(form);
        },
        Qt::QueuedConnection);
  }
}

bool FileExists(const std::string& path) {
  struct stat st;
  // Only regular files count, so a directory or device with that name is neither reported as
  // present nor unlinked.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void DeleteIfExists(const std::string& path) {
  // The unlink result is not checked; a file that cannot be removed is left as it is.
  if (FileExists(path)) sys::unlink(path.c_str());
}

// A session ID is a name, never a path: one that holds "/" names no session
// and no file, so nothing outside the program's folder is ever touched.
bool IsSessionName(std::string_view id) { return !id.empty() && id.find('/') == id.npos; }

// "path" in single quotes, inner single quotes doubled.
std::string Quoted(const std::string& text) {
  // Example: it's becomes 'it''s'.
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Text of the C library (in the locale's encoding) as code-page text; "?"
// stands for what the code page cannot hold or the locale cannot read.
std::string LocaleTextInCodePage(const char* text) {
  std::string out;
  // One conversion state spans the whole loop so that multibyte sequences decode in order; it is
  // reset after a bad byte because the state is unspecified after an error.
  std::mbstate_t state{};
  std::string_view rest(text);
  while (!rest.empty()) {
    wchar_t c = 0;
    // mbrtowc returns the bytes consumed, 0 for a NUL, or (size_t)-1 or -2 for an invalid or
    // cut-off sequence; those two exceed any remaining size, which the next test relies on.
    const size_t n = std::mbrtowc(&c, rest.data(), rest.size(), &state);
    if (n == 0 || n > rest.size()) {  // NUL, or no character: skip one byte
      out += '?';
      state = {};
      rest.remove_prefix(1);
      continue;
    }
    // A character above 16 bits cannot be a single char16_t, so it becomes "?" without a lookup;
    // ByteInCodePage is given "?" for characters the code page lacks.
    out += c <= 0xFFFF ? ByteInCodePage(static_cast<char16_t>(c), '?') : '?';
    rest.remove_prefix(n);
  }
  return out;
}

// The class library's input/output error. Error texts are code-page text
// (the report shows them so); the system's description comes in the
// locale's encoding.
[[noreturn]] void RaiseInOutError(int err) {
  // Example: err 13 gives a message starting "I/O error 13: " followed by the system's description
  // converted to code-page text.
  throw std::runtime_error(std::string("I/O error ") + std::to_string(err) + ": " +
                           LocaleTextInCodePage(std::strerror(err)));
}

void WriteAll(int fd, std::string_view bytes) {
  // A nonzero result from sys::write_all is taken as an error number and thrown; zero passes.
  if (const int err = sys::write_all(fd, bytes)) RaiseInOutError(err);
}

QPlainTextEdit* Pane(QWidget* parent, const char* name) {
  auto* pane = new QPlainTextEdit(parent);
  pane->setObjectName(name);
  pane->setReadOnly(true);
  pane->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Both the background role and the Base colour take the button colour, so the read-only panes
  // look like part of the window rather than editable fields.
  pane->setBackgroundRole(QPalette::Button);
  QPalette palette = pane->palette();
  palette.setColor(QPalette::Base, palette.color(QPalette::Button));
  pane->setPalette(palette);
  return pane;
}

QPushButton* Button(QWidget* parent, const char* name, const char* caption) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(name);
  return button;
}

QLabel* Label(QWidget* parent, const char* name, const char* caption) {
  auto* label = new QLabel(caption, parent);
  label->setObjectName(name);
  return label;
}

QLabel* Image(QWidget* parent, const char* name, const QIcon& icon) {
  auto* image = new QLabel(parent);
  image->setObjectName(name);
  // The pixmap is fixed at 32 by 32 and the label starts hidden in the top-left corner; nothing in
  // this file shows it.
  image->setPixmap(icon.pixmap(32, 32));
  image->setGeometry(0, 0, 32, 32);
  image->hide();
  return image;
}

}  // namespace

// okImage_ and errorImage_ are set in the initialiser list, so they exist before the body builds
// the IconOK and IconError labels from them.
TFormMain::TFormMain(TFormMainOptions options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), okImage_(OkIcon()), errorImage_(ErrorIcon()) {
  setObjectName("FormMain");
  setWindowTitle("Brindlemoss Utility V1.0");
  setFixedSize(575, 545);

  TrayNotifyIcon = new tray::TTrayNotifyIcon(this);
  TrayNotifyIcon->setObjectName("TrayNotifyIcon");
  TrayNotifyIcon->SetIcon(InitialIcon());
  TrayNotifyIcon->SetHideTask(true);
  // Double-clicking the tray icon brings the window back, including after the Minimize button has
  // hidden it.
  TrayNotifyIcon->OnDblClick = [this](QObject*) { TrayNotifyIconDblClick(); };
  Button1 = Button(this, "Button1", "Terminate");
  Button2 = Button(this, "Button2", "Minimize");
  Button3 = Button(this, "Button3", "Button3");
  Button3->hide();  // carries no command
  Memo = Pane(this, "Memo");
  Label1 = Label(this, "Label1", "Messages");
  IconOK = Image(this, "IconOK", okImage_);
  IconError = Image(this, "IconError", errorImage_);
  MemoSend = Pane(this, "MemoSend");
  MemoReceive = Pane(this, "MemoReceive");
  Label2 = Label(this, "Label2", "Send");
  Label3 = Label(this, "Label3", "Receive");
  btnTest = Button(this, "btnTest", "Send Test Claim");
  MemoSettings = Pane(this, "MemoSettings");
  Label4 = Label(this, "Label4", "Settings");
  Button4 = Button(this, "Button4", "clear");
  btnFile = Button(this, "btnFile", "Create Test File");
  // Both stay hidden until InitializeSession shows btnTest for session type 2, or btnFile for type
  // 4 with session 700.
  btnTest->hide();
  btnFile->hide();
  // Each pane is named by the label above it, for a screen reader.
  Label4->setBuddy(MemoSettings);
  Label2->setBuddy(MemoSend);
  Label3->setBuddy(MemoReceive);
  Label1->setBuddy(Memo);

  // Four panes stacked under their labels, the buttons along the bottom.
  Label4->setGeometry(8, 4, 200, 16);
  MemoSettings->setGeometry(8, 20, 559, 100);
  Label2->setGeometry(8, 124, 200, 16);
  MemoSend->setGeometry(8, 140, 559, 100);
  Label3->setGeometry(8, 244, 200, 16);
  MemoReceive->setGeometry(8, 260, 559, 100);
  Label1->setGeometry(8, 364, 200, 16);
  Memo->setGeometry(8, 380, 559, 114);
  Button1->setGeometry(8, 504, 100, 30);
  Button2->setGeometry(114, 504, 100, 30);
  Button4->setGeometry(220, 504, 100, 30);
  btnTest->setGeometry(326, 504, 118, 30);
  btnFile->setGeometry(450, 504, 117, 30);
  // Button3 shares Button1's rectangle; since it stays hidden, Button1 is the one seen and
  // clicked.
  Button3->setGeometry(8, 504, 100, 30);
  // Centred on the primary screen's available area; with no screen the window keeps its default
  // position.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }

  // Each click handler runs inside Guarded, so an exception is shown in a message box and the
  // window stays up.
  connect(Button1, &QPushButton::clicked, this, [this] { Guarded([this] { Button1Click(); }); });
  connect(Button2, &QPushButton::clicked, this, [this] { Guarded([this] { Button2Click(); }); });
  connect(Button4, &QPushButton::clicked, this, [this] { Guarded([this] { Button4Click(); }); });
  connect(btnTest, &QPushButton::clicked, this, [this] { Guarded([this] { btnTestClick(); }); });
  connect(btnFile, &QPushButton::clicked, this, [this] { Guarded([this] { btnFileClick(); }); });

  {
    // FormMain is published before FormCreate, so a callback arriving during Master_Initialize
    // already finds the window.
    std::lock_guard<std::mutex> lock(formMutex);
    FormMain = this;
  }
  // A failure in FormCreate is reported without aborting construction; the window exists even when
  // the library or the session is missing.
  Guarded([this] { FormCreate(); });
}

TFormMain::~TFormMain() {
  // The terminate procedure captures this, so it is removed before the object goes; 0 means
  // FormCreate never registered one.
  if (terminateProc_ != 0) RemoveTerminateProc(terminateProc_);
  // After this no worker can post to the window; updates already posted are
  // dropped with it.
  std::lock_guard<std::mutex> lock(formMutex);
  if (FormMain == this) FormMain = nullptr;
}

void TFormMain::AddMessage(const QString& line) { Memo->appendPlainText(line); }

void TFormMain::SetTrayImage(const QIcon& icon) { TrayNotifyIcon->SetIcon(icon); }

void TFormMain::FormCreate() {
  // Registered before any other step, so terminating still runs TerminateCleanup even when the
  // library or session is missing.
  terminateProc_ = AddTerminateProc([this] { return TerminateCleanup(); });
  TrayNotifyIcon->SetIconVisible(true);
  if (!LoadMasterLibrary()) {
    AddMessage("Load TamlixMaster.dll Failed");
    return;
  }
  AddMessage("TamlixMaster.dll loaded Successfully");
  // Argument 0 is the session ID and argument 1 goes to logSwitch_; a missing one becomes empty,
  // and an empty ID fails FindSession.
  sessionID_ = options_.Arguments.size() > 0 ? options_.Arguments[0] : std::string();
  logSwitch_ = options_.Arguments.size() > 1 ? options_.Arguments[1] : std::string();
  // The library is given this kept pointer rather than sessionID_.c_str(), so the text it receives
  // lives until the process ends.
  sessionIDText_ = KeepForProcess(sessionID_);
  const QString id = CodePageText(sessionID_);
  if (FindSession(sessionID_)) {
    setWindowTitle("Brindlemoss Session " + id);
    AddMessage("Session ID " + id + " Found");
    if (LoggingOn()) WriteLogFile("Session Started");
    SetTrayImage(okImage_);
    InitializeSession();
  } else {
    SetTrayImage(errorImage_);
    AddMessage("Session ID " + id + " does not exist");
  }
}

bool TFormMain::LoadMasterLibrary() {
  const std::string& name = options_.MasterLibrary;
  // RTLD_NOW resolves every symbol at load time, so a library with unresolved references fails
  // here rather than at its first call.
  masterLibrary_ = ::dlopen(name.c_str(), RTLD_NOW);
  // An interposed dlopen (a sanitizer's) searches as its own library, without
  // the program's RUNPATH: look where $ORIGIN points, the program's directory.
  if (!masterLibrary_ && name.find('/') == std::string::npos) {
    masterLibrary_ = ::dlopen(ExeFile(name).c_str(), RTLD_NOW);
  }
  if (!masterLibrary_) return false;
  // Both entry points must be present; if either is missing, neither pointer is stored and
  // FormCreate reports the load as failed.
  auto* process = reinterpret_cast<TMaster_ProcessData>(::dlsym(masterLibrary_, "Master_ProcessData"));
  auto* initialize = reinterpret_cast<TMaster_Initialize>(::dlsym(masterLibrary_, "Master_Initialize"));
  if (!process || !initialize) return false;
  Master_ProcessData_ = process;
  Master_Initialize_ = initialize;
  return true;
}

bool TFormMain::FindSession(const std::string& SessionID) {
  // The name check comes first, so an ID containing a slash never reaches the INI lookup.
  if (!IsSessionName(SessionID)) return false;
  const TIniFile product(ExeFile("Brindlemoss.INI"));
  if (!product.SectionExists(SessionID)) return false;
  // Each call replaces the pane's whole text, so with both sections present the Global TCP/IP Data
  // lines are what remain shown.
  auto show = [this](const std::vector<std::string>& lines) {
    QStringList text;
    for (const auto& line : lines) text << CodePageText(line);
    MemoSettings->setPlainText(text.join('\n'));
  };
  show(product.ReadSectionValues(SessionID));
  const TIniFile tcp(ExeFile("TamlixTCP.INI"));
  if (tcp.SectionExists("Global TCP/IP Data")) show(tcp.ReadSectionValues("Global TCP/IP Data"));
  return true;
}

void TFormMain::InitializeSession() {
  const TIniFile product(ExeFile("Brindlemoss.INI"));
  // A missing SessionType reads as "0", which lands in the default branch below.
  const int32_t type = StrToInt(product.ReadString(sessionID_, "SessionType", "0"));
  void* callback1 = nullptr;
  void* callback2 = nullptr;
  // The type decides the callbacks: 2 gets a response callback, 3 gets sent and received data, 4
  // gets file events; the second slot is null except for type 3.
  switch (type) {
    case 2:
      btnTest->show();
      callback1 = reinterpret_cast<void*>(&ResponseCallback);
      break;
    case 3:
      btnTest->hide();
      callback1 = reinterpret_cast<void*>(&SentDataCallback);
      callback2 = reinterpret_cast<void*>(&ReceivedDataCallback);
      break;
    case 4:
      btnTest->hide();
      if (sessionID_ == "700") btnFile->show();
      callback1 = reinterpret_cast<void*>(&FileEventCallback);
      break;
    default:
      AddMessage("Brindlemoss Initialization Failed: Session type of " + QString::number(type) +
                 " is invalid.  Session:" + CodePageText(sessionID_));
      SetTrayImage(errorImage_);
      return;
  }
  TMasterError err{};
  // A nonzero result is success, and only then does this copy own the session lock that
  // FormCloseQuery later deletes.
  if (Master_Initialize_(sessionIDText_, callback1, callback2, 0, &err) != 0) {
    ownsLock_ = true;
    AddMessage("Brindlemoss Initialization Successful");
    // For type 4 a second call follows with data argument 1; only its success is reported.
    if (type == 4 && Master_ProcessData_(sessionIDText_, 1, 0, 0, &err) != 0) {
      AddMessage("Brindlemoss Auto File Processing Initiated");
    }
    return;
  }
  if (err.Code == MASTER_CODE_IN_USE) {
    // Example: session 42 shows a quoted path ending in 42.lck', with any inner single quotes
    // doubled.
    AddMessage(CodePageText("Session Lock File " + Quoted(ExeFile(sessionID_ + ".lck")) + " present"));
  }
  AddMessage("Brindlemoss Initialization Failed: Error " +
             CodePageText(std::string_view(err.Msg.Chars, err.Msg.Length)));
  SetTrayImage(errorImage_);
}

void TFormMain::WriteLogFile(const std::string& Msg) {
  const std::string path = ExeFile("Brindlemoss.LOG");
  bool creating = false;
  try {
    const platform::LocalTime now = platform::NowLocal();
    std::string stamp = platform::ShortDateText(now);
    // At exactly 00:00:00 the stamp is the date alone; at any other time the long time follows the
    // date after a space.
    if (now.hour != 0 || now.minute != 0 || now.second != 0) stamp += " " + platform::LongTimeText(now);
    // Each line ends in CR LF, with two spaces, a dash and two spaces before the stamp.
    const std::string line = "Session ID " + sessionID_ + " " + Msg + "  -  " + stamp + "\r\n";
    // The first open has no O_CREAT so that creating can tell the debug record whether creating or
    // appending failed; only ENOENT leads to the second, creating open.
    int fd = sys::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      creating = true;
      fd = sys::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    if (fd < 0) return;  // the line is lost, unreported
    try {
      // A write failure is swallowed by the inner catch, so the outer catch is reached only by
      // exceptions from the other steps, such as building the stamp.
      WriteAll(fd, line);
      sys::fsync(fd);
    } catch (const std::runtime_error&) {
      // An input/output failure loses the line.
    }
    sys::close(fd);
  } catch (...) {
    // The session ID is cut to 255 characters for the debug record.
    WriteDebugRecord("WriteLogFile", creating ? "Error creating log file" : "Error appending to log file",
                     "UnitMain", std::string_view(sessionID_).substr(0, 255), "");
  }
}

// ---- close paths ----

void TFormMain::DeleteSessionFile(std::string_view suffix) const {
  // The suffix is appended straight to the ID: ".lck" for session 42 names 42.lck in the program's
  // folder.
  if (IsSessionName(sessionID_)) DeleteIfExists(ExeFile(sessionID_ + std::string(suffix)));
}

// Runs as a terminate procedure and always allows termination.
bool TFormMain::TerminateCleanup() {
  DeleteSessionFile("txt");
  return true;
}

// CanClose is always left true; Terminate then runs the terminate procedures and ends the event
// loop when all of them allow it.
void TFormMain::FormCloseQuery(bool& CanClose) {
  if (LoggingOn()) WriteLogFile("Session Terminated");
  // A lock that another copy holds (this one found it present) stays.
  if (ownsLock_) DeleteSessionFile(".lck");
  CanClose = true;
  Terminate();
}

void TFormMain::FormClose() {
  if (LoggingOn()) WriteLogFile("Normal Close Requested");
}

void TFormMain::closeEvent(QCloseEvent* event) {
  // The close query runs first; a refusal ignores the event and leaves the window open, otherwise
  // FormClose logs and the event is accepted.
  Guarded([&] {
    bool canClose = true;
    FormCloseQuery(canClose);
    if (!canClose) {
      event->ignore();
      return;
    }
    FormClose();
    event->accept();
    // The main window closing ends the program.
    Terminate();
  });
}

void TFormMain::CommitDataRequest() {
  // Runs the close query and requests termination without FormClose and without a close event.
  Guarded([this] {
    bool canClose = true;
    FormCloseQuery(canClose);
    Terminate();
  });
}

void TFormMain::WMEndSession(intptr_t endSession) {
  // A zero endSession leaves the session file in place.
  if (endSession != 0) DeleteSessionFile("txt");
}

// ---- commands ----

void TFormMain::Button2Click() {
  if (LoggingOn()) WriteLogFile("Minimized pressed");
  // Hides rather than minimises, which takes the window off the screen; the tray double-click
  // brings it back.
  hide();
}

void TFormMain::Button1Click() {
  if (LoggingOn()) WriteLogFile("Terminate button pressed");
  Terminate();
}

void TFormMain::Button4Click() {
  if (LoggingOn()) WriteLogFile("Clear button pressed");
  MemoSend->clear();
  MemoReceive->clear();
}

void TFormMain::TrayNotifyIconDblClick() {
  // Out of the minimised state first, so that it is shown as a normal window.
  setWindowState(windowState() & ~Qt::WindowMinimized);
  tray::BringToCurrentDesktop(this);
  show();
  raise();
  activateWindow();
}

void TFormMain::btnTestClick() {
  if (LoggingOn()) WriteLogFile("Send Test Claim");
  SendTestClaim();
}

void TFormMain::SendTestClaim() {
  // The buffer is zeroed and the 530-byte claim copied in, so every byte after it is NUL and the
  // library sees a terminated string.
  char claim[4097] = {};
  std::memcpy(claim, TestClaim.data(), TestClaim.size());
  TMasterError err{};
  // err is preset to "test", so a failure that writes no message shows the line "Send Failedtest".
  err.Msg.Length = 4;
  std::memcpy(err.Msg.Chars, "test", 4);
  // The buttons only show with a bound library; a window without one sends nothing.
  if (Master_ProcessData_ && Master_ProcessData_(sessionIDText_, reinterpret_cast<uintptr_t>(claim), 0, 0, &err) != 0) {
    MemoSend->appendPlainText(CodePageText(TestClaim));
  } else {
    MemoSend->appendPlainText("Send Failed" + CodePageText(std::string_view(err.Msg.Chars, err.Msg.Length)));
  }
  // repaint draws the pane at once instead of waiting for the event loop.
  MemoSend->repaint();
}

void TFormMain::btnFileClick() {
  if (LoggingOn()) WriteLogFile("Create test file");
  const TIniFile product(ExeFile("Brindlemoss.INI"));
  StrToInt(product.ReadString(sessionID_, "SessionType", "Error"));
  const std::string source = product.ReadString(sessionID_, "File_Source", "c:\\in.txt");
  const std::string dest = product.ReadString(sessionID_, "File_Dest", "c:\\out.txt");
  // Both files are removed first; the source is then created with mode 0600 and truncated, holding
  // the claim plus CR LF, 532 bytes.
  DeleteIfExists(source);
  DeleteIfExists(dest);
  const int fd = sys::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) RaiseInOutError(errno);
  try {
    WriteAll(fd, TestClaim);
    WriteAll(fd, "\r\n");
  } catch (...) {
    sys::close(fd);
    throw;
  }
  // A failed close is reported as an input/output error as well.
  if (sys::close(fd) != 0) RaiseInOutError(errno);
}

// ---- traffic ----

void TFormMain::FileEvent(int32_t Event) {
  const QString time = QString::fromStdString(platform::LongTimeText(platform::NowLocal()));
  // Event 0 clears both panes and notes a send; event 1 replaces only the receive pane; any other
  // value changes nothing.
  if (Event == 0) {
    MemoSend->clear();
    MemoReceive->clear();
    MemoSend->appendPlainText("File Sent " + time);
  } else if (Event == 1) {
    MemoReceive->clear();
    MemoReceive->appendPlainText("File Received " + time);
  }
}

// A sent message also clears the reply from the previous exchange.
void TFormMain::SentData(const QString& text) {
  MemoSend->clear();
  MemoReceive->clear();
  MemoSend->appendPlainText(text);
  MemoSend->repaint();
}

void TFormMain::ReceivedData(const QString& text) {
  MemoReceive->clear();
  MemoReceive->appendPlainText(text);
  MemoReceive->repaint();
}

// Called by the library, possibly off the window thread; no exception escapes back into it.
void FileEventCallback(int32_t Event) {
  try {
    OnWindowThread([Event](TFormMain* form) { form->FileEvent(Event); });
  } catch (...) {
    // A failed pane update never reaches the master library.
  }
}

void SentDataCallback(const char* const* Data, int32_t* Handled) {
  try {
    // The text is converted on the caller's thread and captured by value, so the queued update no
    // longer depends on the library's buffer.
    const QString text = CodePageText(Data ? *Data : nullptr);
    OnWindowThread([text](TFormMain* form) { form->SentData(text); });
  } catch (...) {
  }
  // Handled is set even when conversion or posting failed.
  if (Handled) *Handled = 1;
}

void ReceivedDataCallback(const char* const* Data, int32_t* Handled) {
  try {
    const QString text = CodePageText(Data ? *Data : nullptr);
    OnWindowThread([text](TFormMain* form) { form->ReceivedData(text); });
  } catch (...) {
  }
  if (Handled) *Handled = 1;
}

// Responses for session type 2 go to the receive pane like received data, but there is no Handled
// flag to set.
void ResponseCallback(const char* Data) {
  try {
    const QString text = CodePageText(Data);
    OnWindowThread([text](TFormMain* form) { form->ReceivedData(text); });
  } catch (...) {
  }
}

}  // namespace tamlix::brindlemoss
