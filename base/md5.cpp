// MD5 message digest, following RFC 1321.
#include <array>
#include <cstring>

#include "kvxrt/base/md5.h"

namespace {

constexpr std::array<uint32_t, 64> kSine = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr std::array<uint32_t, 16> kShift = {7, 12, 17, 22, 5, 9,  14, 20,
                                             4, 11, 16, 23, 6, 10, 15, 21};

inline uint32_t rotl(uint32_t x, uint32_t n) {
  return (x << n) | (x >> (32 - n));
}

inline uint32_t loadLe32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void storeLe32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// One step of a round; F is the round's boolean function, written out per round so the
// compiler sees straight-line code.
#define MD5_STEP(f, a, b, c, d, k, s, i) a = b + rotl(a + (f) + x[k] + kSine[i], kShift[s])

void transform(uint32_t state[4], const uint8_t *block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    x[i] = loadLe32(block + 4 * i);
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

#define F1(b, c, d) (d ^ (b & (c ^ d)))
#define F2(b, c, d) (c ^ (d & (b ^ c)))
#define F3(b, c, d) (b ^ c ^ d)
#define F4(b, c, d) (c ^ (b | ~d))
  for (int i = 0; i < 16; i += 4) {
    MD5_STEP(F1(b, c, d), a, b, c, d, i, 0, i);
    MD5_STEP(F1(a, b, c), d, a, b, c, i + 1, 1, i + 1);
    MD5_STEP(F1(d, a, b), c, d, a, b, i + 2, 2, i + 2);
    MD5_STEP(F1(c, d, a), b, c, d, a, i + 3, 3, i + 3);
  }
  for (int i = 16; i < 32; i += 4) {
    MD5_STEP(F2(b, c, d), a, b, c, d, (5 * i + 1) & 15, 4, i);
    MD5_STEP(F2(a, b, c), d, a, b, c, (5 * (i + 1) + 1) & 15, 5, i + 1);
    MD5_STEP(F2(d, a, b), c, d, a, b, (5 * (i + 2) + 1) & 15, 6, i + 2);
    MD5_STEP(F2(c, d, a), b, c, d, a, (5 * (i + 3) + 1) & 15, 7, i + 3);
  }
  for (int i = 32; i < 48; i += 4) {
    MD5_STEP(F3(b, c, d), a, b, c, d, (3 * i + 5) & 15, 8, i);
    MD5_STEP(F3(a, b, c), d, a, b, c, (3 * (i + 1) + 5) & 15, 9, i + 1);
    MD5_STEP(F3(d, a, b), c, d, a, b, (3 * (i + 2) + 5) & 15, 10, i + 2);
    MD5_STEP(F3(c, d, a), b, c, d, a, (3 * (i + 3) + 5) & 15, 11, i + 3);
  }
  for (int i = 48; i < 64; i += 4) {
    MD5_STEP(F4(b, c, d), a, b, c, d, (7 * i) & 15, 12, i);
    MD5_STEP(F4(a, b, c), d, a, b, c, (7 * (i + 1)) & 15, 13, i + 1);
    MD5_STEP(F4(d, a, b), c, d, a, b, (7 * (i + 2)) & 15, 14, i + 2);
    MD5_STEP(F4(c, d, a), b, c, d, a, (7 * (i + 3)) & 15, 15, i + 3);
  }
#undef F1
#undef F2
#undef F3
#undef F4

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

#undef MD5_STEP

} // namespace

extern "C" {

void ptmMd5Init(ptmMd5Context *ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->length = 0;
}

void ptmMd5Update(ptmMd5Context *ctx, const void *data, size_t size) {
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
  for (; size >= 64; in += 64, size -= 64) {
    transform(ctx->state, in);
  }
  if (size != 0) {
    std::memcpy(ctx->block, in, size);
  }
}

void ptmMd5Final(ptmMd5Context *ctx, uint8_t out[PTM_MD5_DIGEST_SIZE]) {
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
  std::memset(ctx, 0, sizeof(*ctx));
}

void ptmMd5(const void *data, size_t size, uint8_t out[PTM_MD5_DIGEST_SIZE]) {
  ptmMd5Context ctx;
  ptmMd5Init(&ctx);
  ptmMd5Update(&ctx, data, size);
  ptmMd5Final(&ctx, out);
}

} // extern "C"
