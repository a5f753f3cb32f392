// SPDX-License-Identifier: MIT
// The store's default codec, installed when a library handle is made without routines of its
// own, and the failing encoder that tests install.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kvxrt/datafile.h"
#include "kvxrt/testing.h"

namespace {

// Step of the default codec's key stream: one 64-bit linear congruential step per byte,
// whose high bits give the shift of that position.
constexpr uint64_t codecMul = 6364136223846793005ull;
constexpr uint64_t codecInc = 1442695040888963407ull;

uint32_t codecShift(uint64_t *state) {
  *state = *state * codecMul + codecInc;
  return static_cast<uint32_t>(*state >> 33);
}

// Shifts each byte within its class (printable 32..126, or high 128..255) by the key stream,
// forward to encode and backward to decode. Other bytes pass unchanged.
void codecApply(const char *line, char *out, size_t length, uint64_t seed, bool forward) {
  uint64_t state = seed ^ 0x9e3779b97f4a7c15ull;
  for (size_t i = 0; i < length; ++i) {
    const uint32_t shift = codecShift(&state);
    const auto c = static_cast<unsigned char>(line[i]);
    unsigned char r = c;
    if (c >= 32 && c <= 126) {
      const uint32_t s = shift % 95u;
      r = static_cast<unsigned char>(32 + (c - 32 + (forward ? s : 95u - s)) % 95u);
    } else if (c >= 128) {
      const uint32_t s = shift % 128u;
      r = static_cast<unsigned char>(128 + (c - 128 + (forward ? s : 128u - s)) % 128u);
    }
    out[i] = static_cast<char>(r);
  }
  out[length] = '\0';
}

// The default codec over one line into out (size bytes): 0, or 11 for a missing buffer or a
// line that does not fit (out is then empty where it has room).
int32_t codecLine(const char *line, char *out, int32_t size, uint64_t seed, bool forward) {
  if (line == nullptr || out == nullptr || size < 1) {
    return LVI_ERR_PARAM;
  }
  const size_t length = std::strlen(line);
  if (length >= static_cast<size_t>(size)) {
    out[0] = '\0';
    return LVI_ERR_PARAM;
  }
  codecApply(line, out, length, seed, forward);
  return 0;
}

} // namespace

int32_t lviDefaultEncode(const char *line, char *out, int32_t size, uint64_t seed,
                         void * /*userData*/) {
  return codecLine(line, out, size, seed, true);
}

int32_t lviDefaultDecode(const char *line, char *out, int32_t size, uint64_t seed,
                         void * /*userData*/) {
  return codecLine(line, out, size, seed, false);
}

int32_t lviTestFailingEncode(const char *line, char *out, int32_t size, uint64_t seed,
                             void *userData) {
  auto *fail = static_cast<lviTestCodecFail *>(userData);
  if (fail != nullptr) {
    if (fail->linesLeft <= 0) {
      return fail->status;
    }
    --fail->linesLeft;
  }
  return lviDefaultEncode(line, out, size, seed, nullptr);
}
