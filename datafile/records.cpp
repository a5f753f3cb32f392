// SPDX-License-Identifier: MIT
// Library handles, the store's message catalogue and message access, its own line routines and
// default codec, and the model records.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "datafile/records.h"
#include "kvxrt/base/lock.h"
#include "kvxrt/testing.h"

vmsgTable lviErrorTable = {
    "LVI",
    "22",
    "Error : The given file does not exist",
    "Error : The user is not authorized to perform specified operation",
    "Error : Bad Handle passed by the user",
    "Error : Encountered while writing",
    "Error : No matching section found",
    "Error : No matching key found",
    "Error : File is found to be tampered",
    "Error : Bad LIB handle passed by the user",
    "Error : Too many files open",
    "Error : Check the calling parameters",
    "Error : File can not be opened",
    "Error : No more Handle available",
    "Error : No more resources available",
    "Error : No more element in the list",
    "Error : Invalid Key-Name passed by the user",
    "Error : Key already exists",
    "Error : Invalid Section-Name passed by the user",
    "Error : Section already exists",
    "Error : Invalid Section-Version passed by the user",
    "Error : Invalid Key-Value passed by the user",
    // In parentheses: one entry, written on two lines.
    ("Error : The file holds lines the store cannot read, the first at line %u (%s); saving "
     "would drop them"),
    "",
};

namespace {

lviLib libTable[LVI_MAX_LIBS];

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

lviLib *lviSlot(int32_t lib) {
  if (lib < 0 || lib >= LVI_MAX_LIBS || libTable[lib].msgContext == nullptr) {
    return nullptr;
  }
  return &libTable[lib];
}

int32_t lviReport(vmsgContext *ctx, int32_t code) {
  vmsgAdd(ctx, lviErrorTable, code, VMSG_ERROR);
  return code;
}

int32_t lviReportText(vmsgContext *ctx, int32_t code, const char *text) {
  char line[VMSG_BUF_SIZE];
  vmsgMakePrefix(lviErrorTable, code, VMSG_ERROR, line, static_cast<int>(sizeof line));
  const size_t used = std::strlen(line);
  std::snprintf(line + used, sizeof line - used, "Error : %s", text);
  vmsgAddText(ctx, line, VMSG_ERROR);
  return code;
}

int32_t lviStdReadLine(char *buffer, int32_t size, FILE *stream, void * /*userData*/) {
  if (buffer == nullptr) {
    return LVI_ERR_PARAM;
  }
  if (size < 2 || stream == nullptr || std::fgets(buffer, size, stream) == nullptr) {
    if (size > 0) {
      std::memset(buffer, 0, static_cast<size_t>(size));
    }
    return LVI_ERR_END;
  }
  return 0;
}

int32_t lviStdWriteLine(const char *line, FILE *stream, void * /*userData*/) {
  if (line == nullptr || stream == nullptr || std::fputs(line, stream) < 0) {
    return LVI_ERR_PARAM;
  }
  return 0;
}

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

// ---- Model records ---------------------------------------------------------------------

namespace {

void copyBounded(char *dest, size_t capacity, const char *src) {
  size_t n = std::strlen(src);
  if (n >= capacity) {
    n = capacity - 1;
  }
  std::memcpy(dest, src, n);
  dest[n] = '\0';
}

// The words in front of a key's name: the bytes available at `value` (NUL included) in the
// low bits of the first, with a bit telling whether `value` is a block of its own; in the
// second, where the key stands in its shared block, in units of 8 bytes from the block's start
// (0 for a key that is a block of its own).
constexpr uint16_t valueOwnedBit = 0x8000u;

uint16_t *capacityWord(lviKey *key) {
  return reinterpret_cast<uint16_t *>(key + 1);
}

size_t keySize(size_t nameLength, size_t valueLength) {
  return sizeof(lviKey) + 2 * sizeof(uint16_t) + nameLength + 1 + valueLength + 1;
}

// Copies two texts, each terminated, one behind the other from `at`; returns where the second
// starts.
char *placeTwoTexts(char *at, const char *first, size_t firstLength, const char *second,
                    size_t secondLength) {
  std::memcpy(at, first, firstLength);
  at[firstLength] = '\0';
  char *behind = at + firstLength + 1;
  std::memcpy(behind, second, secondLength);
  behind[secondLength] = '\0';
  return behind;
}

void fillKey(lviKey *key, uint16_t blockOffset, const char *name, size_t nameLength,
             const char *value, size_t valueLength) {
  uint16_t *words = capacityWord(key);
  words[0] = static_cast<uint16_t>(valueLength + 1);
  words[1] = blockOffset;
  key->name = reinterpret_cast<char *>(words + 2);
  key->value = placeTwoTexts(key->name, name, nameLength, value, valueLength);
  key->node = vlistNode{key, nullptr, nullptr};
}

// A shared block of keys starts with the count of the keys standing in it (and one for the
// arena while it places keys there) and its size; keys follow at multiples of 8 bytes.
constexpr size_t blockHeader = lviBlockHeader;
constexpr size_t blockAlign = 8;
// Blocks grow from 1 KiB to 64 KiB (less malloc's own header), so that a small file does not
// hold a large block and a large one needs few; a key larger than that gets a block its size.
constexpr size_t firstBlockSize = 1024 - 16;
constexpr size_t largestBlockSize = lviCachedBlockSize;

uint32_t *blockCount(char *block) {
  return reinterpret_cast<uint32_t *>(block);
}

uint32_t *blockSizeWord(char *block) {
  return reinterpret_cast<uint32_t *>(block) + 1;
}

// A block of the size the cache keeps goes there when a cache is given; others are freed.
void dropBlock(char *block, lviBlockCache *cache) {
  if (cache != nullptr && *blockSizeWord(block) == largestBlockSize) {
    std::memcpy(block, &cache->head, sizeof cache->head);
    cache->head = block;
    cache->bytes += largestBlockSize;
  } else {
    std::free(block);
  }
}

// A block of the cache, or null when it holds none.
char *takeCached(lviBlockCache *cache) {
  char *block = cache != nullptr ? cache->head : nullptr;
  if (block != nullptr) {
    std::memcpy(&cache->head, block, sizeof cache->head);
    cache->bytes -= largestBlockSize;
  }
  return block;
}

void releaseBlock(char *block, lviBlockCache *cache) {
  if (--*blockCount(block) == 0) {
    dropBlock(block, cache);
  }
}

// Length of text, but at most limit + 1 when it is longer than limit.
size_t boundedLength(const char *text, size_t limit) {
  const void *nul = std::memchr(text, '\0', limit + 1);
  return nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - text) : limit + 1;
}

// Room for `size` bytes of a key in the arena's block, or in a new block when they do not fit
// (taken from the arena's cache when it has one); the block counts the key. Null without
// memory.
void *placeInArena(lviKeyArena *arena, size_t size) {
  size_t at = (arena->used + blockAlign - 1) & ~(blockAlign - 1);
  if (arena->block == nullptr || at + size > arena->size) {
    // A block of the cache serves any key: the largest key is far smaller.
    static_assert(blockHeader + sizeof(lviKey) + 2 * sizeof(uint16_t) + LVI_MAX_KEY_NAME +
                      LVI_MAX_VALUE + 2 <=
                  largestBlockSize);
    size_t blockSize = largestBlockSize;
    char *block = takeCached(arena->cache);
    if (block == nullptr) {
      blockSize = arena->block == nullptr ? firstBlockSize
                                          : std::min(arena->size * 2 + 16, largestBlockSize);
      blockSize = std::max(blockSize, blockHeader + size);
      block = static_cast<char *>(ptmMalloc(static_cast<uint32_t>(blockSize)));
      if (block == nullptr) {
        return nullptr;
      }
    }
    lviKeyArenaRelease(arena);
    *blockCount(block) = 1; // the arena's own hold
    *blockSizeWord(block) = static_cast<uint32_t>(blockSize);
    arena->block = block;
    arena->used = blockHeader;
    arena->size = blockSize;
    arena->taken += blockSize;
    at = blockHeader;
  }
  ++*blockCount(arena->block);
  arena->used = at + size;
  return arena->block + at;
}

} // namespace

lviKey *lviKeyNew(const char *name, size_t nameLength, const char *value, size_t valueLength) {
  if (nameLength > LVI_MAX_KEY_NAME || valueLength > LVI_MAX_VALUE) {
    return nullptr;
  }
  auto *key =
      static_cast<lviKey *>(ptmMalloc(static_cast<uint32_t>(keySize(nameLength, valueLength))));
  if (key == nullptr) {
    return nullptr;
  }
  fillKey(key, 0, name, nameLength, value, valueLength);
  return key;
}

lviKey *lviKeyNewInArena(lviKeyArena *arena, const char *name, size_t nameLength, const char *value,
                         size_t valueLength) {
  if (nameLength > LVI_MAX_KEY_NAME || valueLength > LVI_MAX_VALUE) {
    return nullptr;
  }
  auto *key = static_cast<lviKey *>(placeInArena(arena, keySize(nameLength, valueLength)));
  if (key == nullptr) {
    return nullptr;
  }
  const auto place =
      static_cast<uint16_t>((reinterpret_cast<char *>(key) - arena->block) / blockAlign);
  if (value != name + nameLength + 1 || value[valueLength] != '\0') {
    fillKey(key, place, name, nameLength, value, valueLength);
    return key;
  }
  // Name, one byte and the terminated value in one piece (a line the reader made so): one
  // copy, and the byte between becomes the name's terminator.
  uint16_t *words = capacityWord(key);
  words[0] = static_cast<uint16_t>(valueLength + 1);
  words[1] = place;
  key->name = reinterpret_cast<char *>(words + 2);
  std::memcpy(key->name, name, nameLength + 1 + valueLength + 1);
  key->name[nameLength] = '\0';
  key->value = key->name + nameLength + 1;
  key->node = vlistNode{key, nullptr, nullptr};
  return key;
}

void lviKeyArenaRelease(lviKeyArena *arena) {
  if (arena->block != nullptr) {
    releaseBlock(arena->block, arena->cache);
  }
  arena->block = nullptr;
  arena->used = 0;
  arena->size = 0;
}

char *lviBlockTake(lviBlockCache *cache, size_t size, size_t *got) {
  char *block = takeCached(cache);
  if (block == nullptr) {
    size = std::min(size, largestBlockSize);
    if ((block = static_cast<char *>(ptmMalloc(static_cast<uint32_t>(size)))) == nullptr) {
      return nullptr;
    }
  } else {
    size = largestBlockSize;
  }
  *blockCount(block) = 1;
  *blockSizeWord(block) = static_cast<uint32_t>(size);
  *got = size;
  return block;
}

void lviBlockDrop(char *block, lviBlockCache *cache) {
  dropBlock(block, cache);
}

void lviBlockCacheTrim(lviBlockCache *cache, size_t keep) {
  while (cache->bytes > keep) {
    std::free(takeCached(cache));
  }
}

int32_t lviKeySetValue(lviKey *key, const char *value) {
  const size_t length = std::strlen(value);
  uint16_t *word = capacityWord(key);
  if (length + 1 <= (*word & ~valueOwnedBit)) {
    std::memmove(key->value, value, length + 1);
    return 0;
  }
  // Grow with some room, so that a value edited repeatedly does not move every time.
  size_t capacity = length + 1 + length / 4;
  if (capacity > LVI_MAX_VALUE + 1) {
    capacity = LVI_MAX_VALUE + 1;
  }
  if (capacity < length + 1) {
    capacity = length + 1;
  }
  auto *block = static_cast<char *>(ptmMalloc(static_cast<uint32_t>(capacity)));
  if (block == nullptr) {
    return LVI_ERR_NO_MEMORY;
  }
  std::memcpy(block, value, length + 1);
  if ((*word & valueOwnedBit) != 0) {
    std::free(key->value);
  }
  key->value = block;
  *word = static_cast<uint16_t>(capacity | valueOwnedBit);
  return 0;
}

void lviKeyFree(lviKey *key) {
  lviKeyFreeInto(key, nullptr);
}

void lviKeyFreeInto(lviKey *key, lviBlockCache *cache) {
  if (key == nullptr) {
    return;
  }
  const uint16_t *words = capacityWord(key);
  if ((words[0] & valueOwnedBit) != 0) {
    std::free(key->value);
  }
  if (words[1] == 0) {
    std::free(key);
  } else {
    releaseBlock(reinterpret_cast<char *>(key) - size_t{words[1]} * blockAlign, cache);
  }
}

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
  return keyHash(static_cast<const lviKey *>(node->elt)->name);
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
// keys a load read, whose size is known, may be seven eighths full (the next add grows it).
constexpr uint32_t growingFull = 6;
constexpr uint32_t loadedFull = 7;

bool hasRoom(const lviIndex *index, uint32_t count, uint32_t full) {
  return index->slots != nullptr && count <= (index->mask + 1) / 8 * full;
}

// Enters a node at the end of the probe run of its hash.
void place(lviIndex *index, vlistNode *node, uint32_t hash) {
  uint32_t at = hash & index->mask;
  while (index->slots[at] != 0) {
    at = (at + 1) & index->mask;
  }
  index->slots[at] = reinterpret_cast<uintptr_t>(node) | tagOf(hash);
  ++index->count;
}

// Replaces the index by one of `slots` slots holding every node of the list, in list order.
// false without memory (the index is then unchanged).
template <typename HashOf>
bool rebuild(lviIndex *index, const vlist *list, uint32_t slots, HashOf hashOf) {
  auto *table = static_cast<uintptr_t *>(ptmCalloc(slots, sizeof(uintptr_t)));
  if (table == nullptr) {
    return false;
  }
  std::free(index->slots);
  *index = lviIndex{table, slots - 1, 0};
  for (vlistNode *node = list->head; node != nullptr; node = node->next) {
    place(index, node, hashOf(node));
  }
  return true;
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

void releaseIndex(lviIndex *index) {
  std::free(index->slots);
  *index = lviIndex{};
}

bool isAnyVersionName(const char *name) {
  return std::strcmp(name, LVI_ANY_VERSION_SECTION) == 0;
}

} // namespace

uint32_t lviSectionHash(const char *name, const char *version) {
  uint32_t hash = hashStep(hashStart, name);
  if (!isAnyVersionName(name)) {
    // A step between the two, so that "ab" + "c" and "a" + "bc" hash apart.
    hash = hashStep((hash ^ 0xffu) * 16777619u, version);
  }
  return hashFinish(hash);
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
    place(&file->sectionIndex, entries[i].node, entries[i].hash);
  }
  return true;
}

bool lviSectionIndexReserve(lviFile *file) {
  lviIndex *index = &file->sectionIndex;
  if (hasRoom(index, index->count + 1, growingFull)) {
    return true;
  }
  return rebuild(index, file->sections, slotsFor(index->count + 1, growingFull), sectionHashOf);
}

void lviSectionIndexAdd(lviFile *file, vlistNode *node) {
  place(&file->sectionIndex, node, sectionHashOf(node));
}

void lviSectionIndexRemove(lviFile *file, vlistNode *node) {
  if (file->lastFound == node) {
    file->lastFound = nullptr;
  }
  erase(&file->sectionIndex, node, sectionHashOf(node), sectionHashOf);
}

vlistNode *lviSectionIndexFind(const lviFile *file, const char *name, const char *version) {
  if (file->sectionIndex.slots == nullptr) {
    return nullptr;
  }
  // The versions are compared first: a lookup that gives the section's own version (the
  // usual case) needs no test of the name against the one that matches any version.
  const auto matches = [&](const lviSection *section) {
    return std::strcmp(section->name, name) == 0 &&
           (std::strcmp(section->version, version) == 0 || isAnyVersionName(name));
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
    file->lastFound = found;
  }
  return found;
}

bool lviKeyIndexReserve(lviSection *section, uint32_t total) {
  lviIndex *index = &section->keyIndex;
  if (total <= lviKeyIndexMin || hasRoom(index, total, growingFull)) {
    return true;
  }
  // A table made for the keys already in the list is sized to them; one that grows for an
  // added key leaves room for more.
  const bool forTheList = total == section->keys->numElt;
  return rebuild(index, section->keys, slotsFor(total, forTheList ? loadedFull : growingFull),
                 keyHashOf);
}

void lviKeyIndexAdd(lviSection *section, vlistNode *node) {
  if (section->keyIndex.slots != nullptr) {
    place(&section->keyIndex, node, keyHashOf(node));
  }
}

void lviKeyIndexRemove(lviSection *section, vlistNode *node) {
  erase(&section->keyIndex, node, keyHashOf(node), keyHashOf);
}

vlistNode *lviKeyIndexFind(const lviSection *section, const char *name) {
  if (section->keyIndex.slots == nullptr) {
    vlistNode *node = section->keys->head;
    while (node != nullptr &&
           std::strcmp(static_cast<const lviKey *>(node->elt)->name, name) != 0) {
      node = node->next;
    }
    return node;
  }
  return findEntry(&section->keyIndex, keyHash(name), [name](const vlistNode *node) {
    return std::strcmp(static_cast<const lviKey *>(node->elt)->name, name) == 0;
  });
}

namespace {

// A section record is followed by a 16-bit word (where the section stands in a shared block,
// in units of 8 bytes from the block's start; 0 for a section that is a block of its own),
// then its name and its version.
uint16_t *sectionPlaceWord(lviSection *section) {
  return reinterpret_cast<uint16_t *>(section + 1);
}

// A new section in the arena's blocks, or in a block of its own when arena is null.
int32_t newSection(vmsgContext *ctx, lviKeyArena *arena, const char *name, const char *version,
                   lviSection **out) {
  *out = nullptr;
  // Cut to the bounds the record has always had: 71 characters of name, 23 of version.
  const size_t nameLength =
      std::min<size_t>(boundedLength(name, LVI_MAX_SECTION_NAME), LVI_MAX_SECTION_NAME);
  const size_t versionLength = std::min<size_t>(boundedLength(version, 23), 23);
  const size_t size = sizeof(lviSection) + sizeof(uint16_t) + nameLength + 1 + versionLength + 1;
  lviSection *section = nullptr;
  uint16_t place = 0;
  if (arena != nullptr) {
    auto *at = static_cast<char *>(placeInArena(arena, size));
    if (at != nullptr) {
      place = static_cast<uint16_t>((at - arena->block) / blockAlign);
      section = reinterpret_cast<lviSection *>(at);
    }
  } else {
    section = static_cast<lviSection *>(ptmMalloc(static_cast<uint32_t>(size)));
  }
  if (section == nullptr) {
    return lviReport(ctx, LVI_ERR_NO_MEMORY);
  }
  *section = lviSection{};
  *sectionPlaceWord(section) = place;
  section->name = reinterpret_cast<char *>(sectionPlaceWord(section) + 1);
  section->version = placeTwoTexts(section->name, name, nameLength, version, versionLength);
  section->hash = lviSectionHash(section->name, section->version);
  section->node.elt = section;
  section->keys = &section->keyList;
  *out = section;
  return 0;
}

} // namespace

int32_t lviSectionNew(vmsgContext *ctx, const char *name, const char *version, lviSection **out) {
  return newSection(ctx, nullptr, name, version, out);
}

int32_t lviSectionNewInArena(vmsgContext *ctx, lviKeyArena *arena, const char *name,
                             const char *version, lviSection **out) {
  return newSection(ctx, arena, name, version, out);
}

void lviSectionFree(vmsgContext * /*ctx*/, lviSection *section, lviBlockCache *cache) {
  if (section == nullptr) {
    return;
  }
  // Each key's node is part of the key: releasing the key releases the node.
  for (vlistNode *node = section->keyList.head; node != nullptr;) {
    vlistNode *next = node->next;
    lviKeyFreeInto(static_cast<lviKey *>(node->elt), cache);
    node = next;
  }
  releaseIndex(&section->keyIndex);
  if (const uint16_t place = *sectionPlaceWord(section); place == 0) {
    std::free(section);
  } else {
    releaseBlock(reinterpret_cast<char *>(section) - size_t{place} * blockAlign, cache);
  }
}

int32_t lviFileNew(vmsgContext *ctx, int32_t lib, const char *fileName, uint32_t openMode,
                   uint32_t openFlags, void *userData, lviFile **out) {
  *out = nullptr;
  auto *file = static_cast<lviFile *>(ptmCalloc(1, sizeof(lviFile)));
  if (file == nullptr) {
    return lviReport(ctx, LVI_ERR_NO_MEMORY);
  }
  if (vlistNew(ctx, nullptr, &file->sections) != 0) {
    std::free(file);
    return lviReport(ctx, LVI_ERR_PARAM);
  }
  file->lib = lib;
  copyBounded(file->fileName, sizeof file->fileName, fileName);
  file->openMode = openMode;
  file->openFlags = openFlags;
  file->userData = userData;
  *out = file;
  return 0;
}

void lviFreeModel(vmsgContext *ctx, lviFile *file) {
  if (file == nullptr) {
    return;
  }
  lviLib *lib = lviSlot(file->lib);
  lviBlockCache *cache = lib != nullptr ? &lib->blocks : nullptr;
  if (file->sections != nullptr) {
    // The nodes are part of the sections: empty the list by hand, then free the bare record.
    for (vlistNode *node = file->sections->head; node != nullptr;) {
      vlistNode *next = node->next;
      lviSectionFree(ctx, static_cast<lviSection *>(node->elt), cache);
      node = next;
    }
    file->sections->head = file->sections->tail = file->sections->current = nullptr;
    file->sections->numElt = 0;
    vlistFree(ctx, nullptr, &file->sections);
  }
  releaseIndex(&file->sectionIndex);
  if (cache != nullptr && file->blockBytes > 0) {
    lviBlockCacheTrim(cache, std::min(file->blockBytes, lviBlockCacheMax));
  }
  std::free(file);
}

// ---- Library handles and messages -----------------------------------------------------

namespace {

// The slot behind a caller's library handle: 11 for a null pointer, 9 for a handle that is not
// valid (neither reported, as there is no context to report into).
int32_t callerSlot(const int32_t *lib, lviLib **entry) {
  if (lib == nullptr) {
    return LVI_ERR_PARAM;
  }
  *entry = lviSlot(*lib);
  return *entry == nullptr ? LVI_ERR_BAD_LIB : 0;
}

} // namespace

extern "C" {

int32_t lviInitLib(int32_t *lib, uint64_t seed, int32_t ioMode, lviEncodeRtn encode,
                   lviDecodeRtn decode, lviReadLineRtn readLine, lviWriteLineRtn writeLine) {
  if (lib == nullptr) {
    return LVI_ERR_PARAM;
  }
  *lib = -1;
  if (ioMode != LVI_IO_FILE && ioMode != LVI_IO_CALLER) {
    return LVI_ERR_PARAM;
  }
  auto *ctx = static_cast<vmsgContext *>(ptmMalloc(sizeof(vmsgContext)));
  if (ctx == nullptr) {
    return LVI_ERR_NO_MEMORY;
  }
  vmsgInit(ctx);
  if (ioMode == LVI_IO_CALLER && (readLine == nullptr || writeLine == nullptr)) {
    std::free(ctx);
    return LVI_ERR_PARAM;
  }
  int32_t slot = 0;
  while (slot < LVI_MAX_LIBS && libTable[slot].msgContext != nullptr) {
    ++slot;
  }
  if (slot == LVI_MAX_LIBS) {
    std::free(ctx);
    return LVI_ERR_NO_HANDLE;
  }
  lviLib &entry = libTable[slot];
  entry.index = slot;
  entry.msgContext = ctx;
  entry.ioMode = ioMode;
  if (ioMode == LVI_IO_CALLER) {
    entry.rtnReadLine = readLine;
    entry.rtnWriteLine = writeLine;
  } else {
    entry.rtnReadLine = lviStdReadLine;
    entry.rtnWriteLine = lviStdWriteLine;
  }
  entry.rtnEncode = encode != nullptr ? encode : lviDefaultEncode;
  entry.rtnDecode = decode != nullptr ? decode : lviDefaultDecode;
  entry.seed = decode != nullptr ? seed : lviDefaultSeed;
  *lib = slot;
  return 0;
}

int32_t lviFreeLib(int32_t *lib) {
  if (lib == nullptr) {
    return LVI_ERR_PARAM;
  }
  if (*lib < 0 || *lib >= LVI_MAX_LIBS) {
    return LVI_ERR_BAD_LIB;
  }
  lviLib &entry = libTable[*lib];
  if (entry.msgContext != nullptr) {
    vmsgClear(entry.msgContext);
    std::free(entry.msgContext);
  }
  lviBlockCacheTrim(&entry.blocks, 0);
  entry = lviLib{};
  return 0;
}

int32_t lviPrintMessages(int32_t *lib, FILE *stream) {
  lviLib *entry = nullptr;
  if (const int32_t status = callerSlot(lib, &entry); status != 0) {
    return status;
  }
  const int printed = vmsgPrint(entry->msgContext, stream, 0);
  const int cleared = vmsgClear(entry->msgContext);
  return printed != 0 ? printed : cleared;
}

int32_t lviGetMessage(int32_t *lib, char *buffer, uint32_t size) {
  if (buffer == nullptr) {
    return LVI_ERR_PARAM;
  }
  // Emptied before anything else, so that a caller printing the buffer after any failure
  // prints nothing; a buffer of size 0 has no byte to empty.
  if (size > 0) {
    buffer[0] = '\0';
  }
  lviLib *entry = nullptr;
  if (const int32_t status = callerSlot(lib, &entry); status != 0) {
    return status;
  }
  if (size == 0) {
    return lviReport(entry->msgContext, LVI_ERR_PARAM);
  }
  const int bounded = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  const int status = vmsgGetText(entry->msgContext, 0, buffer, bounded);
  if (status != 0) {
    return status;
  }
  return vmsgDropFirst(entry->msgContext, 1);
}

int32_t lviGetMessageLength(int32_t *lib, int32_t index, int32_t *length) {
  lviLib *entry = nullptr;
  if (const int32_t status = callerSlot(lib, &entry); status != 0) {
    return status;
  }
  if (length == nullptr) {
    return -2;
  }
  *length = 0;
  int value = 0;
  const int status = vmsgGetLength(entry->msgContext, index, &value);
  *length = value;
  return status;
}

int32_t lviGetNumMessages(int32_t *lib, int32_t *count) {
  lviLib *entry = nullptr;
  if (const int32_t status = callerSlot(lib, &entry); status != 0) {
    return status;
  }
  if (count == nullptr) {
    return -2;
  }
  *count = 0;
  int value = 0;
  vmsgGetCount(entry->msgContext, &value);
  *count = value;
  return 0;
}

} // extern "C"
