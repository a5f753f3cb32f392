// SPDX-License-Identifier: MIT
// Why the store refuses a name, version or value: the checks of the section and key
// operations, and their explanation for clients (lviExplainRefusal), from the one table of the
// format's characters.
#include "datafile/charsets.h"

#include <cstring>

namespace kvxrt::datafile {

namespace {

size_t limitOf(int32_t field) {
  switch (field) {
  case LVI_FIELD_SECTION_NAME:
    return LVI_MAX_SECTION_NAME;
  case LVI_FIELD_VERSION:
    return LVI_MAX_VERSION;
  case LVI_FIELD_KEY_NAME:
    return LVI_MAX_KEY_NAME;
  default:
    return LVI_MAX_VALUE;
  }
}

// Whether the reader would change a value in a way that its integrity sum counts. The reader
// drops the whitespace and "=" that start a value and the whitespace that ends it, and shrinks
// every inner run of whitespace to its first character. The sum skips blanks, so blanks that
// go are harmless; any other character that goes (a tab, an "=") leaves a sum that the keys
// read back no longer give.
int32_t readBackRefusal(const char *value, const char **at) {
  const char *p = value;
  for (; isWhite(*p) || *p == '='; ++p) {
    if (*p != ' ') {
      *at = p;
      return LVI_REFUSE_LEADING;
    }
  }
  const char *last = p + std::strlen(p);
  while (last > p && isWhite(last[-1])) {
    if (*--last != ' ') {
      *at = last;
      return LVI_REFUSE_TRAILING;
    }
  }
  for (const char *q = p + 1; q < last; ++q) {
    if (*q != ' ' && isWhite(*q) && isWhite(q[-1])) {
      *at = q;
      return LVI_REFUSE_RUN;
    }
  }
  return LVI_REFUSE_NONE;
}

} // namespace

int32_t refusalOf(int32_t field, const char *text, const char **at) {
  *at = nullptr;
  const size_t limit = limitOf(field);
  if (strnlen(text, limit + 1) > limit) {
    return LVI_REFUSE_LENGTH;
  }
  // A name must not be empty, and a value must keep a character once read back; a version may
  // be empty.
  if (field != LVI_FIELD_VERSION) {
    const char *p = text;
    while (field == LVI_FIELD_VALUE && isWhite(*p)) {
      ++p;
    }
    if (*p == '\0') {
      return LVI_REFUSE_EMPTY;
    }
  }
  if ((*at = firstOfClass(text, lviRefusedIn(field))) != nullptr) {
    return LVI_REFUSE_CHARACTER;
  }
  return field == LVI_FIELD_VALUE ? readBackRefusal(text, at) : LVI_REFUSE_NONE;
}

} // namespace kvxrt::datafile

extern "C" int32_t lviExplainRefusal(int32_t field, const char *text, lviRefusal *refusal) {
  if (text == nullptr || refusal == nullptr || field < LVI_FIELD_SECTION_NAME ||
      field > LVI_FIELD_VALUE) {
    return LVI_ERR_PARAM;
  }
  const char *at = nullptr;
  lviRefusal out{};
  out.reason = kvxrt::datafile::refusalOf(field, text, &at);
  out.character = at != nullptr ? static_cast<unsigned char>(*at) : -1;
  out.offset = at != nullptr ? static_cast<size_t>(at - text) : 0;
  out.length = std::strlen(text);
  out.limit = kvxrt::datafile::limitOf(field);
  *refusal = out;
  return 0;
}
