/* TamlixCore: the core transmission library (libTamlixCore.so).
 * A host starts a session with InitializeCore, then sends one request at a
 * time with SendData; each reply arrives through the read callback on the
 * library's reply worker thread, or, when none comes in time, the
 * time-notify event is called there instead.
 *
 * The session, its settings, the callbacks and the one connection to the
 * switch belong to the process, not to a caller: a later InitializeCore
 * that succeeds (another plug-in's, or TamlixDirect's InitializeDirect)
 * replaces them for every caller. The exports that start a session or touch the connection
 * (InitializeCore, SendData, MakeSocketConnection, Init_SSL_Connect,
 * ResetSerial) take turns when several threads call them. No export lets a
 * failure, an exception or SIGPIPE reach the host: failures show only as the
 * results below. Texts are NUL-terminated 8-bit text and stay the caller's:
 * what the library keeps, it copies. Every record is packed and
 * little-endian. Plain C, for C99 and C++98 hosts and later. */
#ifndef TAMLIX_TAMLIXCORE_H
#define TAMLIX_TAMLIXCORE_H

#include <stddef.h>
#include <stdint.h>

#include "tamlix/LayoutCheck.h"
#include "tamlix/ShortString.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A Boolean result: 1 True, 0 False; only this byte is significant. */
typedef uint8_t TamlixBool;

#pragma pack(push, 1)
/* The TCP settings of a session, passed by address; the callee copies what it
 * keeps and keeps no pointer. */
typedef struct TTCPIPSettings {
  int32_t Port;          /* TCP port of the claims switch; only its low 16 bits count */
  TShortString Address;  /* dotted IPv4 address, or "*" + a host name (its first IPv4 address) */
  uint32_t TimeOut;      /* reply time-out in milliseconds (see InitializeCore) */
  int32_t Headerlength;  /* exactly 1: the host's claim begins with STX and four length digits */
  int32_t DefaultHeader; /* exactly 1: the default header goes into the claim frame */
} TTCPIPSettings;

/* Caller-owned status of SendData: written only when a send fails, never
 * cleared on success (clear it before the call to tell a fresh failure from
 * an old one). The library writes these 263 bytes and nothing more. */
typedef struct TCoreStatus {
  int32_t ErrorCode;   /* -1 after a failure */
  int32_t ErrorFlag;   /* 1 after a failure */
  char ErrorText[255]; /* NUL-terminated failure text */
} TCoreStatus;
#pragma pack(pop)

#ifdef TAMLIX_LAYOUT_CHECK
TAMLIX_LAYOUT_CHECK(sizeof(TTCPIPSettings) == 272, "TTCPIPSettings is 272 bytes");
TAMLIX_LAYOUT_CHECK(offsetof(TTCPIPSettings, Port) == 0, "TTCPIPSettings.Port at 0");
TAMLIX_LAYOUT_CHECK(offsetof(TTCPIPSettings, Address) == 4, "TTCPIPSettings.Address at 4");
TAMLIX_LAYOUT_CHECK(offsetof(TTCPIPSettings, TimeOut) == 260, "TTCPIPSettings.TimeOut at 260");
TAMLIX_LAYOUT_CHECK(offsetof(TTCPIPSettings, Headerlength) == 264, "TTCPIPSettings.Headerlength at 264");
TAMLIX_LAYOUT_CHECK(offsetof(TTCPIPSettings, DefaultHeader) == 268, "TTCPIPSettings.DefaultHeader at 268");
TAMLIX_LAYOUT_CHECK(sizeof(TCoreStatus) == 263, "TCoreStatus is 263 bytes");
TAMLIX_LAYOUT_CHECK(offsetof(TCoreStatus, ErrorFlag) == 4, "TCoreStatus.ErrorFlag at 4");
TAMLIX_LAYOUT_CHECK(offsetof(TCoreStatus, ErrorText) == 8, "TCoreStatus.ErrorText at 8");
#endif

/* The host's callbacks. The reply worker calls them on a thread of its own,
 * never the host's; ResetSerial calls its two on the thread that calls it.
 * A callback must return normally: no C++ exception, longjmp or thread exit
 * may leave it. It may call any export (SendData of the next claim, say);
 * a call that must wait for the connection waits like any other caller.
 * At exit() the library's unload does not wait for a callback that is
 * running; before a dlclose the host must make sure none is.
 *
 * TReceiveCallback gets each reply as NUL-terminated text (up to its first
 * NUL byte) in a buffer of the core that is valid only during the call:
 * copy what you keep. The connection of that reply is closed after it
 * returns. */
typedef void (*TReceiveCallback)(const char* Data);
/* No arguments; see InitializeCore (TimerCallback) and SetTimeNotifyEvent. */
typedef void (*TTimeNotifyEvent)(void);

/* Starts the session Session, the process's one: takes its lock file, keeps
 * Settings' Port, Address and TimeOut, and, when the system's only connection
 * is a PPP link, dials the default provider (blocking while it runs). It
 * does not connect to the switch.
 * - Session: the session ID; it names the lock file Session + ".lck" in the
 *   folder of the process's executable (for an interpreter host, the
 *   interpreter's). An ID that holds "/" is refused.
 * - ReadCallback: receives each reply; null: replies are not delivered.
 * - Settings: read once. TimeOut is taken as unsigned milliseconds and
 *   rounded to whole seconds, an exact half to the even neighbour (500 and
 *   below give 0, which only polls; 1500 and 2500 give 2). Headerlength and
 *   DefaultHeader are not read here.
 * - TimerCallback: stored by every call, also one that fails; only
 *   ResetSerial calls it. May be null.
 * - InUse: the caller's 32-bit integer, or null; receives 101 when the
 *   session's lock file was already present, and is left untouched in every
 *   other case.
 * 1: the session started and replaces the process's earlier one (name, read
 * callback, port, host, time-out). 0: the lock file was present (InUse 101;
 * the earlier session stays), it could not be created (the folder not
 * writable, a directory of that name), or Session or Settings is null.
 * The unload (exit() or a return from main, and dlclose) removes every lock
 * file that this process created and that is still the file it created,
 * never one that it found present; _exit or a kill leaves it. */
TamlixBool InitializeCore(const char* Session, TReceiveCallback ReadCallback, const TTCPIPSettings* Settings,
                          TTimeNotifyEvent TimerCallback, int32_t* InUse);

/* Sends one request: closes the previous connection, connects to the
 * session's host and port, runs the TLS handshake (no certificate is checked
 * or presented) and writes Data, unchanged and without framing, in one write;
 * connect, handshake and write end within 30 seconds of the connect's start
 * (a host name is looked up first, bounded only by the system resolver).
 * Returns right after the write, on the caller's thread.
 * - Data: the request text up to its NUL; not kept after the call. Null or
 *   empty fails after the connect.
 * - Status: the caller's record, or null; written only on failure: -1, 1 and
 *   "Unable to open socket connection" when no socket could be made, or
 *   "SSL or Socket Exception - Possible network error" for every other
 *   failure (connect, handshake, write; also before any InitializeCore,
 *   with port 0 and no host).
 * 1: written, and a reply worker waits for the reply. It reads once: one TLS
 * record, at most 6144 bytes of it (the rest of that record and any later
 * record are dropped), and hands it to the read callback; when nothing
 * arrives within the session's time-out (what had already arrived when it
 * passed is still read), or the read brings nothing, it calls the
 * time-notify event instead and leaves the connection open until the next
 * send. A reply whose first byte is NUL brings neither call. One request at
 * a time: a SendData before the reply (or ResetSerial, MakeSocketConnection,
 * Init_SSL_Connect) gives up the wait, and that reply is never delivered,
 * nor its time-notify. 0: failed; Status says why; no worker started. */
TamlixBool SendData(const char* Data, TCoreStatus* Status);

/* Sets the time-notify event, or clears it with null. Any thread, any time;
 * the next time-out uses it. It is called on the reply worker when no reply
 * came in time or the read brought nothing, and by ResetSerial. */
void SetTimeNotifyEvent(TTimeNotifyEvent Event);

/* The timer path, run on the calling thread: closes the connection (giving
 * up a reply still awaited), connects and runs the TLS handshake again, then
 * calls TimerCallback and then the time-notify event. When the connect or
 * the handshake fails neither is called; when no socket can be made both are.
 * The new connection stays unused until the next send. */
void ResetSerial(void);

/* Steps that SendData runs itself; a host needs neither to send claims. They
 * let a host try the way to a switch step by step, and send nothing.
 * MakeSocketConnection lets go of the socket (and any TLS objects on it)
 * that an earlier call or the last request left, giving up a reply still
 * awaited, then makes a TCP socket and connects it to Host (a dotted IPv4
 * address, or "*" + a host name; NUL-terminated, not kept) at the low 16
 * bits of Port, within 30 seconds. It changes neither the session's host nor
 * its port. 1: connected; 0: no socket, or the connect failed (that socket
 * stays until the next close). */
TamlixBool MakeSocketConnection(int32_t Port, const char* Host);
/* The TLS client handshake on the socket that MakeSocketConnection made,
 * within what is left of that connect's 30 seconds; TLS objects of an
 * earlier handshake are freed first. 1: the handshake completed. 0: no
 * socket, or the set-up or the handshake failed. */
TamlixBool Init_SSL_Connect(void);

/* Do nothing and return at once. */
void ClearForRead(void);
void TimeTest(void);

#ifdef __cplusplus
}
#endif

#endif
