// File, section and key operations of the data-file store, and the safe save that writes a
// model back to its file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "datafile/records.h"
#include "kvxrt/platform/lock.h"

namespace {

constexpr const char *openModes[] = {"r", "r+", "w"};

// Characters that the reader takes as a sign of tampering, in any line.
constexpr const char *tamperChars = "<>#@?";

bool isWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isSystem(const char *name) {
  return std::strcmp(name, LVI_SYSTEM_SECTION) == 0;
}

bool isAnyVersion(const char *name) {
  return std::strcmp(name, LVI_ANY_VERSION_SECTION) == 0;
}

// True when text is longer than max characters, reading at most max + 1 of them.
bool longerThan(const char *text, size_t max) {
  return strnlen(text, max + 1) > max;
}

bool holdsAny(const char *text, const char *set) {
  return std::strpbrk(text, set) != nullptr;
}

bool holdsWhite(const char *text) {
  for (const char *p = text; *p != '\0'; ++p) {
    if (isWhite(*p)) {
      return true;
    }
  }
  return false;
}

// A key name must come back as the same name: the reader ends it at whitespace or "=", takes
// "[" for a header and the tamper characters for a damaged file.
bool badKeyName(const char *name) {
  return *name == '\0' || longerThan(name, LVI_MAX_KEY_NAME) || holdsWhite(name) ||
         holdsAny(name, "=[") || holdsAny(name, tamperChars);
}

// A section name ends at whitespace or "]" in a header; "=" and "[" are refused as well.
bool badSectionName(const char *name) {
  return *name == '\0' || longerThan(name, LVI_MAX_SECTION_NAME) || holdsWhite(name) ||
         holdsAny(name, "=[]") || holdsAny(name, tamperChars);
}

// A version ends at "]", and whitespace inside it is dropped when read.
bool badVersion(const char *version) {
  return holdsWhite(version) || holdsAny(version, "]") || holdsAny(version, tamperChars);
}

// A value must not start a header or look tampered, and must keep at least one character
// once the reader drops the whitespace and "=" that start it.
bool badValue(const char *value) {
  if (longerThan(value, LVI_MAX_VALUE) || holdsAny(value, "\n\r[") ||
      holdsAny(value, tamperChars)) {
    return true;
  }
  for (const char *p = value; *p != '\0'; ++p) {
    if (!isWhite(*p) && *p != '=') {
      return false;
    }
  }
  return true;
}

bool terminatedWithin(const char *text, size_t size) {
  return std::memchr(text, '\0', size) != nullptr;
}

// Copies text (which fits) into a field of the caller's descriptor, zeros after it.
void copyPadded(char *field, size_t size, const char *text) {
  const size_t length = std::strlen(text);
  std::memcpy(field, text, length + 1);
  std::memset(field + length + 1, 0, size - length - 1);
}

void fillInfo(lviSectionInfo *info, const lviSection *section) {
  copyPadded(info->name, sizeof info->name, section->name);
  copyPadded(info->version, sizeof info->version, section->version);
  info->sum = static_cast<int32_t>(section->sum);
  info->sumMismatch = section->sumMismatch;
  info->storedSum = static_cast<int32_t>(section->storedSum);
  info->numKeys = section->numKeys;
}

// Resolves a file handle: 11 for null, 9 for a released library handle (neither reported).
int32_t checkFile(const lviFile *file, lviLib **lib) {
  if (file == nullptr) {
    return LVI_ERR_PARAM;
  }
  *lib = lviSlot(file->lib);
  return *lib == nullptr ? LVI_ERR_BAD_LIB : 0;
}

int32_t refusedForReading(vmsgContext *ctx, const lviFile *file) {
  return file->openMode == LVI_MODE_READ ? lviReport(ctx, LVI_ERR_PARAM) : 0;
}

// Starts an operation on a file handle: resolves it (see checkFile), then reports 11 when a
// required argument is missing. 0 with *lib and *ctx set, or the status to return.
int32_t beginCall(const lviFile *file, bool argsGiven, lviLib **lib, vmsgContext **ctx) {
  const int32_t status = checkFile(file, lib);
  if (status != 0) {
    return status;
  }
  *ctx = (*lib)->msgContext;
  return argsGiven ? 0 : lviReport(*ctx, LVI_ERR_PARAM);
}

// Resolves the handle that *file holds; 11 for a null file argument (not reported).
int32_t checkFileRef(lviFile *const *file, lviLib **lib) {
  return file == nullptr ? LVI_ERR_PARAM : checkFile(*file, lib);
}

// A key name to look up: 16 when it is too long, then 11 for the checksum key, which callers
// never reach (both reported).
int32_t checkLookupKeyName(vmsgContext *ctx, const char *keyName) {
  if (longerThan(keyName, LVI_MAX_KEY_NAME)) {
    return lviReport(ctx, LVI_ERR_BAD_KEY_NAME);
  }
  if (std::strcmp(keyName, LVI_CSUM_KEY) == 0) {
    return lviReport(ctx, LVI_ERR_PARAM);
  }
  return 0;
}

// The first section in list order of that name and version ("QELDIST" matches whatever the
// versions), leaving the cursor there, as a walk from the head would. 6 (reported) when there
// is none; the cursor is then on the last section, where such a walk ends. Found through the
// file's index of sections.
int32_t findSection(vmsgContext *ctx, lviFile *file, const char *name, const char *version,
                    lviSection **out) {
  vlistNode *node = lviSectionIndexFind(file, name, version);
  file->sections->current = node != nullptr ? node : file->sections->tail;
  *out = node != nullptr ? static_cast<lviSection *>(node->elt) : nullptr;
  return *out != nullptr ? 0 : lviReport(ctx, LVI_ERR_NOT_FOUND);
}

// The section of that name and version for an operation: 18 for a name, then 20 for a
// version, longer than either may be; then, for an operation that changes the file (changes),
// 11 for a file opened for reading; then the lookup of findSection. All reported.
int32_t findNamedSection(vmsgContext *ctx, lviFile *file, const char *name, const char *version,
                         bool changes, lviSection **out) {
  if (longerThan(name, LVI_MAX_SECTION_NAME)) {
    return lviReport(ctx, LVI_ERR_BAD_SECTION_NAME);
  }
  if (longerThan(version, LVI_MAX_VERSION)) {
    return lviReport(ctx, LVI_ERR_BAD_VERSION);
  }
  if (changes) {
    const int32_t status = refusedForReading(ctx, file);
    if (status != 0) {
      return status;
    }
  }
  return findSection(ctx, file, name, version, out);
}

// The section a descriptor selects; a descriptor whose strings are not terminated selects none.
int32_t findInfoSection(vmsgContext *ctx, lviFile *file, const lviSectionInfo *info,
                        lviSection **out) {
  if (!terminatedWithin(info->name, sizeof info->name) ||
      !terminatedWithin(info->version, sizeof info->version)) {
    *out = nullptr;
    return lviReport(ctx, LVI_ERR_NOT_FOUND);
  }
  return findSection(ctx, file, info->name, info->version, out);
}

// The section that info selects, found without a second walk after the existence probe of
// lviAddKey: every probe that gets past its argument checks looks the section up, which
// leaves the cursor on the first match, or on the last section, which then does not match.
// Null when the section is absent.
lviSection *probedSection(lviFile *file, const lviSectionInfo *info) {
  if (!terminatedWithin(info->name, sizeof info->name) ||
      !terminatedWithin(info->version, sizeof info->version) ||
      file->sections->current == nullptr) {
    return nullptr;
  }
  auto *section = static_cast<lviSection *>(file->sections->current->elt);
  const bool matches =
      std::strcmp(section->name, info->name) == 0 &&
      (isAnyVersion(info->name) || std::strcmp(section->version, info->version) == 0);
  return matches ? section : nullptr;
}

// The first key of that name in the section's list, leaving the cursor there, as a walk from
// the head would. 6 (reported) when there is none; the cursor is then on the last key.
int32_t findKey(vmsgContext *ctx, lviSection *section, const char *name, lviKey **out) {
  vlistNode *node = lviKeyIndexFind(section, name);
  section->keys->current = node != nullptr ? node : section->keys->tail;
  *out = node != nullptr ? static_cast<lviKey *>(node->elt) : nullptr;
  return *out != nullptr ? 0 : lviReport(ctx, LVI_ERR_NOT_FOUND);
}

// The key of that name in the section a descriptor selects; 6 (reported) when either is absent.
int32_t findInfoKey(vmsgContext *ctx, lviFile *file, const lviSectionInfo *info,
                    const char *keyName, lviSection **section, lviKey **key) {
  const int32_t status = findInfoSection(ctx, file, info, section);
  return status != 0 ? status : findKey(ctx, *section, keyName, key);
}

uint32_t keySum(const lviKey *key, uint64_t seed) {
  uint32_t sum = 0;
  lviKeySum(nullptr, key, seed, &sum);
  return sum;
}

// Replaces the value of a key of the section and brings the section's sum up to date; the
// key cursor ends on the last key, as after a full recomputation.
int32_t replaceValue(vmsgContext *ctx, const lviLib *lib, lviSection *section, lviKey *key,
                     const char *value) {
  const uint32_t before = keySum(key, lib->seed);
  if (lviKeySetValue(key, value) != 0) {
    return lviReport(ctx, LVI_ERR_NO_MEMORY);
  }
  if (section->sumStale != 0) {
    lviSectionSum(ctx, lib->seed, section);
  } else {
    section->sum += keySum(key, lib->seed) - before;
  }
  vlistMoveToTail(ctx, nullptr, section->keys);
  return 0;
}

// Accounts for a key unlinked from the section: its sum is recomputed on the next change.
void keyRemoved(lviSection *section) {
  --section->numKeys;
  section->sumStale = 1;
}

// Unlinks the section under the cursor and releases it with its keys.
void deleteCurrentSection(vmsgContext *ctx, lviFile *file, lviSection *section) {
  lviSectionIndexRemove(file, file->sections->current);
  vlistDelete(ctx, nullptr, file->sections); // the list's routine only clears the slot
  if (!isSystem(section->name)) {
    --file->numSections;
  }
  lviSectionFree(ctx, section);
}

bool copyValueOut(const lviKey *key, char *value, uint32_t size) {
  const size_t length = std::strlen(key->value);
  if (length > static_cast<size_t>(size) - 1) {
    return false;
  }
  std::memcpy(value, key->value, length + 1);
  return true;
}

// Copies the key's name (which always fits a name buffer) and its value out; false when the
// value does not fit valueSize bytes.
bool copyKeyOut(const lviKey *key, char *keyName, char *value, uint32_t valueSize) {
  std::memcpy(keyName, key->name, std::strlen(key->name) + 1);
  return copyValueOut(key, value, valueSize);
}

// ---- Saving to the file ----------------------------------------------------------------

// A temporary file in the directory of the target that is removed unless it was committed.
class TempFile {
public:
  TempFile() = default;
  ~TempFile() {
    if (stream_ != nullptr) {
      std::fclose(stream_);
    }
    if (!committed_ && path_[0] != '\0') {
      unlink(path_);
    }
  }
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;

  // Creates "<dir>/.<name>.XXXXXX" next to target with the given permission bits. False when no
  // file can be made there.
  bool create(const char *target, mode_t mode) {
    const char *slash = std::strrchr(target, '/');
    const size_t dirLength = slash != nullptr ? static_cast<size_t>(slash - target) + 1 : 0;
    const char *base = target + dirLength;
    if (dirLength + std::strlen(base) + 9 >= sizeof path_) {
      return false;
    }
    std::memcpy(path_, target, dirLength);
    path_[dirLength] = '\0';
    std::strcat(path_, ".");
    std::strcat(path_, base);
    std::strcat(path_, ".XXXXXX");
    const int fd = mkstemp(path_);
    if (fd < 0) {
      path_[0] = '\0';
      return false;
    }
    fchmod(fd, mode & 07777);
    stream_ = fdopen(fd, "w");
    if (stream_ == nullptr) {
      close(fd);
      return false;
    }
    return true;
  }

  FILE *stream() const { return stream_; }

  // Flushes everything to the disk; false on any write error.
  bool flushToDisk() {
    return std::fflush(stream_) == 0 && std::ferror(stream_) == 0 && fsync(fileno(stream_)) == 0;
  }

  // Renames the file over target and hands its stream to the caller.
  bool commit(const char *target, FILE **stream) {
    if (std::rename(path_, target) != 0) {
      return false;
    }
    committed_ = true;
    *stream = stream_;
    stream_ = nullptr;
    return true;
  }

private:
  char path_[PATH_MAX + 16] = {};
  FILE *stream_ = nullptr;
  bool committed_ = false;
};

// Makes a finished rename durable; failures only weaken durability, not the result.
void syncDirectoryOf(const char *target) {
  char dir[PATH_MAX];
  const char *slash = std::strrchr(target, '/');
  if (slash == nullptr) {
    std::strcpy(dir, ".");
  } else {
    const auto length = static_cast<size_t>(slash - target);
    std::memcpy(dir, target, length == 0 ? 1 : length);
    dir[length == 0 ? 1 : length] = '\0';
  }
  const int fd = open(dir, O_RDONLY);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// True when the file may be opened for writing; it is not changed.
bool writable(const char *path) {
  const int fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  close(fd);
  return true;
}

// The spare path: truncate the file and write it where it stands.
int32_t saveInPlace(vmsgContext *ctx, lviFile *file, uint32_t saveFlags, bool keepOpen) {
  // Refused before the file is cut.
  if (const int32_t status = lviCheckWritable(ctx, file, saveFlags); status != 0) {
    return status;
  }
  if (file->stream != nullptr) {
    std::fclose(file->stream);
  }
  file->stream = std::fopen(file->fileName, "wb");
  if (file->stream == nullptr) {
    return lviReport(ctx, LVI_ERR_NOT_AUTHORIZED);
  }
  const int32_t status = lviWrite(ctx, file, saveFlags);
  if (status != 0) {
    return lviReport(ctx, status);
  }
  if (std::fflush(file->stream) != 0 || std::ferror(file->stream) != 0) {
    return lviReport(ctx, LVI_ERR_WRITE);
  }
  if (!keepOpen) {
    const int closed = std::fclose(file->stream);
    file->stream = nullptr;
    if (closed != 0) {
      return lviReport(ctx, LVI_ERR_WRITE);
    }
  }
  return 0;
}

// Writes the model to a new file beside the original, flushes it to disk and renames it over
// the original, which keeps its permission bits. Until the rename the original is untouched,
// so a failure or a crash leaves it whole. Where no file can be made in that directory (or
// the original is not a regular file) the file is rewritten in place instead.
// On success the handle's stream is the new file (keepOpen) or closed.
int32_t saveToFile(vmsgContext *ctx, lviFile *file, uint32_t saveFlags, bool keepOpen) {
  // A link is replaced by writing beside the file it designates, so the link stays a link.
  char target[PATH_MAX];
  struct stat info {};
  if (lstat(file->fileName, &info) == 0 && S_ISLNK(info.st_mode)) {
    if (realpath(file->fileName, target) == nullptr) {
      return saveInPlace(ctx, file, saveFlags, keepOpen);
    }
  } else {
    std::strcpy(target, file->fileName);
  }
  if (stat(target, &info) != 0 || !S_ISREG(info.st_mode)) {
    return saveInPlace(ctx, file, saveFlags, keepOpen);
  }
  // Replacing the file needs only a writable directory; a file the caller may not write
  // stays refused, as it is when it is rewritten in place.
  if (!writable(target)) {
    return lviReport(ctx, LVI_ERR_NOT_AUTHORIZED);
  }
  TempFile temp;
  if (!temp.create(target, info.st_mode)) {
    return saveInPlace(ctx, file, saveFlags, keepOpen);
  }
  if (info.st_uid != geteuid() || info.st_gid != getegid()) {
    // Keeps the owner where the process may; otherwise the new file is the caller's.
    const int owned = fchown(fileno(temp.stream()), info.st_uid, info.st_gid);
    static_cast<void>(owned);
  }

  FILE *original = file->stream;
  file->stream = temp.stream();
  const int32_t status = lviWrite(ctx, file, saveFlags);
  file->stream = original;
  if (status != 0) {
    return lviReport(ctx, status);
  }
  FILE *written = nullptr;
  if (!temp.flushToDisk() || !temp.commit(target, &written)) {
    return lviReport(ctx, LVI_ERR_WRITE);
  }
  syncDirectoryOf(target);
  if (original != nullptr) {
    std::fclose(original);
  }
  file->stream = nullptr;
  if (keepOpen) {
    file->stream = written;
  } else {
    std::fclose(written);
  }
  return 0;
}

// Enumerates the keys of the section a descriptor selects: the first key (11 when the
// section has none), or the one after the cursor (15 past the last). Name and value are
// copied out and the descriptor refreshed.
int32_t getKeyInTurn(lviFile *file, lviSectionInfo *info, char *keyName, char *value,
                     uint32_t valueSize, bool first) {
  lviLib *lib = nullptr;
  vmsgContext *ctx = nullptr;
  const int32_t status =
      beginCall(file, info != nullptr && valueSize != 0 && keyName != nullptr && value != nullptr,
                &lib, &ctx);
  if (status != 0) {
    return status;
  }
  lviSection *section = nullptr;
  if (findInfoSection(ctx, file, info, &section) != 0) {
    return LVI_ERR_NOT_FOUND;
  }
  void *elt = nullptr;
  if (first) {
    vlistMoveToHead(ctx, nullptr, section->keys);
    if (vlistGetElt(ctx, nullptr, section->keys, &elt) != 0) {
      return lviReport(ctx, LVI_ERR_PARAM);
    }
  } else if (vlistMoveToNext(ctx, nullptr, section->keys) != 0 ||
             vlistGetElt(ctx, nullptr, section->keys, &elt) != 0) {
    return lviReport(ctx, LVI_ERR_END);
  }
  if (!copyKeyOut(static_cast<const lviKey *>(elt), keyName, value, valueSize)) {
    return lviReport(ctx, LVI_ERR_PARAM);
  }
  fillInfo(info, section);
  return 0;
}

} // namespace

extern "C" {

// ---- Files -----------------------------------------------------------------------------

int32_t lviOpenFile(int32_t lib, const char *fileName, uint32_t openMode, lviFile **file,
                    uint32_t openFlags, void *userData) {
  if (file == nullptr) {
    return LVI_ERR_PARAM;
  }
  *file = nullptr;
  lviLib *slot = lviSlot(lib);
  if (slot == nullptr) {
    return LVI_ERR_BAD_LIB;
  }
  vmsgContext *ctx = slot->msgContext;
  if (fileName == nullptr || openMode > LVI_MODE_CREATE ||
      longerThan(fileName, LVI_MAX_FILE_NAME)) {
    return lviReport(ctx, LVI_ERR_PARAM);
  }
  lviFile *opened = nullptr;
  int32_t status = lviFileNew(ctx, lib, fileName, openMode, openFlags, userData, &opened);
  if (status != 0) {
    return status;
  }
  if (slot->ioMode != LVI_IO_CALLER) {
    opened->stream = std::fopen(fileName, openModes[openMode]);
    if (opened->stream == nullptr) {
      lviFreeModel(ctx, opened);
      return lviReport(ctx, LVI_ERR_NO_FILE);
    }
  }
  status = lviLoad(ctx, opened);
  if (status != 0) {
    if (opened->stream != nullptr) {
      std::fclose(opened->stream);
    }
    lviFreeModel(ctx, opened);
    return lviReport(ctx, status);
  }
  *file = opened;
  return 0;
}

int32_t lviCloseFile(lviFile **file, uint32_t saveFlags, void *userData) {
  lviLib *lib = nullptr;
  int32_t status = checkFileRef(file, &lib);
  if (status != 0) {
    return status;
  }
  lviFile *f = *file;
  vmsgContext *ctx = lib->msgContext;
  if (lib->ioMode == LVI_IO_FILE) {
    if (f->openMode != LVI_MODE_READ) {
      f->userData = userData;
      if ((status = saveToFile(ctx, f, saveFlags, false)) != 0) {
        return status;
      }
    }
  } else {
    f->userData = userData;
    if ((status = lviWrite(ctx, f, saveFlags)) != 0) {
      return lviReport(ctx, status);
    }
  }
  if (f->stream != nullptr) {
    std::fclose(f->stream);
  }
  lviFreeModel(ctx, f);
  *file = nullptr;
  return 0;
}

int32_t lviCloseFileNoSave(lviFile **file) {
  lviLib *lib = nullptr;
  const int32_t status = checkFileRef(file, &lib);
  if (status != 0) {
    return status;
  }
  if ((*file)->stream != nullptr) {
    std::fclose((*file)->stream);
  }
  lviFreeModel(lib->msgContext, *file);
  *file = nullptr;
  return 0;
}

int32_t lviSaveFile(lviFile **file, uint32_t saveFlags, void *userData) {
  lviLib *lib = nullptr;
  int32_t status = checkFileRef(file, &lib);
  if (status != 0) {
    return status;
  }
  lviFile *f = *file;
  vmsgContext *ctx = lib->msgContext;
  if (lib->ioMode == LVI_IO_FILE) {
    if ((status = refusedForReading(ctx, f)) != 0) {
      return status;
    }
    f->userData = userData;
    return saveToFile(ctx, f, saveFlags, true);
  }
  f->userData = userData;
  if ((status = lviWrite(ctx, f, saveFlags)) != 0) {
    return lviReport(ctx, status);
  }
  return 0;
}

// ---- Sections --------------------------------------------------------------------------

int32_t lviGetSection(lviFile *file, const char *name, const char *version, lviSectionInfo *info) {
  lviLib *lib = nullptr;
  vmsgContext *ctx = nullptr;
  int32_t status =
      beginCall(file, name != nullptr && version != nullptr && info != nullptr, &lib, &ctx);
  if (status != 0) {
    return status;
  }
  lviSection *section = nullptr;
  if ((status = findNamedSection(ctx, file, name, version, false, &section)) != 0) {
    return status;
  }
  fillInfo(info, section);
  return 0;
}

int32_t lviGetFirstSection(lviFile *file, lviSectionInfo *info) {
  lviLib *lib = nullptr;
  vmsgContext *ctx = nullptr;
  const int32_t status = beginCall(file, info != nullptr, &lib, &ctx);
  if (status != 0) {
    return status;
  }
  if (vlistIsEmpty(ctx, nullptr, file->sections) != 0) {
    return lviReport(ctx, LVI_ERR_PARAM);
  }
  vlistMoveToHead(ctx, nullptr, file->sections);
  void *elt = nullptr;
  while (vlistGetElt(ctx, nullptr, file->sections, &elt) == 0) {
    const auto *section = static_cast<const lviSection *>(elt);
    if (!isSystem(section->name)) {
      fillInfo(info, section);
      return 0;
    }
    if (vlistMoveToNext(ctx, nullptr, file->sections) != 0) {
      break;
    }
  }
  return lviReport(ctx, LVI_ERR_END);
}

int32_t lviGetNextSection(lviFile *file, lviSectionInfo *info) {
  lviLib *lib = nullptr;
  vmsgContext *ctx = nullptr;
  const int32_t status = beginCall(file, info != nullptr, &lib, &ctx);
  if (status != 0) {
    return status;
  }
  void *elt = nullptr;
  if (vlistMoveToNext(ctx, nullptr, file->sections) != 0 ||
      vlistGetElt(ctx, nullptr, file->sections, &elt) != 0) {
    return lviReport(ctx, LVI_ERR_END);
  }
  fillInfo(info, static_cast<const lviSection *>(elt));
  return 0;
}

int32_t lviAddSection(lviFile *file, const char *name, const char *version, lviSectionInfo *info) {
  lviLib *lib = nullptr;
  vmsgContext *ctx = nullptr;
  int32_t status =
      beginCall(file, name != nullptr && version != nullptr && info != nullptr, &lib, &ctx);
  if (status != 0) {
    return status;
  }
  if (badSectionName(name)) {
    return lviReport(ctx, LVI_ERR_BAD_SECTION_NAME);
  }
  // The version of a "QELDIST" section is not kept, so only its length matters.
  const bool anyVersion = isAnyVersion(name);
  if (longerThan(version, LVI_MAX_VERSION) || (!anyVersion && badVersion(version))) {
    return lviReport(ctx, LVI_ERR_BAD_VERSION);
  }
  lviSection *section = nullptr;
  if (findSection(ctx, file, name, version, &section) == 0) {
    fillInfo(info, section);
    return lviReport(ctx, LVI_ERR_SECTION_EXISTS);
  }
  if (!lviSectionIndexReserve(file)) {
    return lviReport(ctx, LVI_ERR_NO_MEMORY);
  }
  if ((status = lviSectionNew(ctx, name, anyVersion ? "" : version, &section)) != 0) {
    return status;
  }
  if (vlistAppend(ctx, nullptr, file->sections, section) != 0) {
    lviSectionFree(ctx, section);
    return lviReport(ctx, LVI_ERR_PARAM);
  }
  lviSectionIndexAdd(file, file->sections->tail);
  if (!isSystem(name)) {
    ++file->numSections;
  }
  fillInfo(info, section);
  return 0;
}

int32_t lviDeleteSection(lviFile *file, const char *name, const char *version) {
  lviLib *lib = nullptr;
  vmsgContext *ctx = nullptr;
  int32_t status = beginCall(file, name != nullptr && version != nullptr, &lib, &ctx);
  if (status != 0) {
    return status;
  }
  lviSection *section = nullptr;
  if ((status = findNamedSection(ctx, file, name, version, true, &section)) != 0) {
    return status;
  }
  deleteCurrentSection(ctx, file, section);
  return 0;
}

int32_t lviDeleteCurrentSection(lviFile *file, lviSectionInfo *info) {
  lviLib *lib = nullptr;
  vmsgContext *ctx = nullptr;
  int32_t status = beginCall(file, info != nullptr, &lib, &ctx);
  if (status != 0) {
    return status;
  }
  if ((status = refusedForReading(ctx, file)) != 0) {
    return status;
  }
  void *elt = nullptr;
  if (vlistGetElt(ctx, nullptr, file->sections, &elt) != 0) {
    return lviReport(ctx, LVI_ERR_PARAM);
  }
  deleteCurrentSection(ctx, file, static_cast<lviSection *>(elt));
  return 0;
}

int32_t lviGetSectionSum(lviFile *file, const char *name, const char *version, int64_t *sum) {
  lviLib *lib = nullptr;
  vmsgContext *ctx = nullptr;
  int32_t status =
      beginCall(file, name != nullptr && version != nullptr && sum != nullptr, &lib, &ctx);
  if (status != 0) {
    return status;
  }
  lviSection *section = nullptr;
  if ((status = findNamedSection(ctx, file, name, version, false, &section)) != 0) {
    return status;
  }
  lviSectionSum(ctx, lib->seed, section);
  *sum = static_cast<int32_t>(section->sum);
  return 0;
}

// ---- Keys ------------------------------------------------------------------------------

int32_t lviGetKeyValue(lviFile *file, lviSectionInfo *info, const char *keyName, uint32_t valueSize,
                       char *value) {
  lviLib *lib = nullptr;
  vmsgContext *ctx = nullptr;
  int32_t status =
      beginCall(file, info != nullptr && keyName != nullptr && valueSize != 0 && value != nullptr,
                &lib, &ctx);
  if (status != 0) {
    return status;
  }
  if ((status = checkLookupKeyName(ctx, keyName)) != 0) {
    return status;
  }
  lviSection *section = nullptr;
  lviKey *key = nullptr;
  if (findInfoKey(ctx, file, info, keyName, &section, &key) != 0) {
    return LVI_ERR_NOT_FOUND;
  }
  if (!copyValueOut(key, value, valueSize)) {
    return lviReport(ctx, LVI_ERR_PARAM);
  }
  fillInfo(info, section);
  return 0;
}

int32_t lviGetFirstKey(lviFile *file, lviSectionInfo *info, char *keyName, char *value,
                       uint32_t valueSize) {
  return getKeyInTurn(file, info, keyName, value, valueSize, true);
}

int32_t lviGetNextKey(lviFile *file, lviSectionInfo *info, char *keyName, char *value,
                      uint32_t valueSize) {
  return getKeyInTurn(file, info, keyName, value, valueSize, false);
}

int32_t lviAddKey(lviFile *file, lviSectionInfo *info, const char *keyName, const char *value) {
  lviLib *lib = nullptr;
  vmsgContext *ctx = nullptr;
  int32_t status =
      beginCall(file, info != nullptr && keyName != nullptr && value != nullptr, &lib, &ctx);
  if (status != 0) {
    return status;
  }
  if (badKeyName(keyName)) {
    return lviReport(ctx, LVI_ERR_BAD_KEY_NAME);
  }
  if (badValue(value)) {
    return lviReport(ctx, LVI_ERR_BAD_VALUE);
  }
  // The existence probe reads the value as a client would.
  auto *probe = static_cast<char *>(ptmMalloc(LVI_MAX_VALUE + 1));
  if (probe == nullptr) {
    return lviReport(ctx, LVI_ERR_NO_MEMORY);
  }
  const int32_t found = lviGetKeyValue(file, info, keyName, LVI_MAX_VALUE + 1, probe);
  std::free(probe);
  if (found == 0) {
    return lviReport(ctx, LVI_ERR_KEY_EXISTS);
  }
  if (std::strcmp(keyName, LVI_CSUM_KEY) == 0) {
    return lviReport(ctx, LVI_ERR_PARAM);
  }
  if ((status = refusedForReading(ctx, file)) != 0) {
    return status;
  }
  lviSection *section = probedSection(file, info);
  if (section == nullptr) {
    return lviReport(ctx, LVI_ERR_NOT_FOUND);
  }
  if (!lviKeyIndexReserve(section, section->keys->numElt + 1)) {
    return lviReport(ctx, LVI_ERR_NO_MEMORY);
  }
  lviKey *key = lviKeyNew(keyName, std::strlen(keyName), value, std::strlen(value));
  if (key == nullptr) {
    return lviReport(ctx, LVI_ERR_NO_MEMORY);
  }
  if (vlistAppend(ctx, nullptr, section->keys, key) != 0) {
    lviKeyFree(key);
    return lviReport(ctx, LVI_ERR_PARAM);
  }
  lviKeyIndexAdd(section, section->keys->tail);
  ++section->numKeys;
  if (section->sumStale != 0) {
    lviSectionSum(ctx, lib->seed, section);
  } else {
    section->sum += keySum(key, lib->seed);
  }
  fillInfo(info, section);
  return 0;
}

int32_t lviSetKeyValue(lviFile *file, lviSectionInfo *info, const char *keyName,
                       const char *value) {
  lviLib *lib = nullptr;
  vmsgContext *ctx = nullptr;
  int32_t status =
      beginCall(file, info != nullptr && keyName != nullptr && value != nullptr, &lib, &ctx);
  if (status != 0) {
    return status;
  }
  if (std::strcmp(keyName, LVI_CSUM_KEY) == 0) {
    return lviReport(ctx, LVI_ERR_PARAM);
  }
  if (longerThan(keyName, LVI_MAX_KEY_NAME)) {
    return lviReport(ctx, LVI_ERR_BAD_KEY_NAME);
  }
  if (badValue(value)) {
    return lviReport(ctx, LVI_ERR_BAD_VALUE);
  }
  if ((status = refusedForReading(ctx, file)) != 0) {
    return status;
  }
  lviSection *section = nullptr;
  lviKey *key = nullptr;
  if (findInfoKey(ctx, file, info, keyName, &section, &key) != 0) {
    return LVI_ERR_NOT_FOUND;
  }
  if ((status = replaceValue(ctx, lib, section, key, value)) != 0) {
    return status;
  }
  fillInfo(info, section);
  return 0;
}

int32_t lviSetCurrentKeyValue(lviFile *file, lviSectionInfo *info, const char *value) {
  lviLib *lib = nullptr;
  vmsgContext *ctx = nullptr;
  int32_t status = beginCall(file, info != nullptr && value != nullptr, &lib, &ctx);
  if (status != 0) {
    return status;
  }
  if (badValue(value)) {
    return lviReport(ctx, LVI_ERR_BAD_VALUE);
  }
  if ((status = refusedForReading(ctx, file)) != 0) {
    return status;
  }
  lviSection *section = nullptr;
  if (findInfoSection(ctx, file, info, &section) != 0) {
    return LVI_ERR_NOT_FOUND;
  }
  void *elt = nullptr;
  if (vlistGetElt(ctx, nullptr, section->keys, &elt) != 0) {
    return lviReport(ctx, LVI_ERR_PARAM);
  }
  if ((status = replaceValue(ctx, lib, section, static_cast<lviKey *>(elt), value)) != 0) {
    return status;
  }
  fillInfo(info, section);
  return 0;
}

int32_t lviDeleteKey(lviFile *file, lviSectionInfo *info, const char *keyName) {
  lviLib *lib = nullptr;
  vmsgContext *ctx = nullptr;
  int32_t status = beginCall(file, info != nullptr && keyName != nullptr, &lib, &ctx);
  if (status != 0) {
    return status;
  }
  if ((status = checkLookupKeyName(ctx, keyName)) != 0) {
    return status;
  }
  if ((status = refusedForReading(ctx, file)) != 0) {
    return status;
  }
  lviSection *section = nullptr;
  lviKey *key = nullptr;
  if (findInfoKey(ctx, file, info, keyName, &section, &key) != 0) {
    return LVI_ERR_NOT_FOUND;
  }
  lviKeyIndexRemove(section, section->keys->current);
  vlistDelete(ctx, nullptr, section->keys);
  keyRemoved(section);
  return 0;
}

int32_t lviDeleteCurrentKey(lviFile *file, lviSectionInfo *info) {
  lviLib *lib = nullptr;
  vmsgContext *ctx = nullptr;
  int32_t status = beginCall(file, info != nullptr, &lib, &ctx);
  if (status != 0) {
    return status;
  }
  if ((status = refusedForReading(ctx, file)) != 0) {
    return status;
  }
  lviSection *section = nullptr;
  if (findInfoSection(ctx, file, info, &section) != 0) {
    return LVI_ERR_NOT_FOUND;
  }
  if (section->keys->current == nullptr) {
    return lviReport(ctx, LVI_ERR_PARAM); // no key to delete
  }
  lviKeyIndexRemove(section, section->keys->current);
  vlistDelete(ctx, nullptr, section->keys);
  keyRemoved(section);
  return 0;
}

} // extern "C"
