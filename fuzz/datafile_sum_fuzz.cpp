// SPDX-License-Identifier: MIT
// The load's key sums against the reference checksum, on arbitrary keys.
//
// A load sums each key whose name and value hold only printable characters other than the
// blank through KeySum, which works out the seed's share once and takes each run of
// characters between two scrambles at once (16 bytes at a time where SSE2 is there);
// lviStringSum feeds the text "<name>=<value>" a character at a time. Both must agree for
// every seed, name and value, whatever the lengths (up to the longest name and value, and a
// little more, which KeySum leaves to Checksum), and the sum of the key's text read in place
// must agree as well.
//
// Input: 8 bytes of seed, 2 bytes of name length (modulo 64), then the bytes of name and
// value, each mapped into 33..126; a value longer than the input is the input repeated, up to
// the length its first two bytes give (modulo 2600), so that short inputs reach the longest
// values and every cycle of 200 weights.
#include <cstdint>
#include <cstring>
#include <string>

#include "datafile/checksum.h"
#include "fuzz/fuzz_support.h"
#include "kvxrt/datafile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 12) {
    return 0;
  }
  uint64_t seed = 0;
  std::memcpy(&seed, data, sizeof seed);
  const size_t nameLength = (data[8] | (data[9] << 8)) % 64;
  const size_t valueLength = (data[10] | (data[11] << 8)) % 2600;
  const uint8_t *body = data + 12;
  const size_t bodySize = size - 12;
  if (bodySize == 0) {
    return 0;
  }
  auto text = [&](size_t from, size_t length) {
    std::string out(length, '!');
    for (size_t i = 0; i < length; ++i) {
      out[i] = static_cast<char>(33 + body[(from + i) % bodySize] % 94);
    }
    return out;
  };
  const std::string name = text(0, nameLength);
  const std::string value = text(nameLength, valueLength);
  const std::string key = name + "=" + value;

  const kvxrt::datafile::KeySum sums(seed);
  FUZZ_CHECK(sums.plainKey(name.data(), name.size(), value.data(), value.size()) ==
             lviStringSum(key.c_str(), seed));
  // A text of any length up to the longest key text, read in place.
  if (key.size() <= LVI_MAX_KEY_NAME + 1 + LVI_MAX_VALUE) {
    const std::string padded = key + std::string(16, '\0');
    FUZZ_CHECK(sums.plainText(reinterpret_cast<const unsigned char *>(padded.data()), key.size()) ==
               lviStringSum(key.c_str(), seed));
  }
  return 0;
}
