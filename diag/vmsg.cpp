// SPDX-License-Identifier: MIT
// Message contexts: building catalogue message lines, collecting them, reading, printing and
// word-wrapping them.
#include "kvxrt/vmsg.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "base/wrapper.h"
#include "kvxrt/base/lock.h"

namespace {

constexpr std::array<const char *, 4> kSeverityLabels = {"Message ", "Warning ", "Error   ",
                                                         "Fatal   "};
constexpr const char *kNoTextMessage = "Error encountered.";
constexpr const char *kProgramName = "CorvaneTrack";
constexpr int kNoMemoryLength = static_cast<int>(sizeof(VMSG_NO_MEMORY_TEXT));
static_assert(kNoMemoryLength == 50);

// Per-thread work buffers: appending and printing build their line in tmpBuff, one-shot
// formatting wraps into fmtBuff. Per thread, so that threads using different contexts never
// see each other's half-built text.
thread_local char tmpBuff[VMSG_BUF_SIZE];
thread_local char fmtBuff[VMSG_BUF_SIZE];

const char *severityLabel(uint32_t severity) {
  return severity < kSeverityLabels.size() ? kSeverityLabels[severity] : "Error   ";
}

// The number of slots in use; a count outside 0..VMSG_MAX_MESSAGES (a caller's stray write)
// is taken as the nearest bound so that no slot outside the array is ever touched.
int heldCount(const vmsgContext *context) {
  if (context->count < 0) {
    return 0;
  }
  return context->count > VMSG_MAX_MESSAGES ? VMSG_MAX_MESSAGES : context->count;
}

// The highest index a catalogue declares in element 1, capped at 99 (no number selects a
// higher element); 0 when it declares none.
int highestIndex(const char *const *catalogue) {
  const char *digits = catalogue[1];
  if (digits == nullptr) {
    return 0;
  }
  int value = 0;
  for (; *digits >= '0' && *digits <= '9'; ++digits) {
    value = value * 10 + (*digits - '0');
    if (value > 99) {
      return 99;
    }
  }
  return value;
}

// The format of message `number`, or null when the number has no text: no catalogue, an
// index below 2 (element 0 is the prefix, element 1 the highest index), an index above the
// highest, a null element, or an index at or past the closing "" of a catalogue whose
// element 1 claims more rows than it has.
const char *messageFormat(const char *const *catalogue, int number) {
  if (catalogue == nullptr) {
    return nullptr;
  }
  const int index = number % 100;
  if (index < 2 || index > highestIndex(catalogue)) {
    return nullptr;
  }
  for (int k = 2; k < index; ++k) {
    if (catalogue[k] != nullptr && catalogue[k][0] == '\0') {
      return nullptr;
    }
  }
  const char *format = catalogue[index];
  return format != nullptr && format[0] != '\0' ? format : nullptr;
}

// The identifier prefix of a catalogue's lines: element 0, or "ERR" without a catalogue.
const char *prefixOf(const char *const *catalogue) {
  return catalogue == nullptr ? "ERR" : catalogue[0] != nullptr ? catalogue[0] : "";
}

// vmsgMakePrefix without clearing the rest of the buffer (size >= 1); returns the length.
size_t writePrefix(const char *const *catalogue, int number, uint32_t severity, char *buffer,
                   size_t size) {
  kvxrt::copyBounded(buffer, size, severityLabel(severity));
  const size_t used = std::strlen(buffer);
  const size_t room = size - used;
  const char *prefix = prefixOf(catalogue);
  const size_t prefixLength = std::strlen(prefix);
  // "(" prefix, four digits, "): " as printf writes them, for the numbers of four digits.
  if (number >= 0 && number <= 9999 && used + prefixLength + 8 < size) {
    char *p = buffer + used;
    *p++ = '(';
    std::memcpy(p, prefix, prefixLength);
    p += prefixLength;
    for (int divisor = 1000; divisor > 0; divisor /= 10) {
      *p++ = static_cast<char>('0' + number / divisor % 10);
    }
    std::memcpy(p, "): ", 4);
    return static_cast<size_t>(p + 3 - buffer);
  }
  std::snprintf(buffer + used, room, "(%s%04d): ", prefix, number);
  return std::strlen(buffer);
}

// Builds the prefix and the message text of `number` (format, from messageFormat) into buffer
// (size >= 1). Returns whether the text takes no arguments (it holds no '%'), so that the line
// depends on nothing else.
bool formatLine(const char *const *catalogue, int number, uint32_t severity, const char *format,
                char *buffer, int size, va_list args) {
  const size_t used = writePrefix(catalogue, number, severity, buffer, static_cast<size_t>(size));
  const size_t room = static_cast<size_t>(size) - used;
  bool plain = false;
  if (format == nullptr) {
    kvxrt::copyBounded(buffer + used, room, kNoTextMessage);
  } else if (std::strchr(format, '%') == nullptr) {
    kvxrt::copyBounded(buffer + used, room, format); // what printf makes of it
    plain = true;
  } else {
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
    // The formats come from the catalogue, which is static text of the library or the
    // client; the arguments are the reporting module's.
    if (std::vsnprintf(buffer + used, room, format, args) < 0) {
      buffer[used] = '\0';
    }
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic pop
#endif
  }
  buffer[size - 1] = '\0';
  return plain;
}

// The line vmsgAddV built last from a catalogue text that takes no arguments, with what it
// was built from: such a line depends only on the severity, the catalogue's prefix, the number
// and the text, and a caller that reports the end of every list it walks asks for the same one
// again and again. Prefix and text are kept as copies and compared by content, since a
// catalogue may be rebuilt in place between two calls. Per thread, as tmpBuff is.
struct PlainLine {
  bool held = false;
  int number = 0;
  uint32_t severity = 0;
  char prefix[32] = {};
  char text[224] = {};
  char line[320] = {};
};
thread_local PlainLine lastPlain;

// The kept line when it is the one the catalogue's prefix, the number, the severity and the
// text `format` (messageFormat's) make, else null.
const char *keptPlainLine(const char *const *catalogue, int number, uint32_t severity,
                          const char *format) {
  const PlainLine &kept = lastPlain;
  const bool same = kept.held && format != nullptr && kept.number == number &&
                    kept.severity == severity && std::strcmp(kept.text, format) == 0 &&
                    std::strcmp(kept.prefix, prefixOf(catalogue)) == 0;
  return same ? kept.line : nullptr;
}

// Keeps `line`, built from a text without arguments, when it and what it was built from fit.
void keepPlainLine(const char *const *catalogue, int number, uint32_t severity, const char *format,
                   const char *line) {
  PlainLine &kept = lastPlain;
  kept.held = false;
  const char *prefix = prefixOf(catalogue);
  const size_t prefixLength = std::strlen(prefix);
  const size_t textLength = std::strlen(format);
  const size_t lineLength = std::strlen(line);
  if (prefixLength >= sizeof kept.prefix || textLength >= sizeof kept.text ||
      lineLength >= sizeof kept.line) {
    return;
  }
  std::memcpy(kept.prefix, prefix, prefixLength + 1);
  std::memcpy(kept.text, format, textLength + 1);
  std::memcpy(kept.line, line, lineLength + 1);
  kept.number = number;
  kept.severity = severity;
  kept.held = true;
}

// Stores `line` in the context unless an identical line is already held.
void storeLine(vmsgContext *context, const char *line, uint32_t severity) {
  int count = heldCount(context);
  for (int i = 0; i < count; ++i) {
    if (context->messages[i] != nullptr && std::strcmp(context->messages[i], line) == 0) {
      return;
    }
  }
  if (context->severity < severity) {
    context->severity = severity;
  }
  if (count > VMSG_MAX_MESSAGES - 1) {
    // The first fourteen messages usually explain the failure; the newest one replaces the
    // last slot.
    count = VMSG_MAX_MESSAGES - 1;
    std::free(context->messages[count]);
    context->messages[count] = nullptr;
  }
  char *copy = kvxrt::copyText(line);
  if (copy == nullptr && context->severity < VMSG_FATAL) {
    // The lost message is at least fatal; a higher severity already recorded stays.
    context->severity = VMSG_FATAL;
  }
  context->messages[count] = copy;
  context->count = count + 1;
}

// Bounded writer for vmsgWrap: keeps the last byte of the destination for the NUL and drops
// whatever does not fit.
class WrapOutput {
public:
  WrapOutput(char *destination, size_t size) : dest_(destination), capacity_(size - 1) {}

  void put(char c) {
    if (used_ < capacity_) {
      dest_[used_++] = c;
    }
  }
  void put(const char *text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
      put(text[i]);
    }
  }
  void blanks(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      put(' ');
    }
  }

private:
  char *dest_;
  size_t capacity_;
  size_t used_ = 0;
};

// Word-wrap state: the hanging indent and the current column.
class Wrapper {
public:
  Wrapper(WrapOutput &out, size_t indent) : out_(out), indent_(indent), column_(indent) {}

  // Writes one word (which may contain newlines) followed by one blank.
  void word(const char *text, size_t length) {
    const char *end = text + length;
    const char *cut = static_cast<const char *>(std::memchr(text, '\n', length));
    segment(text, static_cast<size_t>((cut != nullptr ? cut : end) - text));
    // Each newline inside the word starts a continuation line with the text after it.
    while (cut != nullptr) {
      const char *next = cut + 1;
      cut = static_cast<const char *>(std::memchr(next, '\n', static_cast<size_t>(end - next)));
      newLine();
      segment(next, static_cast<size_t>((cut != nullptr ? cut : end) - next));
    }
  }

private:
  static constexpr size_t kWidth = VMSG_WRAP_WIDTH;

  size_t room() const { return column_ < kWidth ? kWidth - column_ : 0; }

  void newLine() {
    out_.put('\n');
    out_.blanks(indent_);
    column_ = indent_;
  }

  // Writes a piece of a word that holds no newline, followed by one blank.
  void segment(const char *text, size_t length) {
    // Room on a continuation line; 0 when the indent alone reaches the width, in which case
    // words are written whole.
    const size_t lineRoom = indent_ < kWidth ? kWidth - indent_ : 0;
    if (length > lineRoom) {
      // Longer than any continuation line: fill the current line, then whole continuation
      // lines. A current line with no room left at all is ended first, so that no piece is
      // empty.
      while (lineRoom > 0 && length > room()) {
        if (room() == 0) {
          newLine();
          continue;
        }
        const size_t piece = room();
        out_.put(text, piece);
        text += piece;
        length -= piece;
        newLine();
      }
    } else if (length > room() && length < lineRoom) {
      // A word of exactly a continuation line's length stays where it is.
      newLine();
    }
    out_.put(text, length);
    out_.put(' ');
    column_ += length + 1;
  }

  WrapOutput &out_;
  size_t indent_;
  size_t column_;
};

} // namespace

extern "C" {

void vmsgMakePrefix(vmsgTable catalogue, int number, uint32_t severity, char *buffer, int size) {
  if (buffer == nullptr || size < 1) {
    return;
  }
  std::memset(buffer, 0, static_cast<size_t>(size));
  writePrefix(catalogue, number, severity, buffer, static_cast<size_t>(size));
}

void vmsgAddV(vmsgContext *context, vmsgTable catalogue, int number, uint32_t severity,
              va_list args) {
  if (context == nullptr) {
    return;
  }
  const char *format = messageFormat(catalogue, number);
  if (const char *line = keptPlainLine(catalogue, number, severity, format); line != nullptr) {
    storeLine(context, line, severity);
    return;
  }
  if (formatLine(catalogue, number, severity, format, tmpBuff, VMSG_BUF_SIZE, args)) {
    keepPlainLine(catalogue, number, severity, format, tmpBuff);
  }
  storeLine(context, tmpBuff, severity);
}

void vmsgAdd(vmsgContext *context, vmsgTable catalogue, int number, uint32_t severity, ...) {
  if (context == nullptr) {
    return;
  }
  va_list args;
  va_start(args, severity);
  vmsgAddV(context, catalogue, number, severity, args);
  va_end(args);
}

int vmsgAddText(vmsgContext *context, const char *text, uint32_t severity) {
  if (context == nullptr) {
    return 0;
  }
  if (text == nullptr) {
    return VMSG_ERR_ARGUMENT;
  }
  kvxrt::copyBounded(tmpBuff, VMSG_BUF_SIZE, text);
  storeLine(context, tmpBuff, severity);
  return 0;
}

int vmsgGetCount(const vmsgContext *context, int *count) {
  if (count == nullptr) {
    return VMSG_ERR_ARGUMENT;
  }
  *count = 0;
  if (context == nullptr) {
    return VMSG_ERR_ARGUMENT;
  }
  *count = heldCount(context);
  return 0;
}

int vmsgGetSeverity(const vmsgContext *context, uint32_t *severity) {
  if (severity == nullptr) {
    return VMSG_ERR_ARGUMENT;
  }
  *severity = 0;
  if (context == nullptr) {
    return VMSG_ERR_ARGUMENT;
  }
  *severity = context->severity;
  return 0;
}

int vmsgGetLength(const vmsgContext *context, int i, int *length) {
  if (length == nullptr) {
    return VMSG_ERR_ARGUMENT;
  }
  *length = 0;
  if (context == nullptr || i < 0 || i >= heldCount(context)) {
    return VMSG_ERR_ARGUMENT;
  }
  const char *text = context->messages[i];
  *length = text != nullptr ? static_cast<int>(std::strlen(text) + 1) : kNoMemoryLength;
  return 0;
}

int vmsgGetText(const vmsgContext *context, int i, char *buffer, int size) {
  if (buffer == nullptr || size < 1) {
    return VMSG_ERR_ARGUMENT;
  }
  buffer[0] = '\0';
  if (context == nullptr || i < 0 || i >= heldCount(context)) {
    return VMSG_ERR_ARGUMENT;
  }
  const char *text = context->messages[i];
  kvxrt::copyBounded(buffer, static_cast<size_t>(size),
                     text != nullptr ? text : VMSG_NO_MEMORY_TEXT);
  buffer[size - 1] = '\0';
  return 0;
}

int vmsgInit(vmsgContext *context) {
  if (context == nullptr) {
    return VMSG_ERR_ARGUMENT;
  }
  for (char *&slot : context->messages) {
    slot = nullptr;
  }
  context->severity = 0;
  context->count = 0;
  return 0;
}

int vmsgClear(vmsgContext *context) {
  if (context == nullptr) {
    return 0;
  }
  const int count = heldCount(context);
  for (int i = 0; i < count; ++i) {
    std::free(context->messages[i]);
  }
  return vmsgInit(context);
}

int vmsgDropFirst(vmsgContext *context, int n) {
  if (context == nullptr || n < 1) {
    return 0;
  }
  const int count = heldCount(context);
  if (n >= count) {
    return vmsgClear(context);
  }
  for (int i = 0; i < n; ++i) {
    std::free(context->messages[i]);
  }
  const int kept = count - n;
  std::memmove(context->messages, context->messages + n, sizeof(char *) * kept);
  for (int i = kept; i < count; ++i) {
    context->messages[i] = nullptr;
  }
  context->count = kept;
  return 0;
}

int vmsgKeepLast(vmsgContext *context, int n) {
  if (context == nullptr) {
    return 0;
  }
  const int count = heldCount(context);
  if (count <= n) {
    return 0;
  }
  if (n <= 0) {
    return vmsgClear(context);
  }
  const int dropped = count - n;
  for (int i = 0; i < dropped; ++i) {
    std::free(context->messages[i]);
  }
  std::memmove(context->messages, context->messages + dropped, sizeof(char *) * n);
  for (int i = n; i < count; ++i) {
    context->messages[i] = nullptr;
  }
  context->count = n;
  return 0;
}

int vmsgTimeStamp(char *buffer) {
  if (buffer == nullptr) {
    return VMSG_ERR_ARGUMENT;
  }
  buffer[0] = '\0';
  const time_t now = std::time(nullptr);
  if (now < 1) {
    return 0;
  }
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr || local.tm_mon < 0 || local.tm_mon > 11) {
    return 0;
  }
  // The fixed form of ctime without weekday and year: "Dec  7 20:27:46 ".
  static constexpr std::array<const char *, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::snprintf(buffer, VMSG_BUF_SIZE, "%s%3d %.2d:%.2d:%.2d ",
                kMonths[static_cast<size_t>(local.tm_mon)], local.tm_mday, local.tm_hour,
                local.tm_min, local.tm_sec);
  return 0;
}

int vmsgMakeHeader(char *buffer) {
  if (buffer == nullptr) {
    return VMSG_ERR_ARGUMENT;
  }
  vmsgTimeStamp(buffer);
  const size_t used = std::strlen(buffer);
  const size_t room = VMSG_BUF_SIZE - used;
  const pid_t pid = getpid();
  if (pid >= 1) {
    std::snprintf(buffer + used, room, "%s[%u]:", kProgramName, static_cast<unsigned>(pid));
  } else {
    std::snprintf(buffer + used, room, "%s", kProgramName);
  }
  return 0;
}

int vmsgPrint(const vmsgContext *context, FILE *stream, int withHeader) {
  if (context == nullptr) {
    return 0;
  }
  if (stream == nullptr) {
    return VMSG_ERR_ARGUMENT;
  }
  tmpBuff[0] = '\0';
  if (withHeader == 1) {
    vmsgMakeHeader(tmpBuff);
    const size_t used = std::strlen(tmpBuff);
    if (used < VMSG_BUF_SIZE - 1) {
      tmpBuff[used] = '\n';
      tmpBuff[used + 1] = '\0';
    }
  }
  const int count = heldCount(context);
  for (int i = 0; i < count; ++i) {
    const char *text = context->messages[i];
    std::fputs(tmpBuff, stream);
    std::fputs(text != nullptr ? text : VMSG_NO_MEMORY_TEXT, stream);
    std::fputc('\n', stream);
  }
  return 0;
}

int vmsgWrap(const char *source, char *destination, int size) {
  if (source == nullptr || destination == nullptr || size < 1) {
    return 0;
  }
  std::memset(destination, 0, static_cast<size_t>(size));
  WrapOutput out(destination, static_cast<size_t>(size));

  // The text through the first colon heads the line; its length plus one blank is the
  // hanging indent of the continuation lines.
  const char *colon = std::strchr(source, ':');
  const char *rest = source;
  size_t indent = 0;
  if (colon != nullptr) {
    const size_t head = static_cast<size_t>(colon - source) + 1;
    out.put(source, head);
    out.put(' ');
    indent = head + 1;
    rest = colon + 1;
  }

  Wrapper wrapper(out, indent);
  while (*rest != '\0') {
    while (*rest == ' ') {
      ++rest;
    }
    const char *start = rest;
    while (*rest != '\0' && *rest != ' ') {
      ++rest;
    }
    if (rest > start) {
      wrapper.word(start, static_cast<size_t>(rest - start));
    }
  }
  return 0;
}

int vmsgFormat(vmsgTable catalogue, int number, uint32_t severity, char *buffer, int size, ...) {
  if (buffer == nullptr || size < 1) {
    return 0;
  }
  va_list args;
  va_start(args, size);
  formatLine(catalogue, number, severity, messageFormat(catalogue, number), buffer, size, args);
  va_end(args);
  vmsgWrap(buffer, fmtBuff, VMSG_BUF_SIZE);
  std::memset(buffer, 0, static_cast<size_t>(size));
  kvxrt::copyBounded(buffer, static_cast<size_t>(size), fmtBuff);
  return 0;
}

} // extern "C"
