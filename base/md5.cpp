// SPDX-License-Identifier: MIT
// MD5 message digest, following RFC 1321.
#include <array>
#include <cstring>

#include "kvxrt/base/md5.h"

namespace {

// One constant per step of transform, indexed by the step number i that the MD5_STEP macros
// receive: step n adds kSine[n] together with its message word.
constexpr std::array<uint32_t, 64> kSine = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// The shift n is always one of transform's rotation amounts (4 to 23), never 0, so 32 - n stays
// between 9 and 28 and no shift reaches the 32 bits of the word, which would be undefined.
inline uint32_t rotl(uint32_t x, uint32_t n) {
  return (x << n) | (x >> (32 - n));
}

// Builds the word byte by byte, so the result is little-endian on any host and block needs no
// alignment; bytes 01 02 03 04 give 0x04030201.
inline uint32_t loadLe32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The inverse of loadLe32, low byte first: it writes the bit count into the padding and the state
// words into the digest.
inline void storeLe32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The steps form one dependency chain through the newest of the four words (b in the
// step's own naming). Each step is written so that as little as possible waits for it: the
// message word, the constant and the oldest word are summed first, the part of the round
// function that does not involve b is added next, and only then the part that does, so the
// chain runs through one or two logic operations, the add, the rotation and the final add.
// Round 2 splits G = (b & d) | (c & ~d) into a sum of its two disjoint halves for that reason.
// The message words are read straight from the block, which keeps registers for the chain.
#define MD5_LOAD(k) loadLe32(block + 4 * (k))
// Round 1's function d ^ (b & (c ^ d)) takes c's bit where b has a 1 and d's where b has a 0, the
// same as (b & c) | (~b & d) with one operation fewer, and c ^ d is ready before b.
#define MD5_STEP1(a, b, c, d, k, s, i)                                                             \
  a += MD5_LOAD(k) + kSine[i];                                                                     \
  a += d ^ (b & (c ^ d));                                                                          \
  a = rotl(a, s) + b
// The two halves never share a set bit (one needs d set, the other d clear), so adding them equals
// OR-ing them, and c & ~d can be added before b is known.
#define MD5_STEP2(a, b, c, d, k, s, i)                                                             \
  a += MD5_LOAD(k) + kSine[i];                                                                     \
  a += c & ~d;                                                                                     \
  a += b & d;                                                                                      \
  a = rotl(a, s) + b
// Round 3's parity of b, c and d, grouped so that c ^ d does not wait for b.
#define MD5_STEP3(a, b, c, d, k, s, i)                                                             \
  a += MD5_LOAD(k) + kSine[i];                                                                     \
  a += b ^ (c ^ d);                                                                                \
  a = rotl(a, s) + b
// Round 4's function c ^ (b | ~d); ~d does not depend on b.
#define MD5_STEP4(a, b, c, d, k, s, i)                                                             \
  a += MD5_LOAD(k) + kSine[i];                                                                     \
  a += c ^ (b | ~d);                                                                               \
  a = rotl(a, s) + b

// The four words trade roles each step: the word a step writes is passed as b to the next step, so
// a written by step 0 is step 1's b. Round 1 reads message words 0 to 15 in order.
void transform(uint32_t state[4], const uint8_t *block) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  MD5_STEP1(a, b, c, d, 0, 7, 0);
  MD5_STEP1(d, a, b, c, 1, 12, 1);
  MD5_STEP1(c, d, a, b, 2, 17, 2);
  MD5_STEP1(b, c, d, a, 3, 22, 3);
  MD5_STEP1(a, b, c, d, 4, 7, 4);
  MD5_STEP1(d, a, b, c, 5, 12, 5);
  MD5_STEP1(c, d, a, b, 6, 17, 6);
  MD5_STEP1(b, c, d, a, 7, 22, 7);
  MD5_STEP1(a, b, c, d, 8, 7, 8);
  MD5_STEP1(d, a, b, c, 9, 12, 9);
  MD5_STEP1(c, d, a, b, 10, 17, 10);
  MD5_STEP1(b, c, d, a, 11, 22, 11);
  MD5_STEP1(a, b, c, d, 12, 7, 12);
  MD5_STEP1(d, a, b, c, 13, 12, 13);
  MD5_STEP1(c, d, a, b, 14, 17, 14);
  MD5_STEP1(b, c, d, a, 15, 22, 15);

  // Round 2 reads the message words from 1 onward in steps of 5 modulo 16: 1, 6, 11, 0, 5 and so
  // on.
  MD5_STEP2(a, b, c, d, 1, 5, 16);
  MD5_STEP2(d, a, b, c, 6, 9, 17);
  MD5_STEP2(c, d, a, b, 11, 14, 18);
  MD5_STEP2(b, c, d, a, 0, 20, 19);
  MD5_STEP2(a, b, c, d, 5, 5, 20);
  MD5_STEP2(d, a, b, c, 10, 9, 21);
  MD5_STEP2(c, d, a, b, 15, 14, 22);
  MD5_STEP2(b, c, d, a, 4, 20, 23);
  MD5_STEP2(a, b, c, d, 9, 5, 24);
  MD5_STEP2(d, a, b, c, 14, 9, 25);
  MD5_STEP2(c, d, a, b, 3, 14, 26);
  MD5_STEP2(b, c, d, a, 8, 20, 27);
  MD5_STEP2(a, b, c, d, 13, 5, 28);
  MD5_STEP2(d, a, b, c, 2, 9, 29);
  MD5_STEP2(c, d, a, b, 7, 14, 30);
  MD5_STEP2(b, c, d, a, 12, 20, 31);

  // Round 3 reads them from 5 onward in steps of 3 modulo 16: 5, 8, 11, 14, 1 and so on.
  MD5_STEP3(a, b, c, d, 5, 4, 32);
  MD5_STEP3(d, a, b, c, 8, 11, 33);
  MD5_STEP3(c, d, a, b, 11, 16, 34);
  MD5_STEP3(b, c, d, a, 14, 23, 35);
  MD5_STEP3(a, b, c, d, 1, 4, 36);
  MD5_STEP3(d, a, b, c, 4, 11, 37);
  MD5_STEP3(c, d, a, b, 7, 16, 38);
  MD5_STEP3(b, c, d, a, 10, 23, 39);
  MD5_STEP3(a, b, c, d, 13, 4, 40);
  MD5_STEP3(d, a, b, c, 0, 11, 41);
  MD5_STEP3(c, d, a, b, 3, 16, 42);
  MD5_STEP3(b, c, d, a, 6, 23, 43);
  MD5_STEP3(a, b, c, d, 9, 4, 44);
  MD5_STEP3(d, a, b, c, 12, 11, 45);
  MD5_STEP3(c, d, a, b, 15, 16, 46);
  MD5_STEP3(b, c, d, a, 2, 23, 47);

  // Round 4 reads them from 0 onward in steps of 7 modulo 16: 0, 7, 14, 5 and so on.
  MD5_STEP4(a, b, c, d, 0, 6, 48);
  MD5_STEP4(d, a, b, c, 7, 10, 49);
  MD5_STEP4(c, d, a, b, 14, 15, 50);
  MD5_STEP4(b, c, d, a, 5, 21, 51);
  MD5_STEP4(a, b, c, d, 12, 6, 52);
  MD5_STEP4(d, a, b, c, 3, 10, 53);
  MD5_STEP4(c, d, a, b, 10, 15, 54);
  MD5_STEP4(b, c, d, a, 1, 21, 55);
  MD5_STEP4(a, b, c, d, 8, 6, 56);
  MD5_STEP4(d, a, b, c, 15, 10, 57);
  MD5_STEP4(c, d, a, b, 6, 15, 58);
  MD5_STEP4(b, c, d, a, 13, 21, 59);
  MD5_STEP4(a, b, c, d, 4, 6, 60);
  MD5_STEP4(d, a, b, c, 11, 10, 61);
  MD5_STEP4(c, d, a, b, 2, 15, 62);
  MD5_STEP4(b, c, d, a, 9, 21, 63);

  // Adding the block's result to the incoming state, modulo 2^32, chains the blocks: each output
  // depends on every block before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

#undef MD5_LOAD
#undef MD5_STEP1
#undef MD5_STEP2
#undef MD5_STEP3
#undef MD5_STEP4

} // namespace

extern "C" {

// Sets the fixed starting words. length counts the bytes given so far, and its low six bits tell
// how many bytes wait in block.
void ptmMd5Init(ptmMd5Context *ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->length = 0;
}

// Successive calls hash the concatenation of their data. For example, with length 60 and size 10,
// used is 60 and room 4: four bytes complete the block, which is transformed, and the other six
// start the next block, giving length 70 and six bytes pending.
void ptmMd5Update(ptmMd5Context *ctx, const void *data, size_t size) {
  // An empty update returns before data is read.
  if (size == 0) {
    return;
  }
  const auto *in = static_cast<const uint8_t *>(data);
  size_t used = static_cast<size_t>(ctx->length & 63);
  ctx->length += size;
  if (used != 0) {
    size_t room = 64 - used;
    if (size < room) {
      std::memcpy(ctx->block + used, in, size);
      return;
    }
    std::memcpy(ctx->block + used, in, room);
    transform(ctx->state, ctx->block);
    in += room;
    size -= room;
  }
  // Whole blocks are hashed straight from the caller's buffer, without a copy into block.
  for (; size >= 64; in += 64, size -= 64) {
    transform(ctx->state, in);
  }
  if (size != 0) {
    std::memcpy(ctx->block, in, size);
  }
}

// Padding is 0x80, zeros up to byte 56, then the bit count. With length 60, 0x80 goes to byte 60
// and used becomes 61, above 56, so that block is zero-filled and transformed first. With length
// 55, used becomes exactly 56 and one block suffices.
void ptmMd5Final(ptmMd5Context *ctx, uint8_t out[PTM_MD5_DIGEST_SIZE]) {
  // The bit count wraps modulo 2^64.
  uint64_t bits = ctx->length * 8;
  size_t used = static_cast<size_t>(ctx->length & 63);
  ctx->block[used++] = 0x80;
  if (used > 56) {
    std::memset(ctx->block + used, 0, 64 - used);
    transform(ctx->state, ctx->block);
    used = 0;
  }
  std::memset(ctx->block + used, 0, 56 - used);
  storeLe32(ctx->block + 56, static_cast<uint32_t>(bits));
  storeLe32(ctx->block + 60, static_cast<uint32_t>(bits >> 32));
  transform(ctx->state, ctx->block);
  for (int i = 0; i < 4; ++i) {
    storeLe32(out + 4 * i, ctx->state[i]);
  }
  // The whole context is cleared, pending bytes included, so another digest must start with
  // ptmMd5Init.
  std::memset(ctx, 0, sizeof(*ctx));
}

// One-shot digest: init, a single update and final on a context of its own.
void ptmMd5(const void *data, size_t size, uint8_t out[PTM_MD5_DIGEST_SIZE]) {
  ptmMd5Context ctx;
  ptmMd5Init(&ctx);
  ptmMd5Update(&ctx, data, size);
  ptmMd5Final(&ctx, out);
}

} // extern "C"
