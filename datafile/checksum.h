// SPDX-License-Identifier: MIT
// The integrity checksum of the data-file format: its weights, and a checksum fed in pieces
// that the sums, the reader and the writer share. Internal to the library.
#ifndef KVXRT_DATAFILE_CHECKSUM_H
#define KVXRT_DATAFILE_CHECKSUM_H

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kvxrt/datafile.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kvxrt::datafile {

// Weights of the integrity checksum, one per counted character, cycling every 200.
inline constexpr std::array<uint32_t, 200> weight = {
    1373, 101,  103,  1327, 1321, 113,  127,  1303, 1301, 139,  1289, 1283, 163,  167,  1259, 1249,
    181,  191,  1229, 1223, 199,  211,  1201, 1193, 229,  233,  1171, 1163, 251,  257,  1129, 1123,
    271,  277,  1103, 1097, 293,  307,  1087, 1069, 317,  331,  1051, 1049, 349,  353,  1031, 1021,
    373,  379,  1009, 997,  397,  401,  977,  971,  421,  431,  947,  941,  443,  449,  919,  911,
    463,  467,  883,  881,  491,  499,  859,  857,  521,  523,  829,  827,  557,  563,  811,  809,
    577,  587,  773,  769,  601,  607,  751,  743,  619,  631,  727,  719,  647,  653,  691,  683,
    673,  677,  661,  659,  701,  709,  643,  641,  733,  739,  617,  613,  757,  761,  599,  593,
    787,  797,  571,  569,  821,  823,  547,  541,  839,  853,  509,  503,  863,  877,  487,  479,
    887,  907,  461,  457,  929,  937,  439,  433,  953,  967,  419,  409,  983,  991,  389,  383,
    1013, 1019, 367,  359,  1033, 1039, 347,  337,  1061, 1063, 313,  311,  1091, 1093, 283,  281,
    1109, 1117, 269,  263,  1151, 1153, 241,  239,  1181, 1187, 227,  223,  1213, 1217, 197,  193,
    1231, 1237, 179,  173,  1277, 1279, 157,  151,  1291, 1297, 137,  131,  1307, 1319, 109,  107,
    1361, 1367, 97,   1381, 149,  1399, 1409, 1423};

// Value of each byte in the checksum: c - 32 for the printable characters after the blank,
// the byte itself for every other; 0 marks the blank, which is skipped.
inline constexpr std::array<uint32_t, 256> charValue = [] {
  std::array<uint32_t, 256> table{};
  for (uint32_t c = 0; c < 256; ++c) {
    table[c] = (c >= 33 && c <= 126) ? c - 32 : c;
  }
  table[' '] = 0;
  return table;
}();

// For each weight index, where the run of counted characters that starts there ends: at the
// next multiple of 14 (a scramble follows), or at 200 (the weights start again).
inline constexpr std::array<uint8_t, 200> nextStop = [] {
  std::array<uint8_t, 200> table{};
  for (uint32_t i = 0; i < 200; ++i) {
    const uint32_t next = (i / 14 + 1) * 14;
    table[i] = static_cast<uint8_t>(next > 200 ? 200 : next);
  }
  return table;
}();

// weightBefore[i]: the wrapping total of the weights before index i. A run of characters that
// are all printable and not blank (value c - 32) then sums to the weighted total of the bytes
// themselves minus 32 times the weights it used.
inline constexpr std::array<uint32_t, 201> weightBefore = [] {
  std::array<uint32_t, 201> table{};
  for (size_t i = 0; i < 200; ++i) {
    table[i + 1] = table[i] + weight[i];
  }
  return table;
}();

// The weights as 16-bit lanes, followed by zeros so that 16 lanes can be read from any index,
// and for each count n from 0 to 16 a mask keeping the first n of 16 lanes.
inline constexpr std::array<int16_t, 216> weightLanes = [] {
  std::array<int16_t, 216> table{};
  for (size_t i = 0; i < weight.size(); ++i) {
    table[i] = static_cast<int16_t>(weight[i]);
  }
  return table;
}();
inline constexpr std::array<std::array<int16_t, 16>, 17> firstLanes = [] {
  std::array<std::array<int16_t, 16>, 17> table{};
  for (size_t n = 0; n <= 16; ++n) {
    for (size_t k = 0; k < n; ++k) {
      table[n][k] = -1;
    }
  }
  return table;
}();

inline uint32_t checksumOffset(uint64_t seed) {
  return static_cast<uint32_t>(seed) % 99u;
}

// The scramble that follows a run: each of `mult` steps shifts the low n-1 bits of total
// left and feeds the bit that leaves them back in at bit 0, so that together they rotate that
// field of n-1 bits (at least 2) by mult.
inline uint32_t scrambled(uint32_t total, uint32_t mult) {
  const auto width = std::max<uint32_t>(static_cast<uint32_t>(std::bit_width(total)), 2u);
  const uint32_t by = mult < width ? mult : mult % width;
  const uint64_t field = total;
  const uint64_t mask = (uint64_t{1} << width) - 1u;
  return static_cast<uint32_t>(((field << by) | (field >> (width - by))) & mask);
}

// The checksum of a text fed in pieces: lets a key's sum run over its name, "=" and its
// value without formatting them into a buffer first.
struct Checksum {
  uint32_t off;
  uint32_t mult = 1;
  uint32_t idx = 0;
  uint32_t total = 0;

  explicit Checksum(uint64_t seed) : off(checksumOffset(seed)) {}
  // From the offset checksumOffset gives for the seed.
  explicit Checksum(uint32_t offset) : off(offset) {}

  void scramble() {
    mult = (off * mult) % 13u + 1u;
    total = scrambled(total, mult);
  }

  // Ends a run that reached `stop`: a scramble, or the weights start again.
  void endRun(uint32_t stop) {
    if (stop == weight.size()) {
      idx = 0;
    } else {
      idx = stop;
      scramble();
    }
  }

  // Counts the characters in runs that end at the next scramble (after counted character 14,
  // 28, ... 196 of a cycle) or at the end of the cycle of 200 weights, so that the loop over
  // the characters only adds; off is taken once per run, which the wrapping sum allows. A
  // blank has the value 0: it adds nothing and does not advance the weight index.
  void feed(const char *text, size_t length) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *const end = p + length;
    for (;;) {
      const uint32_t stop = nextStop[idx];
      uint32_t i = idx;
      uint32_t added = 0;
      for (; i < stop && p < end; ++p) {
        const uint32_t v = charValue[*p];
        added += weight[i] * v;
        i += v != 0 ? 1u : 0u;
      }
      total += added - off * (i - idx);
      if (i < stop) {
        idx = i; // the text ended inside the run
        return;
      }
      endRun(stop);
    }
  }
};

// The checksum of the text of a key, "<name>=<value>", for one seed, with everything that
// depends on the seed alone worked out once: the multiplier of each scramble a key's text
// meets, and for each of the 15 runs of counted characters of a cycle of 200 weights (14
// characters between two scrambles, the last 4 before the weights start again) its weights
// and the part of its sum that does not depend on the characters. A run is then one weighted
// sum of up to 16 bytes (SSE2 where the compiler targets it, a loop elsewhere) and the
// scramble. Gives what Checksum gives, bit for bit.
class KeySum {
public:
  explicit KeySum(uint64_t seed) : off_(checksumOffset(seed)) {
    uint32_t mult = 1;
    for (uint8_t &m : mults_) {
      mult = (off_ * mult) % 13u + 1u;
      m = static_cast<uint8_t>(mult);
    }
    for (size_t r = 0; r < runs; ++r) {
      const size_t start = r * runLength;
      const size_t length = runLengthOf(r);
      for (size_t k = 0; k < length; ++k) {
        runWeights_[r].lanes[k] = static_cast<int16_t>(weight[start + k]);
      }
      runConstant_[r] = 32u * (weightBefore[start + length] - weightBefore[start]) +
                        off_ * static_cast<uint32_t>(length);
    }
  }

  uint32_t offset() const { return off_; }

  // The checksum of name (nameLength bytes), "=" and value (valueLength bytes), where every
  // byte of both is printable and not blank (33 to 126).
  uint32_t plainKey(const char *name, size_t nameLength, const char *value,
                    size_t valueLength) const {
    // The text gathered in one piece, with room to read 16 bytes from any run's start.
    unsigned char text[maxText + 16];
    if (nameLength + 1 + valueLength > maxText) {
      Checksum sum(off_);
      sum.feed(name, nameLength);
      sum.feed("=", 1);
      sum.feed(value, valueLength);
      return sum.total;
    }
    std::memcpy(text, name, nameLength);
    text[nameLength] = '=';
    std::memcpy(text + nameLength + 1, value, valueLength);
    return plainText(text, nameLength + 1 + valueLength);
  }

  // The checksum of `length` bytes (at most the longest key text) that are all printable and
  // not blank, followed by at least 16 readable bytes.
  uint32_t plainText(const unsigned char *p, size_t length) const {
    uint32_t total = 0;
    size_t r = 0; // the run of the cycle that starts at p
    const uint8_t *mult = mults_.data();
    if (length < (runs - 1) * runLength) {
      // A text within the first cycle (a usual key): only runs of 14, each followed by its
      // scramble, then at most one partial run.
      for (; length >= runLength; ++r) {
        total += dot<false>(p, runWeights_[r].lanes, runLength) - runConstant_[r];
        total = scrambled(total, mults_[r]);
        p += runLength;
        length -= runLength;
      }
      return length == 0 ? total : total + partialRun(p, r, length);
    }
    for (size_t run = runLength; length >= run; run = runLengthOf(r)) {
      total += dot<false>(p, runWeights_[r].lanes, run) - runConstant_[r];
      p += run;
      length -= run;
      if (++r == runs) {
        r = 0; // the weights start again, without a scramble
      } else {
        total = scrambled(total, *mult++);
      }
    }
    return length == 0 ? total : total + partialRun(p, r, length);
  }

private:
  static constexpr size_t runLength = 14;
  static constexpr size_t runs = weight.size() / runLength + 1;
  static constexpr size_t runLengthOf(size_t r) {
    return r + 1 < runs ? runLength : weight.size() - r * runLength;
  }
  // Key texts are at most this long, which bounds the scrambles they meet.
  static constexpr size_t maxText = LVI_MAX_KEY_NAME + 1 + LVI_MAX_VALUE;
  static constexpr size_t maxScrambles = (maxText / 200 + 1) * (runs - 1);

  struct alignas(16) Lanes {
    int16_t lanes[16];
  };

  // The sum of the `length` bytes at p (fewer than the run's length, 16 bytes readable) that
  // end the text inside run r, where no scramble follows.
  uint32_t partialRun(const unsigned char *p, size_t r, size_t length) const {
    const size_t start = r * runLength;
    const auto counted = static_cast<uint32_t>(length);
    return dot<true>(p, runWeights_[r].lanes, length) -
           32u * (weightBefore[start + length] - weightBefore[start]) - off_ * counted;
  }

  // The first `count` bytes of p (count at most 16, 16 bytes readable) times the weights;
  // unless `partial`, count is the run's whole length, after which the weights are 0.
  template <bool partial>
  static uint32_t dot(const unsigned char *p, const int16_t *weights, size_t count) {
#if defined(__SSE2__)
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i zero = _mm_setzero_si128();
    const auto lanes = [&](size_t from) {
      const __m128i w = _mm_load_si128(reinterpret_cast<const __m128i *>(weights + from));
      if constexpr (!partial) {
        return w;
      }
      return _mm_and_si128(
          w, _mm_loadu_si128(reinterpret_cast<const __m128i *>(&firstLanes[count][from])));
    };
    __m128i sum = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(bytes, zero), lanes(0)),
                                _mm_madd_epi16(_mm_unpackhi_epi8(bytes, zero), lanes(8)));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4e));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xb1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(sum));
#else
    uint32_t added = 0;
    for (size_t k = 0; k < count; ++k) {
      added += static_cast<uint32_t>(weights[k]) * p[k];
    }
    return added;
#endif
  }

  uint32_t off_;
  std::array<uint8_t, maxScrambles> mults_{};
  std::array<Lanes, runs> runWeights_{}; // lanes after a run's length are 0
  std::array<uint32_t, runs> runConstant_{};
};

// The checksum of "<name>=<value>", fed in its three parts.
inline uint32_t keyChecksum(const char *name, size_t nameLength, const char *value,
                            size_t valueLength, uint64_t seed) {
  Checksum sum(seed);
  sum.feed(name, nameLength);
  sum.feed("=", 1);
  sum.feed(value, valueLength);
  return sum.total;
}

} // namespace kvxrt::datafile

#endif // KVXRT_DATAFILE_CHECKSUM_H
