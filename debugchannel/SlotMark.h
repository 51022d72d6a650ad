// The mark of a ring slot that a writer is writing, shared by the writer and
// the viewer. A writer claims a slot by setting the highest byte of its Time
// (the double's sign and top exponent bits) to kSlotMark in one atomic step,
// and gives it back by storing the byte of the finished record's time last.
// No local time of 1899 or later has that byte, so a marked time is never a
// record's; a byte is the one part of the packed field that an atomic
// operation can always reach, aligned or not.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tamlix/DebugRecord.h"

namespace tamlix {

inline constexpr unsigned char kSlotMark = 0xFF;
// Where the mark byte lies in a slot (Time is little-endian).
inline constexpr size_t kSlotMarkOffset = offsetof(TDebugRecord, Time) + sizeof(double) - 1;
// A stored time (its bits) that carries the mark.
inline constexpr uint64_t kMarkedTimeBits = uint64_t{kSlotMark} << 56;

inline bool TimeMarked(uint64_t time_bits) { return (time_bits >> 56) == kSlotMark; }

}  // namespace tamlix
