// SPDX-License-Identifier: MIT
// Helpers shared by the fuzz targets: a check that aborts with its condition (so libFuzzer and
// the replay program both stop on a broken promise), guarded output buffers and a reader that
// takes typed values off the fuzzer's bytes.
#ifndef KVXRT_FUZZ_FUZZ_SUPPORT_H
#define KVXRT_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define FUZZ_CHECK(cond)                                                                           \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                \
      std::abort();                                                                                \
    }                                                                                              \
  } while (0)

namespace fuzzsupport {

inline bool isWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A value as the data-file reader gets it back from "name = value": whitespace and "=" at its
// start dropped, every run of whitespace narrowed to its first character, trailing whitespace
// gone.
inline std::string readBack(const std::string &value) {
  size_t start = 0;
  while (start < value.size() && (isWhite(value[start]) || value[start] == '=')) {
    ++start;
  }
  std::string out;
  for (size_t i = start; i < value.size(); ++i) {
    if (isWhite(value[i]) && isWhite(value[i - 1])) { // value[start] is not whitespace
      continue;
    }
    out.push_back(value[i]);
  }
  while (!out.empty() && isWhite(out.back())) {
    out.pop_back();
  }
  return out;
}

// Bytes after an output buffer that the code under test must leave alone.
inline constexpr size_t kGuardSize = 16;
inline constexpr unsigned char kGuardByte = 0xA5;
inline constexpr unsigned char kFillByte = 0x5A;

// An output buffer of `size` bytes followed by guard bytes, all on the heap so that
// AddressSanitizer sees reads and writes beyond the guard too.
class GuardedBuffer {
public:
  explicit GuardedBuffer(size_t size) : size_(size), bytes_(size + kGuardSize) {
    std::memset(bytes_.data(), kFillByte, size_);
    std::memset(bytes_.data() + size_, kGuardByte, kGuardSize);
  }
  char *data() { return reinterpret_cast<char *>(bytes_.data()); }
  size_t size() const { return size_; }
  bool guardIntact() const {
    for (size_t i = size_; i < size_ + kGuardSize; ++i) {
      if (bytes_[i] != kGuardByte) {
        return false;
      }
    }
    return true;
  }
  // True when a NUL lies within the buffer's own bytes.
  bool terminated() const { return std::memchr(bytes_.data(), 0, size_) != nullptr; }
  std::string text() const { return std::string(reinterpret_cast<const char *>(bytes_.data())); }

private:
  size_t size_;
  std::vector<unsigned char> bytes_;
};

// Takes values off the front of the fuzzer's input; an exhausted input yields zeros.
class InputReader {
public:
  InputReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }
  int16_t i16() { return static_cast<int16_t>(u16()); }
  int32_t i32() { return static_cast<int32_t>(u32()); }

  // A text up to the next NUL byte (excluded) or the end of the input.
  std::string text() {
    size_t start = pos_;
    while (pos_ < size_ && data_[pos_] != 0) {
      ++pos_;
    }
    std::string result(reinterpret_cast<const char *>(data_ + start), pos_ - start);
    if (pos_ < size_) {
      ++pos_; // the NUL
    }
    return result;
  }
  // At most `count` bytes, fewer when the input ends first.
  std::string bytes(size_t count) {
    size_t take = count < size_ - pos_ ? count : size_ - pos_;
    std::string result(reinterpret_cast<const char *>(data_ + pos_), take);
    pos_ += take;
    return result;
  }
  std::string rest() { return bytes(size_ - pos_); }
  bool empty() const { return pos_ >= size_; }

private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

// A NUL-terminated heap copy of exactly strlen + 1 bytes, so that reading or writing past the
// terminator is caught by AddressSanitizer.
class ExactText {
public:
  explicit ExactText(const std::string &text)
      : bytes_(text.c_str(), text.c_str() + text.size() + 1) {}
  char *data() { return bytes_.data(); }
  std::string str() const { return std::string(bytes_.data()); }

private:
  std::vector<char> bytes_;
};

// The first `size` - 1 characters of text: what a bounded copy into `size` bytes keeps.
inline std::string cutTo(const std::string &text, size_t size) {
  return size == 0 ? std::string() : text.substr(0, size - 1);
}

} // namespace fuzzsupport

#endif // KVXRT_FUZZ_FUZZ_SUPPORT_H
