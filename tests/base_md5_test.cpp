// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvxrt/base/md5.h"

namespace {

std::string hex(const uint8_t digest[PTM_MD5_DIGEST_SIZE]) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < PTM_MD5_DIGEST_SIZE; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

std::string oneShot(const std::string &text) {
  uint8_t digest[PTM_MD5_DIGEST_SIZE];
  ptmMd5(text.data(), text.size(), digest);
  return hex(digest);
}

struct Vector {
  const char *input;
  const char *digest;
};

// The test suite of RFC 1321, appendix A.5, and inputs around the 64-byte block and the
// 56-byte padding boundary.
const Vector kVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
};

TEST(Md5, Rfc1321Vectors) {
  for (const auto &v : kVectors) {
    SCOPED_TRACE(v.input);
    EXPECT_EQ(oneShot(v.input), v.digest);
  }
}

TEST(Md5, BlockAndPaddingBoundaries) {
  // Lengths 55, 56, 63, 64 and 65 change how the padding falls; the digests of runs of 'a'
  // are the well-known values.
  const struct {
    size_t length;
    const char *digest;
  } cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"}, {56, "3b0c8ac703f828b04c6c197006d17218"},
      {63, "b06521f39153d618550606be297466d5"}, {64, "014842d480b571495a4a0363793f7367"},
      {65, "c743a45e0d2e6a95cb859adae0248435"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(oneShot(std::string(c.length, 'a')), c.digest);
  }
}

TEST(Md5, UnevenPiecesGiveTheOneShotDigest) {
  std::vector<uint8_t> data(1000003);
  uint32_t x = 12345;
  for (auto &b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  uint8_t whole[PTM_MD5_DIGEST_SIZE];
  ptmMd5(data.data(), data.size(), whole);

  ptmMd5Context ctx;
  ptmMd5Init(&ctx);
  size_t at = 0;
  for (size_t piece = 0; at < data.size(); piece = (piece * 7 + 13) % 200) {
    size_t n = std::min(piece, data.size() - at);
    ptmMd5Update(&ctx, data.data() + at, n);
    at += n;
  }
  uint8_t pieces[PTM_MD5_DIGEST_SIZE];
  ptmMd5Final(&ctx, pieces);
  EXPECT_EQ(hex(pieces), hex(whole));

  // One million 'a': the long vector of the FIPS 180 family, often quoted for MD5 too.
  EXPECT_EQ(oneShot(std::string(1000000, 'a')), "7707d6ae4e027c70eea2a935c2296f21");
}

} // namespace
