// SPDX-License-Identifier: MIT
// The model records: keys, sections and files, their allocation, the shared blocks a load
// carves keys and sections from, and the library handle's cache of those blocks.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/wrapper.h"
#include "datafile/internal.h"
#include "kvxrt/base/lock.h"

using kvxrt::datafile::releaseIndex;

// ---- Model records ---------------------------------------------------------------------

namespace {

// The words in front of a key's name. The first holds the bytes available at `value` (NUL
// included) in its low bits, with a bit telling whether `value` is a block of its own. The
// second holds the name's length from bit 2 up; bit 1 (valueFillsBit) tells that the value
// fills those bytes, so that its length is known without reading it; bit 0 (inSharedBlock)
// tells that the key stands in one of its model's shared blocks rather than in a block of its
// own.
constexpr uint16_t valueOwnedBit = 0x8000u;
constexpr uint16_t inSharedBlock = 1;
constexpr uint16_t valueFillsBit = 2;
constexpr int nameLengthShift = 2;
static_assert((LVI_MAX_KEY_NAME << nameLengthShift) <= UINT16_MAX);

uint16_t *capacityWord(lviKey *key) {
  return reinterpret_cast<uint16_t *>(key + 1);
}

const uint16_t *capacityWord(const lviKey *key) {
  return reinterpret_cast<const uint16_t *>(key + 1);
}

size_t keySize(size_t nameLength, size_t valueLength) {
  return sizeof(lviKey) + lviKey::wordBytes + nameLength + 1 + valueLength + 1;
}

// Copies two texts, each terminated, one behind the other from `at`; returns where the second
// starts.
char *placeTwoTexts(char *at, const char *first, size_t firstLength, const char *second,
                    size_t secondLength) {
  kvxrt::moveSmall(at, first, firstLength);
  at[firstLength] = '\0';
  char *behind = at + firstLength + 1;
  kvxrt::moveSmall(behind, second, secondLength);
  behind[secondLength] = '\0';
  return behind;
}

// Writes the words in front of the key's name (for a name of nameLength characters and a value
// of valueLength) and the key's node; returns where the name goes, behind the words.
char *frameKey(lviKey *key, uint16_t where, size_t nameLength, size_t valueLength) {
  uint16_t *words = capacityWord(key);
  words[0] = static_cast<uint16_t>(valueLength + 1);
  words[1] = static_cast<uint16_t>((nameLength << nameLengthShift) | valueFillsBit | where);
  key->node = vlistNode{key, nullptr, nullptr};
  static_assert(lviKey::wordBytes == 2 * sizeof *words);
  return key->name();
}

void fillKey(lviKey *key, uint16_t where, const char *name, size_t nameLength, const char *value,
             size_t valueLength) {
  char *at = frameKey(key, where, nameLength, valueLength);
  key->value = placeTwoTexts(at, name, nameLength, value, valueLength);
}

// A shared block starts with the link to the next block of its model (or of the cache) and
// its size; keys and sections follow at multiples of 8 bytes. The records in it are not
// counted: the block stays with its model until the model is released, which gives back all
// its blocks at once instead of visiting every record.
constexpr size_t blockHeader = lviBlockHeader;
constexpr size_t blockAlign = 8;
// Blocks grow from 1 KiB to 64 KiB (less malloc's own header), so that a small file does not
// hold a large block and a large one needs few; a key larger than that gets a block its size.
constexpr size_t firstBlockSize = 1024 - 16;
constexpr size_t largestBlockSize = lviCachedBlockSize;

char *nextBlock(const char *block) {
  char *next = nullptr;
  std::memcpy(&next, block, sizeof next);
  return next;
}

void linkBlock(char *block, char *next) {
  std::memcpy(block, &next, sizeof next);
}

uint32_t *blockSizeWord(char *block) {
  return reinterpret_cast<uint32_t *>(block + sizeof(char *));
}

// A block of the size the cache keeps goes there when a cache is given; others are freed.
void dropBlock(char *block, lviBlockCache *cache) {
  if (cache != nullptr && *blockSizeWord(block) == largestBlockSize) {
    linkBlock(block, cache->head);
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
    cache->head = nextBlock(block);
    cache->bytes -= largestBlockSize;
  }
  return block;
}

// Length of text, but at most limit + 1 when it is longer than limit.
size_t boundedLength(const char *text, size_t limit) {
  const void *nul = std::memchr(text, '\0', limit + 1);
  return nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - text) : limit + 1;
}

// Room for `size` bytes of a key in a new block of the arena, when they do not fit in its
// block (taken from the arena's cache when it has one, and linked into the arena's chain).
// Null without memory.
[[gnu::noinline]] void *placeInNewBlock(lviKeyArena *arena, size_t size);

// Room for `size` bytes of a key in the arena's block; null when they do not fit there. Makes no
// call, so that a caller with a way of its own to a new block saves no registers on the usual path.
// The arena's `used` stays a multiple of blockAlign.
inline void *placeInBlock(lviKeyArena *arena, size_t size) {
  const size_t at = arena->used;
  if (arena->block == nullptr || at + size > arena->size) {
    return nullptr;
  }
  arena->used = (at + size + blockAlign - 1) & ~(blockAlign - 1);
  return arena->block + at;
}

// Room for `size` bytes of a key in the arena's block, or in a new block when they do not fit.
// Null without memory.
inline void *placeInArena(lviKeyArena *arena, size_t size) {
  void *at = placeInBlock(arena, size);
  return at != nullptr ? at : placeInNewBlock(arena, size);
}

void *placeInNewBlock(lviKeyArena *arena, size_t size) {
  // A block of the cache serves any key: the largest key is far smaller.
  static_assert(blockHeader + sizeof(lviKey) + lviKey::wordBytes + LVI_MAX_KEY_NAME +
                    LVI_MAX_VALUE + 2 <=
                largestBlockSize);
  size_t blockSize = largestBlockSize;
  char *block = takeCached(arena->cache);
  if (block == nullptr) {
    blockSize =
        arena->block == nullptr ? firstBlockSize : std::min(arena->size * 2 + 16, largestBlockSize);
    blockSize = std::max(blockSize, blockHeader + size);
    block = static_cast<char *>(ptmMalloc(static_cast<uint32_t>(blockSize)));
    if (block == nullptr) {
      return nullptr;
    }
  }
  *blockSizeWord(block) = static_cast<uint32_t>(blockSize);
  linkBlock(block, *arena->chain);
  *arena->chain = block;
  arena->block = block;
  arena->size = blockSize;
  arena->taken += blockSize;
  arena->used = (blockHeader + size + blockAlign - 1) & ~(blockAlign - 1);
  return arena->block + blockHeader;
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

namespace {

// Fills a key placed in a shared block from a name and value that stand in one piece (see
// lviKeyNewJoined): one copy of the whole piece, and the byte between becomes the name's
// terminator.
void fillJoined(lviKey *key, const char *text, size_t nameLength, size_t valueLength) {
  char *to = frameKey(key, inSharedBlock, nameLength, valueLength);
  const size_t length = nameLength + 1 + valueLength;
  kvxrt::moveSmall(to, text, length);
  to[nameLength] = '\0';
  to[length] = '\0';
  key->value = to + nameLength + 1;
}

// lviKeyNewJoined for a key that does not fit in the arena's block. Kept apart so that the
// usual path saves no registers.
[[gnu::noinline]] lviKey *newJoinedInNewBlock(lviKeyArena *arena, const char *text,
                                              size_t nameLength, size_t valueLength) {
  auto *key = static_cast<lviKey *>(placeInNewBlock(arena, keySize(nameLength, valueLength)));
  if (key != nullptr) {
    fillJoined(key, text, nameLength, valueLength);
  }
  return key;
}

} // namespace

lviKey *lviKeyNewJoined(lviKeyArena *arena, const char *text, size_t nameLength,
                        size_t valueLength) {
  if (nameLength > LVI_MAX_KEY_NAME || valueLength > LVI_MAX_VALUE) {
    return nullptr;
  }
  auto *key = static_cast<lviKey *>(placeInBlock(arena, keySize(nameLength, valueLength)));
  if (key == nullptr) {
    return newJoinedInNewBlock(arena, text, nameLength, valueLength);
  }
  fillJoined(key, text, nameLength, valueLength);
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
  fillKey(key, inSharedBlock, name, nameLength, value, valueLength);
  return key;
}

void lviKeyArenaRelease(lviKeyArena *arena) {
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
  linkBlock(block, nullptr);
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
  // Whether the value about to stand at key->value fills its bytes.
  const auto noteFilled = [&](size_t capacity) {
    word[1] = static_cast<uint16_t>((word[1] & ~valueFillsBit) |
                                    (length + 1 == capacity ? valueFillsBit : 0));
  };
  if (const size_t capacity = *word & ~valueOwnedBit; length + 1 <= capacity) {
    std::memmove(key->value, value, length + 1);
    noteFilled(capacity);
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
  noteFilled(capacity);
  return 0;
}

bool lviKeyCopyValue(const lviKey *key, char *value, size_t valueSize) {
  const uint16_t *words = capacityWord(key);
  const size_t valueLength = (words[1] & valueFillsBit) != 0
                                 ? size_t{static_cast<uint16_t>(words[0] & ~valueOwnedBit)} - 1
                                 : std::strlen(key->value);
  if (valueLength >= valueSize) {
    return false;
  }
  kvxrt::moveSmall(value, key->value, valueLength);
  value[valueLength] = '\0';
  return true;
}

bool lviKeyCopyOut(const lviKey *key, char *name, char *value, size_t valueSize) {
  const size_t nameLength = capacityWord(key)[1] >> nameLengthShift;
  kvxrt::moveSmall(name, key->name(), nameLength);
  name[nameLength] = '\0';
  return lviKeyCopyValue(key, value, valueSize);
}

void lviKeyFree(lviKey *key) {
  if (key == nullptr) {
    return;
  }
  const uint16_t *words = capacityWord(key);
  if ((words[0] & valueOwnedBit) != 0) {
    std::free(key->value);
  }
  // A key in a shared block goes with the block, when its model is released.
  if ((words[1] & inSharedBlock) == 0) {
    std::free(key);
  }
}

namespace {

// A section record is followed by a 16-bit word (inSharedBlock for a section that stands in
// one of its model's shared blocks, 0 for a section that is a block of its own), then its name
// and its version.
uint16_t *sectionPlaceWord(lviSection *section) {
  return reinterpret_cast<uint16_t *>(section + 1);
}

// A new section in the arena's blocks, or in a block of its own when arena is null.
int32_t newSection(vmsgContext *ctx, lviKeyArena *arena, const char *name, size_t nameLength,
                   const char *version, size_t versionLength, lviSection **out) {
  *out = nullptr;
  const size_t size = sizeof(lviSection) + sizeof(uint16_t) + nameLength + 1 + versionLength + 1;
  lviSection *section = nullptr;
  const uint16_t place = arena != nullptr ? inSharedBlock : 0;
  if (arena != nullptr) {
    section = static_cast<lviSection *>(placeInArena(arena, size));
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
  section->hash = lviSectionHashOf(section->name, nameLength, section->version, versionLength);
  section->node.elt = section;
  section->keys = &section->keyList;
  // The keys of a section made outside a load are each a block of their own.
  section->looseKeys = arena == nullptr ? 1 : 0;
  *out = section;
  return 0;
}

} // namespace

int32_t lviSectionNew(vmsgContext *ctx, const char *name, const char *version, lviSection **out) {
  // Cut to the bounds the record has always had: 71 characters of name, 23 of version.
  const size_t nameLength =
      std::min<size_t>(boundedLength(name, LVI_MAX_SECTION_NAME), LVI_MAX_SECTION_NAME);
  const size_t versionLength = std::min<size_t>(boundedLength(version, 23), 23);
  return newSection(ctx, nullptr, name, nameLength, version, versionLength, out);
}

int32_t lviSectionNewInArena(vmsgContext *ctx, lviKeyArena *arena, const char *name,
                             size_t nameLength, const char *version, size_t versionLength,
                             lviSection **out) {
  return newSection(ctx, arena, name, nameLength, version, versionLength, out);
}

void lviSectionFree(vmsgContext * /*ctx*/, lviSection *section) {
  if (section == nullptr) {
    return;
  }
  // Each key's node is part of the key: releasing the key releases the node. Keys that stand
  // in shared blocks go with the blocks, so the walk is needed only where others may be.
  if (section->looseKeys != 0) {
    for (vlistNode *node = section->keyList.head; node != nullptr;) {
      vlistNode *next = node->next;
      lviKeyFree(static_cast<lviKey *>(node->elt));
      node = next;
    }
  }
  releaseIndex(&section->keyIndex);
  if (*sectionPlaceWord(section) != inSharedBlock) {
    std::free(section);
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
  kvxrt::copyBounded(file->fileName, sizeof file->fileName, fileName);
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
      lviSectionFree(ctx, static_cast<lviSection *>(node->elt));
      node = next;
    }
    file->sections->head = file->sections->tail = file->sections->current = nullptr;
    file->sections->numElt = 0;
    vlistFree(ctx, nullptr, &file->sections);
  }
  releaseIndex(&file->sectionIndex);
  for (char *block = file->blocks; block != nullptr;) {
    char *next = nextBlock(block);
    dropBlock(block, cache);
    block = next;
  }
  file->blocks = nullptr;
  if (cache != nullptr && file->blockBytes > 0) {
    lviBlockCacheTrim(cache, std::min(file->blockBytes, lviBlockCacheMax));
  }
  lviForgetDropped(file);
  std::free(file);
}
