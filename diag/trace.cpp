// SPDX-License-Identifier: MIT
// The trace record writer: filtering, the record layout with masked operation names, and
// delivery to the handler, a stream, the trace file (trace_file.cpp) or standard error.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "diag/trace_internal.h"
#include "kvxrt/base/md5.h"
#include "kvxrt/base/util.h"

extern "C" {

const char *const MessageArr_trace[1] = {"ptmSetUserTraceFile"};
const char *const MessageArr_vlogutil[2] = {"handleFileStat", "PTM_ChangeTraceFile"};
const char *const MessageArr_lmerror[1] = {"PTM_printError"};

} // extern "C"

namespace {

using namespace kvxrt::diag;

constexpr char kProductLabel[] = "Corvane KVX";
constexpr char kNameMaskKey[] = "5D0E3A97C2B14F68A0E7D3195B2C4F8E";
constexpr size_t kNameMaskKeySize = 16;
constexpr size_t kNameFieldSize = PTM_TRACE_NAME_FIELD_SIZE; // at most 33 characters
constexpr size_t kMessageFieldSize = 2500;                   // at most 2498 characters
constexpr size_t kErrorBodySize = 512;                       // at most 511 characters
constexpr size_t kTimeFieldSize = 68;                        // at most 67 characters
constexpr size_t kCtimeChars = 63;
constexpr size_t kPieceSize = PTM_TRACE_PIECE;
// Label, time, process field, name, line field, message and final line break.
constexpr size_t kRecordSize = 3072;

// Entry points of the application layer that are shown to clients under their own names.
constexpr std::string_view kClientEntryPoints[] = {"kvxOpenSession", "kvxCloseSession",
                                                   "kvxSubmitRequest", "kvxQueryStatus"};

bool writesPlainName(std::string_view name) {
  if (name.find("KTX") != std::string_view::npos) {
    return true;
  }
  for (std::string_view entry : kClientEntryPoints) {
    if (name == entry) {
      return true;
    }
  }
  return false;
}

constexpr uint8_t hexDigitValue(char c) {
  return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
}

// The masking key as bytes, decoded while compiling: a constant needs no guarded
// initialisation at run time.
struct NameMaskKey {
  uint8_t bytes[kNameMaskKeySize] = {};
  constexpr NameMaskKey() {
    for (size_t i = 0; i < kNameMaskKeySize; ++i) {
      bytes[i] = static_cast<uint8_t>(hexDigitValue(kNameMaskKey[2 * i]) << 4 |
                                      hexDigitValue(kNameMaskKey[2 * i + 1]));
    }
  }
};
constexpr NameMaskKey kMaskKey;

// The masked name: the first 8 bytes of MD5(name, key, key) as upper-case hexadecimal digits.
void maskName(std::string_view text, char *out) {
  const NameMaskKey &key = kMaskKey;
  ptmMd5Context context;
  ptmMd5Init(&context);
  ptmMd5Update(&context, text.data(), text.size());
  ptmMd5Update(&context, key.bytes, sizeof key.bytes);
  ptmMd5Update(&context, key.bytes, sizeof key.bytes);
  uint8_t digest[PTM_MD5_DIGEST_SIZE];
  ptmMd5Final(&context, digest);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < 8; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 15];
  }
  out[16] = '\0';
}

// Operations trace from the same place again and again: each thread keeps the mask of the
// last name it wrote, which spares the digest on repeated records.
struct MaskCache {
  char name[64];
  size_t length = SIZE_MAX;
  char field[17];
};
thread_local MaskCache lastMask;

// The name field: the name itself (at most 33 characters) for client-facing operations,
// otherwise its mask.
size_t writeNameField(const char *name, char *out) {
  std::string_view text(name);
  if (writesPlainName(text)) {
    size_t length = text.size() < kNameFieldSize - 1 ? text.size() : kNameFieldSize - 1;
    std::memcpy(out, name, length);
    out[length] = '\0';
    return length;
  }
  MaskCache &cache = lastMask;
  if (cache.length != text.size() || std::memcmp(cache.name, text.data(), text.size()) != 0) {
    maskName(text, cache.field);
    if (text.size() < sizeof cache.name) {
      std::memcpy(cache.name, text.data(), text.size());
      cache.length = text.size();
    } else {
      cache.length = SIZE_MAX;
    }
  }
  std::memcpy(out, cache.field, sizeof cache.field);
  return 16;
}

// Decimal digits of value into out (at least 21 bytes, not terminated); returns their count.
size_t decimalDigits(uint64_t value, char *out) {
  char reversed[20];
  size_t count = 0;
  do {
    reversed[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t i = 0; i < count; ++i) {
    out[i] = reversed[count - 1 - i];
  }
  return count;
}

// Appends text to a record, keeping room for the terminator.
class RecordBuilder {
public:
  RecordBuilder(char *buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {
    buffer_[0] = '\0';
  }
  void append(const char *text, size_t length) {
    size_t room = capacity_ - 1 - length_;
    if (length > room) {
      length = room;
    }
    std::memcpy(buffer_ + length_, text, length);
    length_ += length;
    buffer_[length_] = '\0';
  }
  void append(const char *text) { append(text, std::strlen(text)); }
  void appendDecimal(int64_t value) {
    char digits[21];
    size_t length = 0;
    if (value < 0) {
      digits[length++] = '-';
    }
    uint64_t magnitude =
        value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    length += decimalDigits(magnitude, digits + length);
    append(digits, length);
  }
  // Formats at most limit characters at the end of the record.
  void vformat(size_t limit, const char *format, va_list args) {
    size_t room = capacity_ - length_;
    size_t size = limit + 1 < room ? limit + 1 : room;
    int written = vsnprintf(buffer_ + length_, size, format, args);
    if (written < 0) {
      buffer_[length_] = '\0';
      return;
    }
    size_t stored = static_cast<size_t>(written) < size ? static_cast<size_t>(written) : size - 1;
    length_ += stored;
  }
  [[gnu::format(printf, 3, 4)]] void format(size_t limit, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vformat(limit, format, args);
    va_end(args);
  }
  const char *data() const { return buffer_; }
  size_t size() const { return length_; }

private:
  char *buffer_;
  size_t capacity_;
  size_t length_ = 0;
};

void deliver(int32_t level, const char *record, size_t length) {
  if (ptmTraceHandler handler = pgiUserTraceHandler.load(std::memory_order_relaxed)) {
    char piece[kPieceSize + 1];
    for (size_t offset = 0; offset < length; offset += kPieceSize) {
      size_t size = length - offset < kPieceSize ? length - offset : kPieceSize;
      std::memcpy(piece, record + offset, size);
      piece[size] = '\0';
      handler(level, piece, static_cast<int32_t>(size));
    }
    return;
  }
  if (FILE *stream = cgtraceFileG.load(std::memory_order_relaxed)) {
    for (size_t offset = 0; offset < length; offset += kPieceSize) {
      size_t size = length - offset < kPieceSize ? length - offset : kPieceSize;
      fwrite(record + offset, 1, size, stream);
    }
    return;
  }
  if (cgtraceLogG[0] != '\0') {
    deliverToFile(record, length);
    return;
  }
  fwrite(record, 1, length, stderr);
}

__attribute__((noinline)) void writeRecord(int32_t level, const char *name, int32_t line,
                                           int32_t errorNumber, const char *format, va_list args) {
  char record[kRecordSize];
  RecordBuilder builder(record, sizeof record);
  builder.append(kProductLabel, sizeof kProductLabel - 1);
  builder.append(" :", 2);

  char stamp[kTimeFieldSize];
  makeTimeStamp(stamp, sizeof stamp - 1, kCtimeChars);
  builder.append(stamp);
  builder.append(":", 1);

  builder.append("Process(", 8);
  builder.appendDecimal(ptmThreadId32());
  builder.append(") :", 3);

  char nameField[kNameFieldSize];
  builder.append(nameField, writeNameField(name != nullptr ? name : "", nameField));

  if (level == PTM_TRACE_ERROR) {
    const char *errorName =
        (errorNumber >= 0 && errorNumber < PTM_ERR_NAME_COUNT) ? errNameTable[errorNumber] : "";
    builder.format(kErrorBodySize - 1, ", Line : %d\n\tError# : %d : %s \n", line, errorNumber,
                   errorName);
  } else {
    builder.append(", Line : ", 9);
    builder.appendDecimal(line);
    builder.append("\n", 1);
    builder.vformat(kMessageFieldSize - 2, format, args);
    builder.append("\n", 1);
  }
  deliver(level, builder.data(), builder.size());
}

// Everything after the filter, kept out of ptmTrace so that a filtered call needs no stack
// frame beyond the variadic register area.
__attribute__((noinline)) void traceArguments(bool passes, int32_t level, const char *name,
                                              int32_t line, va_list args) {
  if (level == PTM_TRACE_ERROR) {
    int32_t errorNumber = va_arg(args, int32_t);
    ptmSetLastError(errorNumber);
    if (passes) {
      writeRecord(level, name, line, errorNumber, nullptr, args);
    }
    return;
  }
  const char *format = va_arg(args, const char *);
  if (format != nullptr && format[0] != '\0') {
    writeRecord(level, name, line, 0, format, args);
  }
}

} // namespace

namespace kvxrt::diag {

// Defined here, beside the filter that reads it on every call.
std::atomic<int32_t> gServerTraceLevel{0};

int32_t makeTimeStamp(char *out, size_t outSize, size_t maxChars) {
  out[0] = '\0';
  time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1)) {
    return 1;
  }
  // Working out the local time is the dearest step of a record; within one second the text
  // does not change, so each thread keeps the last one.
  thread_local time_t cachedSecond = static_cast<time_t>(-1);
  thread_local char cachedText[64];
  if (now != cachedSecond) {
    if (ctime_r(&now, cachedText) == nullptr) {
      cachedSecond = static_cast<time_t>(-1);
      return 1;
    }
    cachedSecond = now;
  }
  char text[64];
  std::memcpy(text, cachedText, sizeof text);
  if (maxChars < sizeof text - 1) {
    text[maxChars] = '\0';
  }
  const char *start = std::strchr(text, ' ');
  const char *end = std::strrchr(text, ' ');
  if (start == nullptr || end == nullptr || end <= start) {
    return -2;
  }
  ++start;
  ++end; // keep the last blank
  size_t length = static_cast<size_t>(end - start);
  if (length >= outSize) {
    length = outSize - 1;
  }
  std::memcpy(out, start, length);
  out[length] = '\0';
  return 0;
}

} // namespace kvxrt::diag

extern "C" {

void ptmTrace(int32_t level, const char *name, int32_t line, ...) {
  // The filter comes first and touches nothing but the mask; error records go on to keep
  // their number as the last error even when they are filtered out.
  int32_t mask = gServerTraceLevel.load(std::memory_order_relaxed);
  bool passes = mask == PTM_TRACE_ALL || (mask > 0 && (level & mask) != 0);
  if (!passes && level != PTM_TRACE_ERROR) {
    return;
  }
  va_list args;
  va_start(args, line);
  traceArguments(passes, level, name, line, args);
  va_end(args);
}

int32_t ptmHexToBytes(const char *text, uint8_t *out) {
  if (text == nullptr || out == nullptr) {
    return PTM_STATUS_BAD_HEX;
  }
  size_t length = strnlen(text, 33);
  if (length > 32) {
    return PTM_STATUS_BAD_HEX;
  }
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    unsigned value = 0;
    if (c >= '0' && c <= '9') {
      value = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return PTM_STATUS_BAD_HEX;
    }
    out[i / 2] = static_cast<uint8_t>(out[i / 2] | (i % 2 == 0 ? value << 4 : value));
  }
  return 0;
}

} // extern "C"

extern "C" size_t ptmTraceNameField(const char *name, char *out) {
  return writeNameField(name != nullptr ? name : "", out);
}
