/* TamlixCore: the core transmission library (libTamlixCore.so).
 * A host starts a session with InitializeCore, then sends one request at a
 * time with SendData; each reply arrives through the read callback on the
 * library's reply worker thread. Plain C; every record is packed. */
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
 * keeps. */
typedef struct TTCPIPSettings {
  int32_t Port;          /* TCP port of the claims switch */
  TShortString Address;  /* dotted IPv4 address, or "*" + host name */
  uint32_t TimeOut;      /* reply time-out in milliseconds */
  int32_t Headerlength;  /* 1: the host's claim begins with STX and four length digits */
  int32_t DefaultHeader; /* 1: the default header goes into the claim frame */
} TTCPIPSettings;

/* Caller-owned status of SendData: written only when a send fails, never
 * cleared on success. The library writes these 263 bytes and nothing more. */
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

/* Receives each reply as NUL-terminated text, valid only during the call. */
typedef void (*TReceiveCallback)(const char* Data);
typedef void (*TTimeNotifyEvent)(void);

/* The export table. */
void ResetSerial(void);
void ClearForRead(void);
TamlixBool SendData(const char* Data, TCoreStatus* Status);
void SetTimeNotifyEvent(TTimeNotifyEvent Event);
TamlixBool MakeSocketConnection(int32_t Port, const char* Host);
void TimeTest(void);
TamlixBool Init_SSL_Connect(void);
TamlixBool InitializeCore(const char* Session, TReceiveCallback ReadCallback,
                          const TTCPIPSettings* Settings, TTimeNotifyEvent TimerCallback,
                          int32_t* InUse);

#ifdef __cplusplus
}
#endif

#endif
