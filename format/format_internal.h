// SPDX-License-Identifier: MIT
// Rendering helpers of the formatter. Each writes its text followed by a NUL at `out` and
// returns the text's length (terminator not counted).
#ifndef KVXRT_FORMAT_FORMAT_INTERNAL_H
#define KVXRT_FORMAT_FORMAT_INTERNAL_H

#include <cstddef>
#include <cstdint>

namespace kvxrt::format {

// Bytes of `out` that each helper may use.
inline constexpr size_t kDecimalRoom = 11; // 10 digits of 4294967295 and the NUL
inline constexpr size_t kOctalRoom = 12;   // 11 digits of 37777777777 and the NUL
inline constexpr size_t kHexRoom = 9;      // 8 digits and the NUL
inline constexpr size_t kBufferRoom = 1024;

// Most bytes one dump renders: three characters each, plus the terminator, in kBufferRoom.
inline constexpr int kBufferMaxBytes = 341;

// Unsigned decimal digits, most significant first, no leading zeros ("0" for zero).
size_t do_decimal(char *out, uint32_t value);

// Unsigned octal digits, no leading zeros ("0" for zero).
size_t do_octal(char *out, uint32_t value);

// Unsigned lower-case hexadecimal digits, no leading zeros ("0" for zero).
size_t do_hex(char *out, uint32_t value);

// Two lower-case hexadecimal digits and one blank for each of the first
// min(count, kBufferMaxBytes) bytes. A null `bytes` or a count of 0 or less gives "".
size_t do_buffer(char *out, const void *bytes, int count);

} // namespace kvxrt::format

#endif // KVXRT_FORMAT_FORMAT_INTERNAL_H
