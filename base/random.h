// SPDX-License-Identifier: MIT
// Internals of the random pool that the tests observe and steer.
#ifndef KVXRT_BASE_RANDOM_H
#define KVXRT_BASE_RANDOM_H

#include <cstdint>

namespace kvxrt::random {

constexpr int32_t kPoolSize = 1024;
constexpr int kHashSize = 16;

// The digest-based fallback generator: fills count bytes of buffer. Returns 0, or -2 for a
// null buffer or a negative count.
int fallbackBytes(uint8_t *buffer, int32_t count);

// A four-byte random value read as signed and negated when negative; 0x80000000, which has
// no positive counterpart, stays INT32_MIN.
int32_t nonNegative(uint32_t value);

// Index of the next pool byte to hand out (above kPoolSize - 1: the pool needs filling).
int32_t poolIndex();

// Number of times this process has filled the pool.
unsigned long poolFills();

// The last block produced by the fallback generator.
void lastHash(uint8_t out[kHashSize]);

// Reads random bytes from the file at path instead of the platform's random device; null
// restores the device. Paths of 256 bytes or more are refused (returns false). For tests.
bool overrideDevice(const char *path);

} // namespace kvxrt::random

#endif // KVXRT_BASE_RANDOM_H
