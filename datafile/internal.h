// SPDX-License-Identifier: MIT
// What the files of the sectioned data-file store share: the library slot table, the model
// records and their allocation, the indexes, the integrity sums, the reader, the writer and
// the helpers of the file, section and key operations. Internal to the library and its tests.
#ifndef KVXRT_DATAFILE_INTERNAL_H
#define KVXRT_DATAFILE_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "containers/vlist_internal.h"
#include "datafile/charsets.h"
#include "datafile/lock_wait.h"
#include "kvxrt/datafile.h"
#include "kvxrt/vlist.h"
#include "kvxrt/vmsg.h"

// An index of the nodes of a list by a hash of their names: open addressing with linear
// probing, sized to a power of two and at most seven eighths full. Entries are only ever
// placed at the end of their probe run and removed by shifting the run back, and the table is
// rebuilt by walking the list, so entries of equal hash stand in list order along their run:
// the first match met is the first in the list. An empty index has no slots.
struct lviIndex {
  uintptr_t *slots; // null, or mask + 1 entries: a node's address and bits of its hash (0: free)
  uint32_t mask;
  uint32_t count;
};

// Blocks of released models that a library handle keeps for its next loads, so that a file
// opened again after a close finds its memory in use already instead of faulting fresh pages
// in: freeing a model of a few large blocks leaves a free area at the top of the heap that
// malloc hands back to the system. The blocks are linked through their first word; lviFreeLib
// gives them back.
struct lviBlockCache {
  char *head;   // a block of lviCachedBlockSize bytes, or null
  size_t bytes; // the bytes held
};

// One library handle. A slot is free when every field is zero or null.
struct lviLib {
  int32_t index;
  vmsgContext *msgContext; // owned by the slot; a slot is taken exactly when this is set
  uint64_t seed;
  int32_t ioMode;
  lviEncodeRtn rtnEncode;
  lviDecodeRtn rtnDecode;
  lviReadLineRtn rtnReadLine;
  lviWriteLineRtn rtnWriteLine;
  lviLoadFailure lastLoad; // where and why the most recent load failed
  lviBlockCache blocks;    // blocks of released models, for the next loads
  // The wait of LVI_OPEN_LOCK and the routine told while it lasts (datafile/lock_wait.h).
  int32_t lockWaitMs;
  int32_t lockNoticeMs;
  lviLockWaitingRtn lockWaiting;
  void *lockWaitingData;
};

// The record behind a file handle.
struct lviFile {
  int32_t lib;
  FILE *stream; // null in caller-I/O mode
  char fileName[LVI_MAX_FILE_NAME + 1];
  uint32_t openMode;
  uint32_t openFlags;
  vlist *sections; // of lviSection; its element routine only clears the slot
  uint32_t numSections;
  void *userData;
  // Keys loaded from lines that escaped the character and header checks (a line starting with
  // "L" and a digit right after a sum line) and hold a character those checks refuse. Such a
  // key reads back only where the same escape applies, so the writer then checks every key.
  uint32_t escapedKeys;
  // File mode: the device, inode and owner of the file the open read (or the last save
  // wrote), so that a save writes only to that file or to one that an honest program put in
  // its place; haveIdentity is 0 until they are known. nameIsLink is 1 when the open found a
  // symbolic link at the file's name.
  uint32_t haveIdentity;
  uint64_t device;
  uint64_t inode;
  uint32_t owner;
  uint32_t nameIsLink;
  // The file's inter-process lock (named from the identity lockDevice, lockInode), held from
  // the open to the close when lockHeld is 1.
  uint32_t lockHeld;
  int32_t lockId;
  uint64_t lockDevice;
  uint64_t lockInode;
  lviIndex sectionIndex; // every node of `sections`, by lviSectionHash
  // The node lviSectionIndexFind found last, or null: callers that walk one section's keys
  // look the same section up at every call.
  mutable vlistNode *lastFound;
  // While lastFound is set, its section's name and version as a descriptor holds them (padded
  // with zeros), so that a descriptor that names it can be recognised whole.
  mutable char lastFoundName[sizeof(lviSectionInfo::name)];
  mutable char lastFoundVersion[sizeof(lviSectionInfo::version)];
  // Bytes of shared blocks the load took (its keys and its read buffer): what the library
  // handle's cache keeps once the model is released.
  size_t blockBytes;
  // The shared blocks the load placed keys and sections in, linked through their first word;
  // they stay until the model is released, whatever it deletes before.
  char *blocks;
  // What the load read but could not keep and signs of damage, for lviGetLoadFindings and for
  // the save's refusal to drop lines; cleared by a save in file mode.
  lviLoadFindings findings;
  // The numbers of the first lines the load dropped (datafile/dropped_lines.h): ptmMalloc'd
  // on the first drop, released with the model or by a save in file mode.
  uint32_t *droppedLines;
  uint32_t droppedLinesKept;
};

// A section. Name and version are sized to their text and live right behind the record, in
// the same block; neither changes after the section is made. A section made by a load stands
// in a block shared with the sections made after it (lviKeyArena), released with the model.
// The section's node in the file's list and its key list are part of the record too, so that
// a section is one allocation; the store links, unlinks and releases them itself.
struct lviSection {
  char *name;    // at most LVI_MAX_SECTION_NAME characters
  char *version; // at most 23 characters (the store accepts at most LVI_MAX_VERSION)
  vlist *keys;   // &keyList: of lviKey, each linked through its own node
  uint32_t sumMismatch;
  uint32_t sum;
  uint32_t storedSum;
  uint32_t numKeys;
  // 1 while `sum` may no longer describe the keys (after a key was removed); the next change
  // then recomputes it over all keys instead of adjusting it by the changed key.
  uint16_t sumStale;
  // 1 when a key of the section may be a block of its own or hold a value that is (set by
  // whatever links such a key or grows a value): the release then visits every key. 0 while
  // all its keys stand whole in the model's shared blocks, which go back with the model.
  uint8_t looseKeys;
  // 1 when a section before it in the list has the same name and version (as lookups compare
  // them), which every lookup gives instead; such a file comes only from a load. The index
  // holds only the first section of each name and version; the others follow it in a chain
  // in list order (nextSame, prevSame), from which the next takes the first's place when the
  // first goes, so that equal sections cost a lookup, an add or a removal nothing.
  uint8_t shadowed;
  uint32_t hash; // lviSectionHash of name and version
  // The next section of the same name and version in the list, or null. prevSame: for a
  // shadowed section the one before it in that chain; for the first, the chain's last, or
  // null when it has no equal.
  lviSection *nextSame;
  lviSection *prevSame;
  // The first node in list order of each key name of `keys`, once a lookup met many keys: a
  // key behind another of its name is not entered (lookups give the first), and takes the
  // first's place when it goes.
  lviIndex keyIndex;
  vlistNode node; // the section's node in the file's list; elt points to the section
  vlist keyList;
};

// A key. Name and value are sized to their text: two 16-bit words (the value's capacity, and
// whether the key stands in a shared block), then the name, then the value live right behind
// the record when the key is made; a longer value that replaces the first moves to a block of
// its own. A key made by a load stands in a block shared with the keys made after it
// (lviKeyArena), which is released with the model. The key's node in its section's list is
// part of the record, so a key costs no allocation of its own for the list.
struct lviKey {
  char *value;    // at most LVI_MAX_VALUE characters
  vlistNode node; // elt points to the key; linked by the store (vlistLinkTail)

  // The name (at most LVI_MAX_KEY_NAME characters), behind the record and its two words.
  char *name() { return reinterpret_cast<char *>(this + 1) + wordBytes; }
  const char *name() const { return reinterpret_cast<const char *>(this + 1) + wordBytes; }

  static constexpr size_t wordBytes = 2 * sizeof(uint16_t);
};

// The shared blocks that the keys (or the sections) of one load are carved from. Start with
// `chain` and `cache` set and the rest zero, and end with lviKeyArenaRelease.
struct lviKeyArena {
  char *block;  // the block keys are placed in, or null
  char **chain; // where each new block is linked in: the model's list of shared blocks
  size_t used;  // bytes of it in use
  size_t size;  // its size
  // Where new blocks are taken from first and where released ones go; null for none.
  lviBlockCache *cache;
  size_t taken; // bytes of all blocks placed, for lviFile::blockBytes
};

// Size of the blocks a library handle's cache keeps: the size the shared key blocks grow to.
constexpr size_t lviCachedBlockSize = 65536 - 16;
// The cache keeps at most the blocks of the last model released, and never more than this.
constexpr size_t lviBlockCacheMax = size_t{16} << 20;

// Line buffers of the reader and the writer.
inline constexpr int32_t lviReadBufSize = LVI_READ_BUF_SIZE;
inline constexpr int32_t lviWriteBufSize = LVI_WRITE_BUF_SIZE;

// ---- Library handles and messages (handles.cpp) ----------------------------------------

// The slot of a valid library handle number, or null (outside 0..99, or free).
lviLib *lviSlot(int32_t lib);

// Fixed seed used when a handle is created without its own decode routine. A constant of each
// file that uses it: the library defines no unprefixed global name.
constexpr uint64_t lviDefaultSeed = 0x6c76692d73656564ull;

// The store's stdio line routines, installed in file mode.
int32_t lviStdReadLine(char *buffer, int32_t size, FILE *stream, void *userData);
int32_t lviStdWriteLine(const char *line, FILE *stream, void *userData);

// Report `code` with severity VMSG_ERROR into ctx and return it.
int32_t lviReport(vmsgContext *ctx, int32_t code);

// Report `code` as lviReport does, with `text` in place of the catalogue's text (under the same
// label and identifier), where the catalogue's text would mislead; return code.
int32_t lviReportText(vmsgContext *ctx, int32_t code, const char *text);

// ---- Model records (records.cpp) -------------------------------------------------------

// New key holding copies of name (nameLength characters) and value (valueLength characters);
// null when no memory, or when a length exceeds its limit.
lviKey *lviKeyNew(const char *name, size_t nameLength, const char *value, size_t valueLength);
// As lviKeyNew, placing the key in the arena's block, or in a new block when it does not fit:
// one of the arena's cache when it has one, else a new allocation.
lviKey *lviKeyNewInArena(lviKeyArena *arena, const char *name, size_t nameLength, const char *value,
                         size_t valueLength);
// lviKeyNewInArena for a name and value that stand in one piece, one byte apart: `text` holds
// the name, one byte, the value.
lviKey *lviKeyNewJoined(lviKeyArena *arena, const char *text, size_t nameLength,
                        size_t valueLength);
// Ends placing in the arena's block. The block itself stays in the model's list (`chain`).
void lviKeyArenaRelease(lviKeyArena *arena);
// Replaces the value; 0, or 14 when a longer value needs memory that is not available (the
// key is then unchanged).
int32_t lviKeySetValue(lviKey *key, const char *value);
// Copies the key's value into `value` when it fits valueSize bytes with its NUL; false, with
// nothing copied, when it does not.
bool lviKeyCopyValue(const lviKey *key, char *value, size_t valueSize);
// Copies the key's name into `name` (room for LVI_MAX_KEY_NAME + 1 bytes), then its value as
// lviKeyCopyValue does.
bool lviKeyCopyOut(const lviKey *key, char *name, char *value, size_t valueSize);
// Releases the key, but one that stands in a shared block only in part: its memory goes with
// the block, when the model is released.
void lviKeyFree(lviKey *key);
// Gives the cache's blocks back until it holds at most `keep` bytes.
void lviBlockCacheTrim(lviBlockCache *cache, size_t keep);
// A block of lviCachedBlockSize bytes from the cache (may be null), or else of `size` bytes
// (at most lviCachedBlockSize) from ptmMalloc; *got is set to its size. Null without memory.
// Its first lviBlockHeader bytes belong to the store.
char *lviBlockTake(lviBlockCache *cache, size_t size, size_t *got);
// Gives a block of lviBlockTake back: to the cache (may be null) when it has the size the
// cache keeps, else to the system.
void lviBlockDrop(char *block, lviBlockCache *cache);
constexpr size_t lviBlockHeader = 16;

// New empty section with its (embedded) key list: 0, or 14 without memory (reported into
// ctx). *out is null on failure.
int32_t lviSectionNew(vmsgContext *ctx, const char *name, const char *version, lviSection **out);
// As lviSectionNew, placing the section in the arena's blocks (as lviKeyNewInArena does), from
// a name and version of known lengths (at most LVI_MAX_SECTION_NAME and 23 characters).
int32_t lviSectionNewInArena(vmsgContext *ctx, lviKeyArena *arena, const char *name,
                             size_t nameLength, const char *version, size_t versionLength,
                             lviSection **out);
// Releases the section with its keys (as lviKeyFree does, so what stands in shared blocks
// goes with the model). The section must no longer be linked in the file's list.
void lviSectionFree(vmsgContext *ctx, lviSection *section);

// New file record with an empty section list, no stream and no sections: 0; 14 without
// memory; 11 when the list cannot be made (both reported into ctx). *out is null on failure.
// fileName must fit the record (checked by the caller).
int32_t lviFileNew(vmsgContext *ctx, int32_t lib, const char *fileName, uint32_t openMode,
                   uint32_t openFlags, void *userData, lviFile **out);

// Releases every section and key of the file, its lists and the record itself. Does not
// touch the stream. The shared key blocks go to the cache of the file's library handle (while
// it is valid), which then keeps at most the blocks this model took, up to lviBlockCacheMax.
void lviFreeModel(vmsgContext *ctx, lviFile *file);

// ---- Indexes of sections and keys (indexes.cpp) ---------------------------------------
// Lookups answer what a walk from the head of the list answers: the first section (key) in
// list order that matches. Elements are only appended to their lists, and every append and
// every removal goes through these routines, so that each index holds exactly the nodes of
// its list. A failed allocation leaves an index as it was.

// Hash of a section's name and version; a "QELDIST" section hashes by its name alone, so that
// a lookup of that name meets every one of them whatever the versions.
uint32_t lviSectionHash(const char *name, const char *version);
// The same from name and version of known lengths.
uint32_t lviSectionHashOf(const char *name, size_t nameLength, const char *version,
                          size_t versionLength);

// Sections with at most this many keys are walked rather than indexed.
inline constexpr uint32_t lviKeyIndexMin = 16;

// A node of the file's sections and the hash of its section, as a load collects them.
struct lviIndexedNode {
  vlistNode *node;
  uint32_t hash;
};
// Indexes every section of the file at once from `count` entries, one per node of its list in
// list order (a load, whose sections were appended without the index): true, or false without
// memory (the index is then empty).
bool lviSectionIndexBuild(lviFile *file, const lviIndexedNode *entries, uint32_t count);
// Makes room for one more section in the file's index: true, or false without memory.
bool lviSectionIndexReserve(lviFile *file);
// Enters the node just appended to the file's sections (room reserved).
void lviSectionIndexAdd(lviFile *file, vlistNode *node);
// Takes a node of the file's sections out of the index, before it is unlinked.
void lviSectionIndexRemove(lviFile *file, vlistNode *node);
// Remembers the section a walk has just described in info (as fillInfo leaves it) as the one
// found last, so that the calls that then take that descriptor find it without a lookup;
// unless a lookup would give another section for it.
void lviSectionIndexRemember(lviFile *file, vlistNode *node, const lviSectionInfo *info);
// The first node in list order of a section with that name and version ("QELDIST" matching
// whatever the versions), or null.
vlistNode *lviSectionIndexFind(const lviFile *file, const char *name, const char *version);

// A section's keys are indexed by the first lookup by name that meets more than
// lviKeyIndexMin of them, not by the load, so that a load, a walk or a count never pays for an
// index that nothing asks. Builds that index when the section has none; without memory it stays
// absent and lookups walk the list (lviKeyIndexFind answers either way).
void lviKeyIndexPrepare(lviSection *section);
// Makes room in the section's key index, when it has one, for `total` keys: true, or false
// without memory.
bool lviKeyIndexReserve(lviSection *section, uint32_t total);
// Enters the node just appended to the section's keys (room reserved); nothing without index.
void lviKeyIndexAdd(lviSection *section, vlistNode *node);
// Takes a node of the section's keys out of the index, before it is unlinked.
void lviKeyIndexRemove(lviSection *section, vlistNode *node);
// The first node in list order of a key of that name, or null.
vlistNode *lviKeyIndexFind(const lviSection *section, const char *name);

namespace kvxrt::datafile {

// Frees the index's slots and leaves it empty.
void releaseIndex(lviIndex *index);

} // namespace kvxrt::datafile

namespace kvxrt::datafile {

// For tests of the reader: when not negative, the store's block reader takes the bytes of a
// file after the first readFailAt of them as a read error of the system would leave them
// (the read stops there and the stream's error is set), so that a load meets a read error
// in the middle of a file. One thread at a time; -1 (the start) leaves reading alone.
extern int64_t readFailAt;

} // namespace kvxrt::datafile

// ---- Integrity sums (checksum.cpp) -------------------------------------------------------

// Checksum of "<name>=<value>" into *sum: 0, or 11 (reported) for a null key.
int32_t lviKeySum(vmsgContext *ctx, const lviKey *key, uint64_t seed, uint32_t *sum);
// Recomputes section->sum over all its keys from the head, leaving the key cursor on the last
// key; clears sumStale. 0, or 11 (reported) for a null section.
int32_t lviSectionSum(vmsgContext *ctx, uint64_t seed, lviSection *section);

// ---- Reader (reader.cpp) ---------------------------------------------------------------

// The shapes of line that make up most files, recognised while the line is read so that
// classifying it needs no further look at its text: a key line whose name is followed by "=",
// " =", "= " or " = " and a value, all of them printable characters other than the blank,
// within the limits; a header "[name version]" or "[name]" whose name and version are such
// characters, within the limits.
enum class lviLineShape : uint8_t { other, key, header };

// A line as the reader holds it: its length, the classes of its characters, and where the
// first and the last character with a class stand (both `length` when there is none). For a
// key line of the common shape, `split` is where the value starts; for a header, where the
// name ends.
struct lviLineInfo {
  size_t length;
  uint32_t classes;
  size_t firstMarked;
  size_t lastMarked;
  lviLineShape shape = lviLineShape::other;
  size_t split = 0;
};

// Reads one line into buffer (lviReadBufSize bytes) through the handle's routines, decodes
// it when the file was opened with LVI_OPEN_DECODE, removes one trailing LF and normalises it,
// describing the result in *info.
// 0: a line; 1: end of input; 11: the decode routine gave an empty line.
int32_t lviReadLine(const lviLib *lib, lviFile *file, char *buffer, lviLineInfo *info);

// Drops leading and trailing whitespace and shrinks every inner run of whitespace to its
// first character, in place. A line made only of whitespace is left unchanged. Control
// characters other than whitespace are kept like any other character.
void lviNormalizeLine(char *line);

// blank: nothing but whitespace; ignored: other text without "=" (outside a header), which a
// load cannot keep.
enum class lviLineKind { blank, ignored, header, key, malformed };

// State kept across the lines of one load, and the parts of the line just classified.
struct lviParseState {
  bool lastKeyIsSum;           // the most recent key line was a "CSUM" line
  const char *keyName;         // key line: its name inside the line, not terminated
  size_t keyNameLength;        // its length
  const char *value;           // key line: start of the value inside the line
  size_t valueLength;          // key line: its length
  bool plain;                  // key line: name and value only hold bytes 33-126
  bool escaped;                // key line: escaped the checks and holds a character they refuse
  int32_t failure;             // malformed line: why (LVI_LOAD_*)
  char failureDetail;          // malformed line: the refused character, or NUL
  const char *sectionName;     // header: the section's name, not terminated
  size_t sectionNameLength;    // its length (at most LVI_MAX_SECTION_NAME)
  const char *sectionVersion;  // header: the version, not terminated
  size_t sectionVersionLength; // its length (at most LVI_MAX_VERSION)
  // The name and version of a header that the parse had to gather (its blanks left out);
  // otherwise the two above point into the line.
  char name[LVI_MAX_SECTION_NAME + 1];
  char version[24];
};

// Classifies one line that lviReadLine delivered, filling the state's header or key fields,
// or for a malformed line the reason and detail.
lviLineKind lviParseLine(lviParseState *state, const char *line, const lviLineInfo &info);

// Reads the whole input of a freshly created file into its (empty) section list.
// 0; 8 for a malformed line or a foreign key in the system section; 14 without memory; 11
// when a list operation failed. Reported into ctx. On failure the sections appended so far
// stay in the list (the caller releases the model); nothing else is left allocated.
int32_t lviLoad(vmsgContext *ctx, lviFile *file);

// Records a failed load of the slot's file at line number `line` for lviGetLoadFailure.
// (loadinfo.cpp)
void lviNoteLoadFailure(lviLib *lib, uint32_t line, int32_t reason, const char *detail,
                        size_t detailLength);

// Findings of a load that found nothing: no dropped line, no damage, no NUMSECTION line.
// (loadinfo.cpp)
lviLoadFindings lviNoFindings();

// The findings of a load as it reads, with the file whose dropped line numbers it keeps.
struct lviLoadNotes : lviLoadFindings {
  lviFile *file;
};

// Notes a line the load read and did not keep (LVI_DROP_*), at line number `line`, in the
// findings and among the file's dropped line numbers. (loadinfo.cpp)
void lviNoteDropped(lviLoadNotes *findings, uint32_t line, int32_t reason);

// Releases the file's dropped line numbers. (loadinfo.cpp)
void lviForgetDropped(lviFile *file);

// Refuses, with 22 reported into ctx, a save in file mode that would replace a file whose load
// dropped lines, unless saveFlags holds LVI_SAVE_DROP_UNREAD. 0 when the save may go on.
// (loadinfo.cpp)
int32_t lviCheckNothingDropped(vmsgContext *ctx, const lviFile *file, uint32_t saveFlags);

// ---- Writer (writer.cpp) ---------------------------------------------------------------

// Whether every key line of the model would read back as the same key; a loaded key that
// escaped the reader's checks does so only straight after a sum line. 0, or 16 (a name) or
// 21 (a value) for the first key that would not, reported into ctx. Nothing is written.
int32_t lviCheckWritable(vmsgContext *ctx, lviFile *file, uint32_t saveFlags);

// The text of a save gathered in memory, so that a file rewritten in place is touched only
// once the whole new content exists. Start from {} and release `data` with free.
struct lviOutBuffer {
  char *data;
  size_t size;
  size_t capacity;
};

// Emits the whole model through the handle's routines (the output already positioned), or
// into `out` when it is given, after lviCheckWritable: a model that cannot be read back is
// refused before any line. 0; 11 when a list operation fails; 16 or 21 from the check; the
// encode routine's non-zero status; 14 when `out` cannot grow. Reported into ctx.
int32_t lviWrite(vmsgContext *ctx, lviFile *file, uint32_t saveFlags, lviOutBuffer *out = nullptr);

// ---- Helpers of the operations (files.cpp, sections.cpp, keys.cpp) --------------------

namespace kvxrt::datafile {

inline bool isAnyVersion(const char *name) {
  return std::strcmp(name, LVI_ANY_VERSION_SECTION) == 0;
}

// True when text is longer than max characters, reading at most max + 1 of them.
inline bool longerThan(const char *text, size_t max) {
  return strnlen(text, max + 1) > max;
}

// Copies text (which fits) into a field of the caller's descriptor, zeros after it.
inline void copyPadded(char *field, size_t size, const char *text) {
  // The field cleared whole first: a clear of a size known where this is inlined is a few
  // stores, where one of the length left after the text is a loop.
  std::memset(field, 0, size);
  std::memcpy(field, text, std::strlen(text));
}

// The section's sums and count of keys into a descriptor.
inline void fillInfoCounts(lviSectionInfo *info, const lviSection *section) {
  info->sum = static_cast<int32_t>(section->sum);
  info->sumMismatch = section->sumMismatch;
  info->storedSum = static_cast<int32_t>(section->storedSum);
  info->numKeys = section->numKeys;
}

// The section's name, version, sums and count of keys into a descriptor.
inline void fillInfo(lviSectionInfo *info, const lviSection *section) {
  copyPadded(info->name, sizeof info->name, section->name);
  copyPadded(info->version, sizeof info->version, section->version);
  fillInfoCounts(info, section);
}

// Resolves a file handle: 11 for null, 9 for a released library handle (neither reported).
inline int32_t checkFile(const lviFile *file, lviLib **lib) {
  if (file == nullptr) {
    return LVI_ERR_PARAM;
  }
  *lib = lviSlot(file->lib);
  return *lib == nullptr ? LVI_ERR_BAD_LIB : 0;
}

inline int32_t refusedForReading(vmsgContext *ctx, const lviFile *file) {
  return file->openMode == LVI_MODE_READ ? lviReport(ctx, LVI_ERR_PARAM) : 0;
}

// Starts an operation on a file handle: resolves it (see checkFile), then reports 11 when a
// required argument is missing. 0 with *lib and *ctx set, or the status to return.
inline int32_t beginCall(const lviFile *file, bool argsGiven, lviLib **lib, vmsgContext **ctx) {
  const int32_t status = checkFile(file, lib);
  if (status != 0) {
    return status;
  }
  *ctx = (*lib)->msgContext;
  return argsGiven ? 0 : lviReport(*ctx, LVI_ERR_PARAM);
}

// beginCall for an operation that changes the model and takes no other argument to check
// first: then 11 (reported) for a file opened for reading too.
inline int32_t beginChangeCall(const lviFile *file, bool argsGiven, lviLib **lib,
                               vmsgContext **ctx) {
  const int32_t status = beginCall(file, argsGiven, lib, ctx);
  return status != 0 ? status : refusedForReading(*ctx, file);
}

// The first section in list order of that name and version ("QELDIST" matches whatever the
// versions), leaving the cursor there, as a walk from the head would. 6 (reported) when there
// is none; the cursor is then on the last section, where such a walk ends. Found through the
// file's index of sections.
inline int32_t findSection(vmsgContext *ctx, lviFile *file, const char *name, const char *version,
                           lviSection **out) {
  vlistNode *node = lviSectionIndexFind(file, name, version);
  file->sections->current = node != nullptr ? node : file->sections->tail;
  *out = node != nullptr ? static_cast<lviSection *>(node->elt) : nullptr;
  return *out != nullptr ? 0 : lviReport(ctx, LVI_ERR_NOT_FOUND);
}

} // namespace kvxrt::datafile

#endif // KVXRT_DATAFILE_INTERNAL_H
