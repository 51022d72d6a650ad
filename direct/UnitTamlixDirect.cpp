/*
 * Holds the direct interface's shared state and builds its claim frames. The framing flags and the
 * reply callback are atomics: InitializeDirect writes them on the host's thread, and
 * processDataTest and ReceiveData read them on other threads. The session name and the TCP
 * settings each sit behind their own mutex and are handed out only as copies. On the asynchronous
 * road, FrameClaim turns a claim into STX, four length digits and a body before it goes to the
 * core's SendData. Load_ini builds a complete settings record and swaps it in whole, and the
 * synchronous exchange reads it through TcpSettings. LoadDirect registers a fork handler once, so
 * that a forked child starts with fresh locks.
 */
#include "UnitTamlixDirect.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>

#include "DirectExchange.h"
#include "UnitDebugSys.h"
#include "platform/ProcessOwner.h"
#include "settings/IniFile.h"
#include "tamlix/TamlixDirect.h"

namespace tamlix::direct {
namespace {

// AddDefaultHeader puts this in front of the body only when DefaultHeaderFlag is exactly 1; its 14
// characters count in the four length digits.
constexpr std::string_view kDefaultHeader = "011brindlemoss";
constexpr const char* kSection = "Global TCP/IP Data";
constexpr const char* kLoadProc = "UnitTamlixDirect.Load_INI";
constexpr const char* kReadProc = "UnitTamlixDirect.ReadTCPIP";
// Failure records carry this name, which differs from the one on successful reads.
constexpr const char* kReadFailProc = "UnitTamlixDirect.ReadTCP";
constexpr const char* kInitProc = "InitializeDirect";

// Set on the host's thread, read on the core's worker thread.
std::atomic<int32_t> g_headerLengthFlag{0};
std::atomic<int32_t> g_defaultHeaderFlag{0};
std::atomic<TReceiveCallback> g_receiveCallback{nullptr};
// InitializeCore fills this through a pointer; it is a plain int, so it must only be touched on
// the host's thread.
int32_t g_coreError = 0;  // host's thread only

std::mutex g_sessionMutex;
std::string g_sessionName;  // GUARDED_BY(g_sessionMutex)

std::mutex g_settingsMutex;
TTCPIPSettings g_tcpSettings{};  // GUARDED_BY(g_settingsMutex)

// strnlen stops at 255 characters, so a longer or unterminated input is never scanned past that
// point; null gives an empty string.
std::string First255(const char* s) {
  if (!s) return {};
  return std::string(s, strnlen(s, 255));
}

void SetSessionName(std::string name) {
  std::lock_guard<std::mutex> lock(g_sessionMutex);
  g_sessionName = std::move(name);
}

// Where the socket layer would be started; POSIX sockets need no start-up.
int SocketStartup() noexcept { return 0; }

// A forked child starts with fresh locks, so that it may call the exports
// like a fresh process: the parent's threads that held one (inside
// Process_claim, Load_ini or InitializeDirect) did not come along. Runs in
// the child right after fork.
void ResetInForkedChild() noexcept {
  platform::ForkChildHandler handler;
  // Each lock is built anew in place rather than unlocked, because the thread that owned it does
  // not exist in the child and a std::mutex may only be unlocked by its owner.
  new (&g_sessionMutex) std::mutex();
  new (&g_settingsMutex) std::mutex();
  ResetExchangeInChild();
}

// exchange(true) lets only the first LoadDirect in this copy of the library register the handler;
// later calls find true and skip it.
std::atomic<bool> g_fork_handler_set{false};

}  // namespace

std::string ShortStringText(const TShortString& s) { return std::string(s.Chars, s.Length); }

// Text longer than Chars is cut to fit; the test expects a 300-character address to keep 255
// characters, and Length records the cut size.
void SetShortString(TShortString& s, std::string_view text) {
  std::size_t n = std::min<std::size_t>(text.size(), sizeof s.Chars);
  s.Length = static_cast<uint8_t>(n);
  std::memcpy(s.Chars, text.data(), n);
}

// --- The claim frame ---

std::string AddDefaultHeader(std::string_view S) {
  std::string out(kDefaultHeader);
  out.append(S);
  return out;
}

// The modulo keeps snprintf to four digits, so a body of 10000 characters would wrap to "0000";
// processDataTest refuses any frame over kMaxFrame well before that. Example: a 4-character body
// gives STX + "0004" + body.
std::string AddLengthHeader(std::string_view S) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04u", static_cast<unsigned>(S.size() % 10000));
  std::string out(1, kSTX);
  out.append(digits, 4);
  out.append(S);
  return out;
}

// Example with HeaderLengthFlag 1 and DefaultHeaderFlag 0: "XXXXXabc" + ETX loses 5 characters,
// leaving "abc" + ETX, which is framed as STX + "0004abc" + ETX. With DefaultHeaderFlag 1 the body
// grows by 14, to "0018". The min keeps a claim shorter than the prefix from underflowing: it
// simply becomes empty.
std::string FrameClaimData(std::string_view S, int32_t HeaderLengthFlag, int32_t DefaultHeaderFlag) {
  const std::size_t prefix = HeaderLengthFlag == 1 ? 5 : 1;
  S.remove_prefix(std::min(prefix, S.size()));
  std::string body = DefaultHeaderFlag == 1 ? AddDefaultHeader(S) : std::string(S);
  return AddLengthHeader(body);
}

std::string FrameClaim(std::string_view Claim, int32_t HeaderLengthFlag, int32_t DefaultHeaderFlag) {
  std::string S(Claim);
  // An empty claim becomes a lone ETX, which the 1-character prefix drop then removes; with both
  // flags 0 the frame is STX + "0000".
  if (S.empty() || S.back() != kETX) S.push_back(kETX);
  return FrameClaimData(S, HeaderLengthFlag, DefaultHeaderFlag);
}

// --- Library state ---

void LoadDirect() noexcept {
  // Registered once per copy of the library in memory; dlclose takes it
  // away again.
  if (!g_fork_handler_set.exchange(true)) pthread_atfork(nullptr, nullptr, ResetInForkedChild);
  if (SocketStartup() != 0)
    WriteDebugRecord(kModuleDll, "No valid winsock available", "SocketConnect/WSAStartup", "", "");
}

// Returns a copy taken under the lock, so the worker thread never reads the string while
// InitializeDirect replaces it.
std::string SessionName() {
  std::lock_guard<std::mutex> lock(g_sessionMutex);
  return g_sessionName;
}

int32_t HeaderLengthFlag() noexcept { return g_headerLengthFlag.load(); }
int32_t DefaultHeaderFlag() noexcept { return g_defaultHeaderFlag.load(); }
int32_t CoreError() noexcept { return g_coreError; }

void ResetDirectStateForTesting() {
  g_headerLengthFlag = 0;
  g_defaultHeaderFlag = 0;
  g_receiveCallback = nullptr;
  g_coreError = 0;
  SetSessionName({});
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  g_tcpSettings = TTCPIPSettings{};
}

// --- Asynchronous road ---

bool InitializeDirect(const char* Session, const TTCPIPSettings* Settings, TReceiveCallback Callback) {
  // Without a record there are no flags to copy; the core refuses it below.
  if (Settings) {
    // The flags are stored before the core is tried, so they remain set even when initialization
    // fails.
    g_headerLengthFlag = Settings->Headerlength;
    g_defaultHeaderFlag = Settings->DefaultHeader;
  }
  // Only the records and SessionName use the cut copy; InitializeCore receives the caller's
  // pointer unchanged.
  const std::string session = First255(Session);
  WriteDebugRecord(kModuleDll, "Begin Direct Initialization", kInitProc, session, "");
  if (Callback) {
    SetReceiveCallback(Callback);
    WriteDebugRecord(kModuleDll, "Set Data Receive Callback Procedure", kInitProc, session, "");
  }
  try {
    SetSessionName(session);
    WriteDebugRecord(kModuleDll, "Attempting to Initialize Core dll", kInitProc, session, "");
    // The core gets ::ReceiveData as its reply handler and writes its in-use code into
    // g_coreError.
    if (::InitializeCore(Session, ::ReceiveData, Settings, nullptr, &g_coreError)) {
      WriteDebugRecord(kModuleDll, "Direct initialization succeeded ", kInitProc, session, "");
      return true;
    }
    WriteDebugRecord(kModuleDll, "Failure to Initialize Core", "Initialize Serial", session, "");
    throw EDirectTrans("Core Initialization Failure", g_coreError);
  } catch (const std::exception&) {
    WriteDebugRecord(kModuleDll, "Direct initialization failed ", kInitProc, session, "");
    return false;
  }
}

void SetReceiveCallback(TReceiveCallback Callback) noexcept { g_receiveCallback = Callback; }

void ReceiveData(const char* Data) {
  // The callback is loaded once, so a concurrent SetReceiveCallback cannot change it between the
  // null test and the call.
  TReceiveCallback callback = g_receiveCallback.load();
  // Only the record is cut to 255 characters; the callback gets the full reply.
  const std::string reply = First255(Data);
  if (callback) {
    WriteDebugRecord(kModuleDll, "Callback Executed", SessionName(), "", reply);
    callback(Data);
  } else {
    WriteDebugRecord(kModuleDll, "Warning:Receive Data Callback not Set", SessionName(), "", reply);
  }
}

// Passes the claim to the core unframed; an exception from the core becomes false and a record.
bool processData(const char* Data, TCoreStatus* Status) {
  try {
    return ::SendData(Data, Status) != 0;
  } catch (...) {
    WriteDebugRecord(kModuleDll, "Error Processing Data", SessionName(), "", First255(Data));
    return false;
  }
}

// Limit example with both flags 0: a 4094-character claim without ETX grows to 4095, drops one to
// 4094, then gains five header characters, giving 4099, which is exactly kMaxFrame. One more
// character and the claim is refused.
bool processDataTest(const char* Data, TCoreStatus* Status) {
  const std::string claim = Data ? std::string(Data) : std::string();
  const std::string frame = FrameClaim(claim, g_headerLengthFlag.load(), g_defaultHeaderFlag.load());
  if (frame.size() > kMaxFrame) {
    // Neither the send buffer nor the four length digits can hold it: refuse
    // it whole rather than send a cut or mislabelled claim.
    WriteDebugRecord(kModuleDll, "Claim Too Long - Framed Size = " + std::to_string(frame.size()), SessionName(),
                     "", First255(Data));
    // Status is filled here only on the refusal path; on the send path it is left for SendData.
    if (Status) {
      Status->ErrorCode = -1;
      Status->ErrorFlag = 1;
      std::snprintf(Status->ErrorText, sizeof Status->ErrorText, "%s", "Claim too long for the claim frame");
    }
    return false;
  }
  try {
    char buffer[kSendBufferSize];
    // The copy includes the NUL, which is why kMaxFrame is one less than the buffer size.
    std::memcpy(buffer, frame.c_str(), frame.size() + 1);
    return ::SendData(buffer, Status) != 0;
  } catch (...) {
    WriteDebugRecord(kModuleDll, "Error Processing Data", SessionName(), "", First255(Data));
    return false;
  }
}

// --- TCP settings loading ---

void ReadTCPIP(std::string_view Directory, TTCPIPSettings& Settings) noexcept {
  // Held in an optional so that a failure to construct the file object is caught separately from
  // failures while reading it.
  std::optional<TIniFile> ini;
  try {
    // The file name is appended with no separator, so the directory text must end in one.
    ini.emplace(std::string(Directory) + "TamlixTCP.INI");
  } catch (...) {
    try {
      WriteDebugRecord(kModuleShort, "Error Reading Creating INI Object", kReadFailProc, SessionName(), "");
    } catch (...) {
    }
    return;
  }
  try {
    WriteDebugRecord(kModuleDLL, "Retrieving TCP/IP Settings: " + std::string(Directory), kReadProc, "", "");
    const int32_t use = ini->ReadInteger(kSection, "Use", 0);
    // Any Use value other than 0 or 1 reads nothing and leaves Settings as passed in; from
    // Load_ini that means all zero, including TimeOut.
    if (use == 0 || use == 1) {
      const bool primary = use == 0;
      Settings.Port = ini->ReadInteger(kSection, primary ? "Port" : "SecPort", 0);
      SetShortString(Settings.Address, ini->ReadString(kSection, primary ? "Address" : "SecAddress", ""));
      Settings.TimeOut = static_cast<uint32_t>(ini->ReadInteger(kSection, "TimeOut", 1000));
      Settings.Headerlength = ini->ReadInteger(kSection, "Headerlength", 0);
      Settings.DefaultHeader = ini->ReadInteger(kSection, "DefaultHeader", 0);
      if (primary)
        WriteDebugRecord(kModuleDLL,
                         "IP: " + ShortStringText(Settings.Address) + " Port: " + std::to_string(Settings.Port),
                         kReadProc, "", "");
    }
  } catch (...) {
    try {
      WriteDebugRecord(kModuleShort, "ERROR Reading TCP INI", kReadFailProc, SessionName(), "");
    } catch (...) {
    }
  }
}

int32_t Load_ini(const char* Directory) {
  // Starting from a zeroed record means a load that reads nothing wipes out the previous settings
  // instead of keeping part of them.
  TTCPIPSettings fresh{};
  ReadTCPIP(Directory ? std::string_view(Directory) : std::string_view(), fresh);
  {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_tcpSettings = fresh;
  }
  // Success depends on Port alone: Use=1 without SecPort gives 0 even though the address was read.
  const int32_t result = fresh.Port != 0 ? 1 : 0;
  WriteDebugRecord(kModuleDLL, "TCP INI Load Completed - Result " + std::to_string(result), kLoadProc, SessionName(),
                   "");
  return result;
}

int32_t Load_ini_S(const char* Directory) {
  // A null Directory is replaced before the string is built, because std::string cannot be built
  // from a null pointer.
  WriteDebugRecord(kModuleDLL, "StdCall interface load INI from " + std::string(Directory ? Directory : ""), kLoadProc,
                   SessionName(), "");
  return Load_ini(Directory);
}

TTCPIPSettings TcpSettings() {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  return g_tcpSettings;
}

}  // namespace tamlix::direct
