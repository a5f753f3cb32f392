// SPDX-License-Identifier: MIT
// The hash indexes of a file's sections and of a section's keys.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "datafile/internal.h"
#include "kvxrt/base/lock.h"

// ---- Indexes of sections and keys -------------------------------------------------------

namespace {

// FNV-1a over the bytes, then a final mix so that the low bits, which pick the slot, depend on
// every byte.
uint32_t hashStep(uint32_t hash, const char *text) {
  for (const char *p = text; *p != '\0'; ++p) {
    hash = (hash ^ static_cast<unsigned char>(*p)) * 16777619u;
  }
  return hash;
}

uint32_t hashFinish(uint32_t hash) {
  hash ^= hash >> 16;
  hash *= 0x85ebca6bu;
  hash ^= hash >> 13;
  hash *= 0xc2b2ae35u;
  return hash ^ (hash >> 16);
}

constexpr uint32_t hashStart = 2166136261u;

uint32_t keyHash(const char *name) {
  return hashFinish(hashStep(hashStart, name));
}

uint32_t sectionHashOf(const vlistNode *node) {
  return static_cast<const lviSection *>(node->elt)->hash;
}

uint32_t keyHashOf(const vlistNode *node) {
  return keyHash(static_cast<const lviKey *>(node->elt)->name());
}

// A slot holds a node's address with the top bits of its hash in the bits that the node's
// alignment leaves zero, so that most entries that do not match are passed over without
// reading their node. 0 is a free slot.
constexpr uintptr_t tagMask = alignof(vlistNode) - 1;
static_assert(alignof(vlistNode) >= 4 && (alignof(vlistNode) & tagMask) == 0);
constexpr int tagShift = alignof(vlistNode) >= 16 ? 28 : alignof(vlistNode) >= 8 ? 29 : 30;

uintptr_t tagOf(uint32_t hash) {
  return static_cast<uintptr_t>(hash >> tagShift) & tagMask;
}

vlistNode *nodeOf(uintptr_t entry) {
  return reinterpret_cast<vlistNode *>(entry & ~tagMask);
}

// Slots for `count` entries: a power of two, at least 8, at most `full` eighths full.
uint32_t slotsFor(uint32_t count, uint32_t full) {
  uint32_t slots = 8;
  while (slots / 8 * full < count) {
    slots *= 2;
  }
  return slots;
}

// Tables that grow one entry at a time stay at most three quarters full; a table made for the
// keys a section holds, whose number is known, may be seven eighths full (the next add grows
// it).
constexpr uint32_t growingFull = 6;
constexpr uint32_t loadedFull = 7;

bool hasRoom(const lviIndex *index, uint32_t count, uint32_t full) {
  return index->slots != nullptr && count <= (index->mask + 1) / 8 * full;
}

// Enters a node at the end of the probe run of its hash; passed(entry) sees each entry of the
// run that the probe passes over.
template <typename Passed>
void place(lviIndex *index, vlistNode *node, uint32_t hash, Passed passed) {
  uint32_t at = hash & index->mask;
  for (; index->slots[at] != 0; at = (at + 1) & index->mask) {
    passed(index->slots[at]);
  }
  index->slots[at] = reinterpret_cast<uintptr_t>(node) | tagOf(hash);
  ++index->count;
}

void place(lviIndex *index, vlistNode *node, uint32_t hash) {
  place(index, node, hash, [](uintptr_t) {});
}

// Enters a node at the end of the probe run of its hash unless the run holds an entry whose
// tag agrees and whose node `same` says has the node's identity (the first of equal nodes,
// which lookups give): true when entered. Runs hold one entry per identity, so equal nodes
// make no run longer.
template <typename Same>
bool placeFirst(lviIndex *index, vlistNode *node, uint32_t hash, Same same) {
  const uintptr_t tag = tagOf(hash);
  uint32_t at = hash & index->mask;
  for (; index->slots[at] != 0; at = (at + 1) & index->mask) {
    const uintptr_t entry = index->slots[at];
    if ((entry & tagMask) == tag && same(nodeOf(entry))) {
      return false;
    }
  }
  index->slots[at] = reinterpret_cast<uintptr_t>(node) | tagOf(hash);
  ++index->count;
  return true;
}

// Replaces the index by one of `slots` slots holding the nodes of the list that enter(node)
// admits, in list order. false without memory (the index is then unchanged).
template <typename HashOf, typename Enter>
bool rebuild(lviIndex *index, const vlist *list, uint32_t slots, HashOf hashOf, Enter enter) {
  auto *table = static_cast<uintptr_t *>(ptmCalloc(slots, sizeof(uintptr_t)));
  if (table == nullptr) {
    return false;
  }
  std::free(index->slots);
  *index = lviIndex{table, slots - 1, 0};
  for (vlistNode *node = list->head; node != nullptr; node = node->next) {
    enter(node, hashOf(node));
  }
  return true;
}

// The slot that holds the node, or the free slot that ends its hash's run when none does.
uint32_t slotOf(const lviIndex *index, const vlistNode *node, uint32_t hash) {
  uint32_t at = hash & index->mask;
  while (index->slots[at] != 0 && nodeOf(index->slots[at]) != node) {
    at = (at + 1) & index->mask;
  }
  return at;
}

// Takes a node out, then moves back every later entry of the run that may stand in the freed
// slot, so that no run is cut and entries of equal hash keep their order.
template <typename HashOf>
void erase(lviIndex *index, const vlistNode *node, uint32_t hash, HashOf hashOf) {
  if (index->slots == nullptr) {
    return;
  }
  const uint32_t mask = index->mask;
  uint32_t hole = hash & mask;
  while (nodeOf(index->slots[hole]) != node) {
    if (index->slots[hole] == 0) {
      return; // not entered
    }
    hole = (hole + 1) & mask;
  }
  index->slots[hole] = 0;
  --index->count;
  for (uint32_t at = (hole + 1) & mask; index->slots[at] != 0; at = (at + 1) & mask) {
    const uint32_t home = hashOf(nodeOf(index->slots[at])) & mask;
    // The entry may move back unless its home lies after the hole, up to where it stands.
    if (((at - home) & mask) >= ((at - hole) & mask)) {
      index->slots[hole] = index->slots[at];
      index->slots[at] = 0;
      hole = at;
    }
  }
}

// The first entry of the run of `hash` whose tag agrees and whose node `matches`, or null.
template <typename Matches>
vlistNode *findEntry(const lviIndex *index, uint32_t hash, Matches matches) {
  const uintptr_t tag = tagOf(hash);
  for (uint32_t at = hash & index->mask; index->slots[at] != 0; at = (at + 1) & index->mask) {
    const uintptr_t entry = index->slots[at];
    if ((entry & tagMask) == tag && matches(nodeOf(entry))) {
      return nodeOf(entry);
    }
  }
  return nullptr;
}

} // namespace

namespace kvxrt::datafile {

void releaseIndex(lviIndex *index) {
  std::free(index->slots);
  *index = lviIndex{};
}

} // namespace kvxrt::datafile

using kvxrt::datafile::isAnyVersion;
using kvxrt::datafile::releaseIndex;

namespace {

// Mixes `length` bytes of text into hash eight at a time, the last one to seven bytes in one
// piece read as two overlapping words of four, or a byte, a middle byte and a last byte; the
// length goes in with them, so that texts that differ only by trailing NULs hash apart.
uint64_t mixText(uint64_t hash, const char *text, size_t length) {
  constexpr uint64_t multiplier = 0x9e3779b97f4a7c15u;
  const auto mix = [&](uint64_t word) {
    hash = (hash ^ word) * multiplier;
    hash ^= hash >> 29;
  };
  for (; length >= 8; text += 8, length -= 8) {
    uint64_t word = 0;
    std::memcpy(&word, text, sizeof word);
    mix(word);
  }
  uint64_t last = 0;
  if (length >= 4) {
    uint32_t head = 0;
    uint32_t tail = 0;
    std::memcpy(&head, text, sizeof head);
    std::memcpy(&tail, text + length - 4, sizeof tail);
    last = head | (uint64_t{tail} << 32);
  } else if (length > 0) {
    const auto byte = [&](size_t i) { return uint64_t{static_cast<unsigned char>(text[i])}; };
    last = byte(0) | (byte(length / 2) << 8) | (byte(length - 1) << 16);
  }
  mix(last ^ (uint64_t{length} << 56));
  return hash;
}

// Whether a lookup of that name and version gives the section. The versions are compared
// first: a lookup that gives the section's own version (the usual case) needs no test of the
// name against the one that matches any version.
bool matchesLookup(const lviSection &section, const char *name, const char *version) {
  return std::strcmp(section.name, name) == 0 &&
         (std::strcmp(section.version, version) == 0 || isAnyVersion(name));
}

// The entered section that lookups give for the section's name and version, or null.
vlistNode *firstEqual(const lviFile *file, const lviSection *section) {
  if (file->sectionIndex.slots == nullptr) {
    return nullptr;
  }
  return findEntry(&file->sectionIndex, section->hash, [section](const vlistNode *node) {
    const auto *entered = static_cast<const lviSection *>(node->elt);
    return entered->hash == section->hash &&
           matchesLookup(*entered, section->name, section->version);
  });
}

} // namespace

uint32_t lviSectionHashOf(const char *name, size_t nameLength, const char *version,
                          size_t versionLength) {
  uint64_t hash = mixText(hashStart, name, nameLength);
  if (!(nameLength == sizeof LVI_ANY_VERSION_SECTION - 1 && isAnyVersion(name))) {
    hash = mixText(hash, version, versionLength);
  }
  return hashFinish(static_cast<uint32_t>(hash ^ (hash >> 32)));
}

uint32_t lviSectionHash(const char *name, const char *version) {
  return lviSectionHashOf(name, std::strlen(name), version, std::strlen(version));
}

bool lviSectionIndexBuild(lviFile *file, const lviIndexedNode *entries, uint32_t count) {
  releaseIndex(&file->sectionIndex);
  file->lastFound = nullptr;
  if (count == 0) {
    return true;
  }
  // Built from the entries rather than by walking the list, which would read every section
  // again long after it was made.
  const uint32_t slots = slotsFor(count, growingFull);
  auto *table = static_cast<uintptr_t *>(ptmCalloc(slots, sizeof(uintptr_t)));
  if (table == nullptr) {
    return false;
  }
  file->sectionIndex = lviIndex{table, slots - 1, 0};
  for (uint32_t i = 0; i < count; ++i) {
    // An entry of the run with the same hash and identity is an earlier section that lookups
    // give instead of this one: this one joins the end of its chain.
    const uint32_t hash = entries[i].hash;
    auto *section = static_cast<lviSection *>(entries[i].node->elt);
    lviSection *first = nullptr;
    placeFirst(&file->sectionIndex, entries[i].node, hash, [&](const vlistNode *node) {
      auto *earlier = static_cast<lviSection *>(node->elt);
      if (earlier->hash == hash && matchesLookup(*earlier, section->name, section->version)) {
        first = earlier;
      }
      return first != nullptr;
    });
    if (first != nullptr) {
      section->shadowed = 1;
      lviSection *last = first->prevSame != nullptr ? first->prevSame : first;
      last->nextSame = section;
      section->prevSame = last;
      first->prevSame = section;
    }
  }
  return true;
}

void lviSectionIndexRemember(lviFile *file, vlistNode *node, const lviSectionInfo *info) {
  if (static_cast<const lviSection *>(node->elt)->shadowed != 0) {
    return;
  }
  file->lastFound = node;
  static_assert(sizeof file->lastFoundName == sizeof info->name &&
                sizeof file->lastFoundVersion == sizeof info->version);
  std::memcpy(file->lastFoundName, info->name, sizeof info->name);
  std::memcpy(file->lastFoundVersion, info->version, sizeof info->version);
}

bool lviSectionIndexReserve(lviFile *file) {
  lviIndex *index = &file->sectionIndex;
  if (hasRoom(index, index->count + 1, growingFull)) {
    return true;
  }
  // The shadowed sections stay in their chains, out of the index.
  return rebuild(index, file->sections, slotsFor(index->count + 1, growingFull), sectionHashOf,
                 [index](vlistNode *node, uint32_t hash) {
                   if (static_cast<const lviSection *>(node->elt)->shadowed == 0) {
                     place(index, node, hash);
                   }
                 });
}

void lviSectionIndexAdd(lviFile *file, vlistNode *node) {
  // An add never makes a second section of a name and version (it gives the first instead).
  place(&file->sectionIndex, node, sectionHashOf(node));
}

void lviSectionIndexRemove(lviFile *file, vlistNode *node) {
  if (file->lastFound == node) {
    file->lastFound = nullptr;
  }
  auto *section = static_cast<lviSection *>(node->elt);
  lviIndex *index = &file->sectionIndex;
  if (section->shadowed != 0) {
    // Out of its chain; the index holds the chain's first, which keeps its place.
    lviSection *before = section->prevSame;
    before->nextSame = section->nextSame;
    if (section->nextSame != nullptr) {
      section->nextSame->prevSame = before;
    } else if (vlistNode *first = firstEqual(file, section); first != nullptr) {
      // It was the chain's last: the first learns the new last.
      auto *head = static_cast<lviSection *>(first->elt);
      head->prevSame = before == head ? nullptr : before;
    }
    section->nextSame = section->prevSame = nullptr;
    return;
  }
  lviSection *next = section->nextSame;
  if (next == nullptr) {
    erase(index, node, section->hash, sectionHashOf);
    return;
  }
  // The next equal section takes the slot (it has the same hash) and becomes the first.
  if (index->slots != nullptr) {
    if (const uint32_t at = slotOf(index, node, section->hash); index->slots[at] != 0) {
      index->slots[at] = reinterpret_cast<uintptr_t>(&next->node) | tagOf(section->hash);
    }
  }
  next->shadowed = 0;
  next->prevSame = section->prevSame == next ? nullptr : section->prevSame;
  section->nextSame = section->prevSame = nullptr;
}

vlistNode *lviSectionIndexFind(const lviFile *file, const char *name, const char *version) {
  if (file->sectionIndex.slots == nullptr) {
    return nullptr;
  }
  const auto matches = [&](const lviSection *section) {
    return matchesLookup(*section, name, version);
  };
  // Sections are only appended, and the one found last is forgotten when it goes, so it is
  // still the first of its name and version in list order.
  if (file->lastFound != nullptr &&
      matches(static_cast<const lviSection *>(file->lastFound->elt))) {
    return file->lastFound;
  }
  const uint32_t hash = lviSectionHash(name, version);
  vlistNode *found = findEntry(&file->sectionIndex, hash, [&](const vlistNode *node) {
    const auto *section = static_cast<const lviSection *>(node->elt);
    return section->hash == hash && matches(section);
  });
  if (found != nullptr) {
    const auto *section = static_cast<const lviSection *>(found->elt);
    file->lastFound = found;
    kvxrt::datafile::copyPadded(file->lastFoundName, sizeof file->lastFoundName, section->name);
    kvxrt::datafile::copyPadded(file->lastFoundVersion, sizeof file->lastFoundVersion,
                                section->version);
  }
  return found;
}

namespace {

const char *keyNameOf(const vlistNode *node) {
  return static_cast<const lviKey *>(node->elt)->name();
}

// Enters a key unless an earlier key of its name is entered.
void placeKey(lviIndex *index, vlistNode *node, uint32_t hash) {
  const char *name = keyNameOf(node);
  placeFirst(index, node, hash, [name](const vlistNode *entered) {
    return std::strcmp(keyNameOf(entered), name) == 0;
  });
}

// The index of the section's keys rebuilt with `slots` slots: false without memory.
bool rebuildKeys(lviSection *section, uint32_t slots) {
  lviIndex *index = &section->keyIndex;
  return rebuild(index, section->keys, slots, keyHashOf,
                 [index](vlistNode *node, uint32_t hash) { placeKey(index, node, hash); });
}

} // namespace

bool lviKeyIndexReserve(lviSection *section, uint32_t total) {
  lviIndex *index = &section->keyIndex;
  // A section without index gets one from its next lookup, over whatever keys it then holds.
  if (index->slots == nullptr || hasRoom(index, total, growingFull)) {
    return true;
  }
  return rebuildKeys(section, slotsFor(total, growingFull));
}

void lviKeyIndexPrepare(lviSection *section) {
  lviIndex *index = &section->keyIndex;
  const uint32_t total = section->keys->numElt;
  if (index->slots == nullptr && total > lviKeyIndexMin) {
    // Sized to the keys the section holds, up to seven eighths full: the next add grows it.
    // Without memory the index stays absent, and lookups walk the list.
    rebuildKeys(section, slotsFor(total, loadedFull));
  }
}

void lviKeyIndexAdd(lviSection *section, vlistNode *node) {
  if (section->keyIndex.slots != nullptr) {
    placeKey(&section->keyIndex, node, keyHashOf(node));
  }
}

void lviKeyIndexRemove(lviSection *section, vlistNode *node) {
  lviIndex *index = &section->keyIndex;
  if (index->slots == nullptr) {
    return;
  }
  const uint32_t hash = keyHashOf(node);
  const uint32_t at = slotOf(index, node, hash);
  if (index->slots[at] == 0) {
    return; // a key behind an earlier one of its name: not entered
  }
  // The next key of the name in list order, if any, takes the slot (it has the same hash).
  const char *name = keyNameOf(node);
  vlistNode *next = node->next;
  while (next != nullptr && std::strcmp(keyNameOf(next), name) != 0) {
    next = next->next;
  }
  if (next != nullptr) {
    index->slots[at] = reinterpret_cast<uintptr_t>(next) | tagOf(hash);
  } else {
    erase(index, node, hash, keyHashOf);
  }
}

vlistNode *lviKeyIndexFind(const lviSection *section, const char *name) {
  if (section->keyIndex.slots == nullptr) {
    vlistNode *node = section->keys->head;
    while (node != nullptr &&
           std::strcmp(static_cast<const lviKey *>(node->elt)->name(), name) != 0) {
      node = node->next;
    }
    return node;
  }
  return findEntry(&section->keyIndex, keyHash(name), [name](const vlistNode *node) {
    return std::strcmp(static_cast<const lviKey *>(node->elt)->name(), name) == 0;
  });
}
