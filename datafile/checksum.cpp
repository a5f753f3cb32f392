// SPDX-License-Identifier: MIT
// The integrity sums of texts, keys and sections.
#include <cstdint>
#include <cstring>

#include "datafile/checksum.h"
#include "datafile/internal.h"

using kvxrt::datafile::Checksum;

namespace {

using kvxrt::datafile::keyChecksum;

// Takes each length with strlen and feeds the name, "=" and the value in turn, so the key's text
// is never built in a buffer.
uint32_t keyChecksum(const lviKey *key, uint64_t seed) {
  return keyChecksum(key->name(), std::strlen(key->name()), key->value, std::strlen(key->value),
                     seed);
}

} // namespace

extern "C" uint32_t lviStringSum(const char *text, uint64_t seed) {
  if (text == nullptr) {
    // A null text gives 0, the same total as an empty text, since feeding no bytes adds nothing.
    return 0;
  }
  Checksum sum(seed);
  sum.feed(text, std::strlen(text));
  return sum.total;
}

int32_t lviKeySum(vmsgContext *ctx, const lviKey *key, uint64_t seed, uint32_t *sum) {
  if (key == nullptr || sum == nullptr) {
    return lviReport(ctx, LVI_ERR_PARAM);
  }
  *sum = keyChecksum(key, seed);
  return 0;
}

int32_t lviSectionSum(vmsgContext *ctx, uint64_t seed, lviSection *section) {
  if (section == nullptr) {
    return lviReport(ctx, LVI_ERR_PARAM);
  }
  uint32_t total = 0;
  // The walk moves the keys list's own cursor, which stays wherever the loop stopped.
  vlistMoveToHead(ctx, nullptr, section->keys);
  void *elt = nullptr;
  while (vlistGetElt(ctx, nullptr, section->keys, &elt) == 0) {
    uint32_t keySum = 0;
    const int32_t status = lviKeySum(ctx, static_cast<const lviKey *>(elt), seed, &keySum);
    if (status != 0) {
      return status;
    }
    // A wrapping sum, so the total does not depend on the order of the keys.
    total += keySum;
    if (vlistMoveToNext(ctx, nullptr, section->keys) != 0) {
      break;
    }
  }
  // Reached only once every key was summed; an error return leaves sum and sumStale unchanged.
  section->sum = total;
  section->sumStale = 0;
  return 0;
}
