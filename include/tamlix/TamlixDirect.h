/* TamlixDirect: the direct claim interface (libTamlixDirect.so) for a host
 * pharmacy program. Two roads:
 *  - asynchronous, through TamlixCore (TamlixCore.h): InitializeDirect once
 *    per session, then processData (claim sent as given) or processDataTest
 *    (claim framed) per claim; each reply arrives later through the host's
 *    callback, on the core's reply worker thread;
 *  - synchronous, on its own connection: Load_ini once (reads
 *    "TamlixTCP.INI" from a folder), then Process_claim per claim, which
 *    sends the claim unchanged and returns with the reply. It needs no
 *    InitializeDirect and no session lock file.
 * The framing flags, the host's callback and the loaded settings belong to
 * the process, not to a caller: a later InitializeDirect or Load_ini
 * (another plug-in's) replaces them for every caller. Texts are
 * NUL-terminated 8-bit text and stay the caller's. No export lets a failure,
 * an exception or SIGPIPE reach the host: failures show only as the results
 * below. Plain C, for C99 and C++98 hosts and later. */
#ifndef TAMLIX_TAMLIXDIRECT_H
#define TAMLIX_TAMLIXDIRECT_H

#include <stdint.h>

#include "tamlix/TamlixCore.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Asynchronous road. */

/* Starts the session through TamlixCore. First it keeps Settings'
 * Headerlength and DefaultHeader for processDataTest and, when Callback is
 * not null, sets it as the host's reply callback (null keeps the one set
 * before); both stand whatever the outcome. Then it calls InitializeCore
 * (TamlixCore.h) with Session, Settings and no timer callback (clearing one
 * set before): the session, its lock file, Port, Address and TimeOut are as
 * that export says.
 * - Session: the session ID.
 * - Settings: the caller's record, read during the call only; null: refused.
 * - Reserved: never read.
 * - Callback: receives each reply, on the core's reply worker thread (see
 *   TReceiveCallback).
 * 1: the session started. 0: the core refused it. No code reaches the host:
 * a session in use (its lock file present) and a lock file that cannot be
 * created both give 0; the lock file's presence tells them apart. Caller's
 * thread. */
TamlixBool InitializeDirect(const char* Session, const TTCPIPSettings* Settings, int32_t Reserved,
                            TReceiveCallback Callback);
/* Replaces the host's reply callback; null removes it, and replies are then
 * dropped. Any thread; the next reply uses it. */
void SetReceiveCallback(TReceiveCallback Callback);
/* The read callback that InitializeDirect gives the core: hands Data (the
 * same pointer, not copied) to the host's callback on the calling thread;
 * without a callback the reply is dropped. A host need not call it. */
void ReceiveData(const char* Data);
/* Sends the claim Data as given, through the core's SendData: result,
 * Status, the reply and its limits are as SendData says (TamlixCore.h). */
TamlixBool processData(const char* Data, TCoreStatus* Status);
/* Frames the claim Data, then sends it as processData does. The frame: the
 * claim gets ETX (0x03) at its end unless it ends in one; its first
 * character is dropped (its first five when the last InitializeDirect's
 * Headerlength was exactly 1: STX and four length digits); "011brindlemoss"
 * is put in front when DefaultHeader was exactly 1; then STX (0x02) and the
 * length of what follows in four zero-padded digits. So "\002abc" goes out
 * as "\0020004abc\003". Before any InitializeDirect both flags count as 0.
 * A frame longer than 4099 characters is not sent: 0, with Status -1, 1,
 * "Claim too long for the claim frame". */
TamlixBool processDataTest(const char* Data, TCoreStatus* Status);

/* Synchronous road. */

/* Reads the TCP settings file Directory + "TamlixTCP.INI" (no separator is
 * inserted: end Directory with "/"; null or empty reads "TamlixTCP.INI" in
 * the current directory), section "Global TCP/IP Data", and replaces the
 * synchronous road's settings with it as a whole: Address and Port, or
 * SecAddress and SecPort when Use is 1 (no fail-over between them); any
 * other Use loads nothing. Absent keys and values that are no whole number
 * take the defaults (Port 0, Address empty, TimeOut 1000, both flags 0).
 * TimeOut and the two flags are loaded but used by neither road.
 * Reserved is never read. 1 when the loaded port is not 0, else 0 (also
 * when the file is absent). Caller's thread; an exchange already running
 * keeps the settings it started with. */
int32_t Load_ini(const char* Directory, int32_t Reserved);
/* Load_ini, after one debug record of its own. */
int32_t Load_ini_S(const char* Directory, int32_t Reserved);

/* One complete exchange on the caller's thread, with the switch of the last
 * Load_ini: connect, TLS handshake (no certificate checked or presented) and
 * one write of Claim, unchanged and without framing, all within 30 seconds
 * of the connect's start (a host name is looked up first, bounded only by
 * the system resolver); then a wait of at most 8 seconds for the reply
 * (TimeOut is not used), the read, and the close. No connection outlives
 * the call. Calls from several threads take turns.
 * - Claim: the request text up to its NUL.
 * - BytesWritten: never written; its value only goes into a debug record.
 * - Response: the caller's buffer of at least 4097 bytes. Once the connection
 *   is up it receives the reply as NUL-terminated text (up to the reply's
 *   first NUL byte, at most 4096 characters), or the empty text when no
 *   reply came; untouched when the connection failed.
 * - BytesReceived: receives the number of bytes read, or 0 or less when the
 *   switch ended the session without a reply; untouched when the connection
 *   failed or no reply came (preset it).
 * The reply is the first TLS record that brings data and whatever else has
 * already arrived when it is read, up to 4096 bytes; what arrives later is
 * not read. What had arrived when the 8 seconds passed is still read.
 * 1: the connection came up and the switch answered or closed within the
 * wait (see BytesReceived). 0: no connection (also before any Load_ini, or
 * with port 0), or no reply within 8 seconds. */
int32_t Process_claim(const char* Claim, const int32_t* BytesWritten, char* Response, int32_t* BytesReceived);
/* Process_claim, after one debug record of its own; Reserved is never read. */
int32_t Process_claim_S(const char* Claim, const int32_t* BytesWritten, char* Response, int32_t* BytesReceived,
                        int32_t Reserved);

#ifdef __cplusplus
}
#endif

#endif
