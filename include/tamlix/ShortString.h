/* A short string, as fixed records carry texts: one length byte (0 to 255),
 * then the characters. Bytes after the length mean nothing, and there is no
 * NUL: a reader takes exactly Length characters. */
#ifndef TAMLIX_SHORTSTRING_H
#define TAMLIX_SHORTSTRING_H

#include <stdint.h>

#include "tamlix/LayoutCheck.h"

#pragma pack(push, 1)
typedef struct TShortString {
  uint8_t Length;
  char Chars[255];
} TShortString;
#pragma pack(pop)

#ifdef TAMLIX_LAYOUT_CHECK
TAMLIX_LAYOUT_CHECK(sizeof(TShortString) == 256, "TShortString is 256 bytes");
#endif

#endif
