// SPDX-License-Identifier: MIT
// The writer: emits a file's model as lines through the handle's routines or into memory,
// once every line is known to read back as written.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "datafile/checksum.h"
#include "datafile/internal.h"
#include "kvxrt/base/lock.h"

using kvxrt::datafile::charBits;
using kvxrt::datafile::escapesChecks;
using kvxrt::datafile::firstOfClass;
using kvxrt::datafile::isWhite;
using kvxrt::datafile::keyChecksum;

namespace {

// One output line under construction, bounded by the line buffer.
class LineBuilder {
public:
  explicit LineBuilder(char *buffer) : buffer_(buffer) { buffer_[0] = '\0'; }

  LineBuilder &add(const char *text) { return add(text, std::strlen(text)); }

  LineBuilder &add(const char *text, size_t length) {
    const auto room = static_cast<size_t>(lviWriteBufSize - 1 - length_);
    if (length > room) {
      length = room;
    }
    std::memcpy(buffer_ + length_, text, length);
    length_ += static_cast<int32_t>(length);
    buffer_[length_] = '\0';
    return *this;
  }

  LineBuilder &add(int32_t number) {
    char digits[16];
    int count = 0;
    // Work on the magnitude as unsigned so that INT32_MIN converts as well.
    uint32_t magnitude =
        number < 0 ? 0u - static_cast<uint32_t>(number) : static_cast<uint32_t>(number);
    do {
      digits[count++] = static_cast<char>('0' + magnitude % 10u);
      magnitude /= 10u;
    } while (magnitude != 0);
    char text[17];
    int pos = 0;
    if (number < 0) {
      text[pos++] = '-';
    }
    while (count > 0) {
      text[pos++] = digits[--count];
    }
    text[pos] = '\0';
    return add(text);
  }

private:
  char *buffer_;
  int32_t length_ = 0;
};

// The file name as written on the FILENAME line. The reader ignores that value, but the line
// must still read back as a key line of the system section: the characters a value refuses
// (those that would make it malformed or a section header, or break the line) become '_', and
// a name that would leave the value empty (the reader drops the whitespace and "=" that start
// a value) is written as "_".
void writableFileName(const char *name, char *out, size_t capacity) {
  size_t n = 0;
  bool nothingLeft = true;
  for (const char *p = name; *p != '\0' && n + 1 < capacity; ++p) {
    char c = *p;
    if ((charBits(c) & lviRefusedIn(LVI_FIELD_VALUE)) != 0) {
      c = '_';
    }
    if (!isWhite(c) && c != '=') {
      nothingLeft = false;
    }
    out[n++] = c;
  }
  out[n] = '\0';
  if (nothingLeft) {
    std::strcpy(out, "_");
  }
}

// Emits one formatted line: encodes it when asked, then hands it to the write routine.
class Emitter {
public:
  Emitter(vmsgContext *ctx, const lviLib *lib, lviFile *file, uint32_t saveFlags, lviOutBuffer *out)
      : ctx_(ctx), lib_(lib), file_(file), out_(out), encode_((saveFlags & LVI_SAVE_ENCODE) != 0) {}

  char *line() { return line_; }

  int32_t emit() {
    if (encode_) {
      encoded_[0] = '\0';
      const int32_t status =
          lib_->rtnEncode(line_, encoded_, lviWriteBufSize, lib_->seed, file_->userData);
      if (status != 0) {
        return lviReport(ctx_, status);
      }
      encoded_[lviWriteBufSize - 1] = '\0';
      std::memcpy(line_, encoded_, std::strlen(encoded_) + 1);
    }
    if (out_ != nullptr) {
      return append(std::strlen(line_));
    }
    lib_->rtnWriteLine(line_, file_->stream, file_->userData);
    return 0;
  }

private:
  // Appends the line to the memory buffer, doubling it when full: 0, or 14 (reported).
  int32_t append(size_t length) {
    if (out_->capacity - out_->size < length) {
      size_t capacity = out_->capacity == 0 ? 65536 : out_->capacity;
      while (capacity - out_->size < length) {
        capacity *= 2;
      }
      if (capacity > UINT32_MAX) {
        return lviReport(ctx_, LVI_ERR_NO_MEMORY);
      }
      auto *grown = static_cast<char *>(ptmMalloc(static_cast<uint32_t>(capacity)));
      if (grown == nullptr) {
        return lviReport(ctx_, LVI_ERR_NO_MEMORY);
      }
      if (out_->size > 0) {
        std::memcpy(grown, out_->data, out_->size);
      }
      std::free(out_->data);
      out_->data = grown;
      out_->capacity = capacity;
    }
    std::memcpy(out_->data + out_->size, line_, length);
    out_->size += length;
    return 0;
  }

  vmsgContext *ctx_;
  const lviLib *lib_;
  lviFile *file_;
  lviOutBuffer *out_;
  bool encode_;
  char line_[lviWriteBufSize];
  char encoded_[lviWriteBufSize];
};

// Whether text holds a character that makes a line malformed or a section header.
bool refusedByReader(const char *text) {
  return firstOfClass(text, lviClassTamper | lviClassOpen) != nullptr;
}

// Calls fn(element) for each element of a list from its head, moving the list's cursor, until
// fn returns non-zero; returns that, 0 at the end, or 11 (reported) when the cursor cannot be
// put at the head.
template <typename Fn> int32_t eachElement(vmsgContext *ctx, vlist *list, Fn fn) {
  if (vlistMoveToHead(ctx, nullptr, list) != 0) {
    return lviReport(ctx, LVI_ERR_PARAM);
  }
  void *elt = nullptr;
  for (bool more = vlistGetElt(ctx, nullptr, list, &elt) == 0; more;
       more =
           vlistMoveToNext(ctx, nullptr, list) == 0 && vlistGetElt(ctx, nullptr, list, &elt) == 0) {
    if (const int32_t status = fn(elt); status != 0) {
      return status;
    }
  }
  return 0;
}

// eachElement over the sections that a save writes: all but the system sections.
template <typename Fn> int32_t eachWrittenSection(vmsgContext *ctx, lviFile *file, Fn fn) {
  return eachElement(ctx, file->sections, [&](void *elt) -> int32_t {
    auto *section = static_cast<lviSection *>(elt);
    return std::strcmp(section->name, LVI_SYSTEM_SECTION) == 0 ? 0 : fn(section);
  });
}

} // namespace

int32_t lviCheckWritable(vmsgContext *ctx, lviFile *file, uint32_t saveFlags) {
  if (file->escapedKeys == 0) {
    return 0; // every key passed the reader's checks or the operations' own
  }
  // The reader lets such a line through only when the key line before it is a sum line:
  // here the sum line of the section before, when the save writes sums.
  bool afterSum = false;
  return eachWrittenSection(ctx, file, [&](lviSection *section) -> int32_t {
    const int32_t status = eachElement(ctx, section->keys, [&](void *elt) -> int32_t {
      const auto *key = static_cast<const lviKey *>(elt);
      if (key == nullptr) {
        return 0; // the writer reports it
      }
      const bool escapes = afterSum && escapesChecks(key->name());
      afterSum = false;
      if (!escapes && refusedByReader(key->name())) {
        return lviReport(ctx, LVI_ERR_BAD_KEY_NAME);
      }
      if (!escapes && refusedByReader(key->value)) {
        return lviReport(ctx, LVI_ERR_BAD_VALUE);
      }
      return 0;
    });
    afterSum = (saveFlags & LVI_SAVE_CSUM) != 0;
    return status;
  });
}

int32_t lviWrite(vmsgContext *ctx, lviFile *file, uint32_t saveFlags, lviOutBuffer *buffer) {
  const lviLib *lib = lviSlot(file->lib);
  if (lib == nullptr) {
    return LVI_ERR_BAD_LIB;
  }
  if (const int32_t status = lviCheckWritable(ctx, file, saveFlags); status != 0) {
    return status;
  }
  Emitter out(ctx, lib, file, saveFlags, buffer);
  char fileName[LVI_MAX_FILE_NAME + 2];
  writableFileName(file->fileName, fileName, sizeof fileName);

  LineBuilder(out.line()).add("[").add(LVI_SYSTEM_SECTION).add(" 1]\n");
  int32_t status = out.emit();
  if (status != 0) {
    return status;
  }
  LineBuilder(out.line()).add("FILENAME = ").add(fileName).add("\n");
  if ((status = out.emit()) != 0) {
    return status;
  }
  LineBuilder(out.line())
      .add("NUMSECTION = ")
      .add(static_cast<int32_t>(file->numSections))
      .add("\n");
  if ((status = out.emit()) != 0) {
    return status;
  }

  return eachWrittenSection(ctx, file, [&](lviSection *section) -> int32_t {
    LineBuilder(out.line()).add("\n");
    if ((status = out.emit()) != 0) {
      return status;
    }
    LineBuilder(out.line()).add("[").add(section->name).add(" ").add(section->version).add("]\n");
    if ((status = out.emit()) != 0) {
      return status;
    }
    uint32_t total = 0;
    status = eachElement(ctx, section->keys, [&](void *elt) -> int32_t {
      const auto *key = static_cast<const lviKey *>(elt);
      if (key == nullptr) {
        uint32_t keySum = 0;
        return lviKeySum(ctx, key, lib->seed, &keySum);
      }
      // Each text is measured once, for the line and for the key's sum.
      const size_t nameLength = std::strlen(key->name());
      const size_t valueLength = std::strlen(key->value);
      LineBuilder(out.line())
          .add(key->name(), nameLength)
          .add(" = ", 3)
          .add(key->value, valueLength)
          .add("\n", 1);
      if (const int32_t emitted = out.emit(); emitted != 0) {
        return emitted;
      }
      total += keyChecksum(key->name(), nameLength, key->value, valueLength, lib->seed);
      return 0;
    });
    if (status != 0) {
      return status;
    }
    section->sum = total;
    section->sumStale = 0;
    if ((saveFlags & LVI_SAVE_CSUM) != 0) {
      uint32_t written = section->sum;
      if (section->storedSum != 0 && section->sumMismatch != 0 &&
          (saveFlags & LVI_SAVE_FIX_CSUM) == 0) {
        written = section->storedSum;
      }
      LineBuilder(out.line()).add(LVI_CSUM_KEY " = ").add(static_cast<int32_t>(written)).add("\n");
      return out.emit();
    }
    return 0;
  });
}
