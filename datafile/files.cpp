// File, section and key operations of the data-file store, and the safe save that writes a
// model back to its file.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__) || defined(__APPLE__)
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "datafile/records.h"
#include "kvxrt/platform/lock.h"
#include "platform/safe_open.h"

namespace {

constexpr const char *openModes[] = {"r", "r+", "w"};

// Tries at the file's lock for LVI_OPEN_LOCK, 1 millisecond apart.
constexpr int32_t lviLockAttempts = LVI_LOCK_WAIT_MS;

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

// Whether the reader would change a value in a way that its integrity sum counts. The reader
// drops the whitespace and "=" that start a value and the whitespace that ends it, and shrinks
// every inner run of whitespace to its first character. The sum skips blanks, so blanks that
// go are harmless; any other character that goes (a tab, an "=") leaves a sum that the keys
// read back no longer give.
bool sumChangesWhenRead(const char *value) {
  const char *p = value;
  for (; isWhite(*p) || *p == '='; ++p) {
    if (*p != ' ') {
      return true;
    }
  }
  const char *last = p + std::strlen(p);
  while (last > p && isWhite(last[-1])) {
    if (*--last != ' ') {
      return true;
    }
  }
  for (const char *q = p; q < last; ++q) {
    if (!isWhite(*q)) {
      continue;
    }
    for (; q + 1 < last && isWhite(q[1]); ++q) {
      if (q[1] != ' ') {
        return true;
      }
    }
  }
  return false;
}

// A value must not start a header or look tampered, and must keep at least one character
// once the reader drops the whitespace and "=" that start it.
bool badValue(const char *value) {
  if (longerThan(value, LVI_MAX_VALUE) || holdsAny(value, "\n\r[") ||
      holdsAny(value, tamperChars) || sumChangesWhenRead(value)) {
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

// Temporary files of a save are named ".<name>.<process id>.XXXXXX" beside the file they
// replace, so that a later save can tell the leftovers of a process that died during a save
// from the file of a save still running.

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

  // Creates the file next to target. False when no file can be made there.
  bool create(const char *target) {
    const char *slash = std::strrchr(target, '/');
    const size_t dirLength = slash != nullptr ? static_cast<size_t>(slash - target) + 1 : 0;
    const char *base = target + dirLength;
    char pid[24];
    std::snprintf(pid, sizeof pid, ".%ld.XXXXXX", static_cast<long>(getpid()));
    if (dirLength + 1 + std::strlen(base) + std::strlen(pid) >= sizeof path_) {
      return false;
    }
    std::memcpy(path_, target, dirLength);
    path_[dirLength] = '\0';
    std::strcat(path_, ".");
    std::strcat(path_, base);
    std::strcat(path_, pid);
    const int fd = mkstemp(path_);
    if (fd < 0) {
      path_[0] = '\0';
      return false;
    }
    stream_ = fdopen(fd, "w");
    if (stream_ == nullptr) {
      close(fd);
      return false;
    }
    return true;
  }

  FILE *stream() const { return stream_; }

  // Gives the new file the owner, group and permission bits of the file it replaces. False
  // when it cannot take all of them (the caller may not give a file away, for one).
  bool takeIdentityOf(const struct stat &original) {
    const int fd = fileno(stream_);
    if (original.st_uid != geteuid() || original.st_gid != getegid()) {
      const int owned = fchown(fd, original.st_uid, original.st_gid);
      static_cast<void>(owned);
    }
    // After the owner: a change of owner clears the set-id bits.
    const int moded = fchmod(fd, original.st_mode & 07777);
    static_cast<void>(moded);
    struct stat now {};
    return fstat(fd, &now) == 0 && now.st_uid == original.st_uid && now.st_gid == original.st_gid &&
           (now.st_mode & 07777) == (original.st_mode & 07777);
  }

  // Flushes everything to the disk; false on any write error.
  bool flushToDisk() {
    return std::fflush(stream_) == 0 && std::ferror(stream_) == 0 && fsync(fileno(stream_)) == 0;
  }

  // Renames the file over target and hands its stream to the caller; false with errno when
  // the rename failed.
  bool commit(const char *target, FILE **stream) {
    if (std::rename(path_, target) != 0) {
      return false;
    }
    committed_ = true;
    *stream = stream_;
    stream_ = nullptr;
    return true;
  }

  // Reads the whole file back into out; false when it cannot.
  bool readBack(lviOutBuffer *out) const {
    struct stat st {};
    const int fd = fileno(stream_);
    if (fstat(fd, &st) != 0 || st.st_size < 0 || st.st_size >= static_cast<off_t>(UINT32_MAX)) {
      return false;
    }
    const auto size = static_cast<size_t>(st.st_size);
    out->data = static_cast<char *>(ptmMalloc(static_cast<uint32_t>(size + 1)));
    if (out->data == nullptr) {
      return false;
    }
    out->capacity = size + 1;
    for (out->size = 0; out->size < size;) {
      const ssize_t got =
          pread(fd, out->data + out->size, size - out->size, static_cast<off_t>(out->size));
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        return false;
      }
      out->size += static_cast<size_t>(got);
    }
    return true;
  }

private:
  char path_[PATH_MAX + 32] = {};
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

// Whether name is a temporary file of an earlier save of base: "." base "." pid ".XXXXXX".
// Stores the process id.
bool leftoverOf(const char *name, const char *base, size_t baseLength, long *pid) {
  if (name[0] != '.' || std::strncmp(name + 1, base, baseLength) != 0 ||
      name[1 + baseLength] != '.') {
    return false;
  }
  const char *p = name + 2 + baseLength;
  long value = 0;
  size_t digits = 0;
  for (; *p >= '0' && *p <= '9' && digits < 10; ++p, ++digits) {
    value = value * 10 + (*p - '0');
  }
  if (digits == 0 || *p != '.' || std::strlen(p + 1) != 6) {
    return false;
  }
  *pid = value;
  return value > 0 && value <= INT_MAX;
}

// Removes the temporary files that earlier saves of target left behind when their process
// ended during the save (killed, or stopped by a size limit). A file whose process still runs
// is never touched, nor one that belongs neither to this user nor to the target's owner.
void removeLeftovers(const char *target, uid_t owner) {
  char dir[PATH_MAX];
  const char *slash = std::strrchr(target, '/');
  const char *base = slash != nullptr ? slash + 1 : target;
  if (slash == nullptr) {
    std::strcpy(dir, ".");
  } else {
    const auto length = static_cast<size_t>(slash - target);
    std::memcpy(dir, target, length == 0 ? 1 : length);
    dir[length == 0 ? 1 : length] = '\0';
  }
  DIR *entries = opendir(dir);
  if (entries == nullptr) {
    return;
  }
  const size_t baseLength = std::strlen(base);
  const long self = static_cast<long>(getpid());
  while (const struct dirent *entry = readdir(entries)) {
    long pid = 0;
    if (!leftoverOf(entry->d_name, base, baseLength, &pid) || pid == self ||
        kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
      continue;
    }
    struct stat st {};
    if (fstatat(dirfd(entries), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && (st.st_uid == geteuid() || st.st_uid == owner)) {
      unlinkat(dirfd(entries), entry->d_name, 0);
    }
  }
  closedir(entries);
}

// Whether the file holds extended attributes (access control lists among them) that a new
// file would not have. The security labels that every new file receives anyway do not count.
bool hasExtendedAttributes(int fd) {
#if defined(__linux__) || defined(__APPLE__)
  char names[4096];
#if defined(__APPLE__)
  const ssize_t length = flistxattr(fd, names, sizeof names, 0);
#else
  const ssize_t length = flistxattr(fd, names, sizeof names);
#endif
  if (length < 0) {
    return errno == ERANGE; // too many to list
  }
  for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    if (std::strncmp(names + at, "security.", 9) != 0) {
      return true;
    }
  }
  return false;
#else
  static_cast<void>(fd);
  return false;
#endif
}

// Where a save goes. fd is the file that the name leads to, opened for writing (-1 when the
// name leads nowhere); renameTo is the path a new file is renamed over (empty when the name's
// link cannot be resolved).
struct SaveTarget {
  int fd = -1;
  struct stat info {};
  char renameTo[PATH_MAX] = {};

  SaveTarget() = default;
  ~SaveTarget() {
    if (fd >= 0) {
      close(fd);
    }
  }
  SaveTarget(const SaveTarget &) = delete;
  SaveTarget &operator=(const SaveTarget &) = delete;
};

bool sameFile(const struct stat &st, const lviFile *file) {
  return file->haveIdentity == 0 || (static_cast<uint64_t>(st.st_dev) == file->device &&
                                     static_cast<uint64_t>(st.st_ino) == file->inode);
}

// Finds where the save goes, making sure that it goes only to the file the open read: the
// name must still lead to that file, through links that the rule for shared sticky
// directories lets this process follow, and the caller must be allowed to write it. A name
// that leads nowhere any more gets a new file. 0, or 3 (reported).
int32_t findTarget(vmsgContext *ctx, const lviFile *file, SaveTarget *target) {
  struct stat named {};
  if (!ptmPathLinksAllowed(file->fileName)) {
    return lviReport(ctx, LVI_ERR_NOT_AUTHORIZED);
  }
  if (lstat(file->fileName, &named) != 0) {
    if (errno != ENOENT) {
      return lviReport(ctx, LVI_ERR_NOT_AUTHORIZED);
    }
    std::strcpy(target->renameTo, file->fileName);
    return 0;
  }
  target->fd = ptmOpenNoHostileLink(file->fileName, O_WRONLY, 0);
  if (target->fd < 0 || fstat(target->fd, &target->info) != 0 || !sameFile(target->info, file)) {
    return lviReport(ctx, LVI_ERR_NOT_AUTHORIZED);
  }
  // A link stays a link: the new file is renamed over the file it leads to.
  if (!S_ISLNK(named.st_mode)) {
    std::strcpy(target->renameTo, file->fileName);
  } else if (realpath(file->fileName, target->renameTo) == nullptr) {
    target->renameTo[0] = '\0';
  }
  return 0;
}

// Whether renameTo still names the file found by findTarget (or still nothing), right before
// a new file is renamed over it.
bool targetUnchanged(const SaveTarget &target) {
  struct stat now {};
  if (lstat(target.renameTo, &now) != 0) {
    return errno == ENOENT && target.fd < 0;
  }
  return target.fd >= 0 && S_ISREG(now.st_mode) && now.st_dev == target.info.st_dev &&
         now.st_ino == target.info.st_ino;
}

// Whether a new file renamed over the target can stand for it: a second name of the file
// would keep the old content, and extended attributes would be lost.
bool replaceableByRename(const SaveTarget &target) {
  return target.renameTo[0] != '\0' &&
         (target.fd < 0 || (target.info.st_nlink == 1 && !hasExtendedAttributes(target.fd)));
}

// Rename failures after which the file can still be rewritten where it stands: a file
// mounted over another, a name on another file system, a sticky directory.
bool renameRefusedForTheFile(int error) {
  return error == EBUSY || error == EXDEV || error == EPERM || error == EACCES || error == EROFS;
}

bool writeAll(int fd, const char *data, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t written = pwrite(fd, data, size, offset);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
    offset += written;
  }
  return true;
}

// Reserves the space of a file growing from oldSize to size bytes without changing a byte of
// its content: posix_fallocate where the platform has it, otherwise the part of the new
// content beyond the old end is written first.
bool reserveSpace(int fd, off_t oldSize, const char *data, size_t size) {
#if defined(__linux__) || defined(__FreeBSD__)
  const int reserved = posix_fallocate(fd, 0, static_cast<off_t>(size));
  if (reserved == 0) {
    return true;
  }
  if (reserved != EINVAL && reserved != EOPNOTSUPP && reserved != ENOSYS) {
    errno = reserved;
    return false;
  }
#endif
  return writeAll(fd, data + oldSize, size - static_cast<size_t>(oldSize), oldSize);
}

// Rewrites the file behind fd with the new content: its space is reserved first, so that a
// full file system or a size limit fails before any byte of the old content changed (the file
// is then cut back to its old length); then the content is written over the old one from the
// start, the file cut to its new length and flushed to disk. False on any failure.
bool rewriteInPlace(int fd, const lviOutBuffer &content) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    return false;
  }
  const off_t oldSize = st.st_size;
  const auto size = static_cast<off_t>(content.size);
  if (size > oldSize && !reserveSpace(fd, oldSize, content.data, content.size)) {
    if (fstat(fd, &st) == 0 && st.st_size != oldSize) {
      const int cut = ftruncate(fd, oldSize);
      static_cast<void>(cut);
    }
    return false;
  }
  return writeAll(fd, content.data, content.size, 0) &&
         (size >= oldSize || ftruncate(fd, size) == 0) && fsync(fd) == 0;
}

struct OutBufferHold {
  lviOutBuffer buffer{};
  ~OutBufferHold() { std::free(buffer.data); }
};

// Records the file a save wrote as the one the next save must find under the name.
void rememberIdentity(lviFile *file, int fd) {
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) == 0) {
    file->haveIdentity = 1;
    file->device = static_cast<uint64_t>(st.st_dev);
    file->inode = static_cast<uint64_t>(st.st_ino);
  }
}

// Writes the model to a new file beside the original, flushes it to disk and renames it over
// the original, so that a failure or a crash leaves the original whole. Where the new file
// could not stand for the original (another owner, group or permission bits, a second name,
// extended attributes), where no file can be made beside it, or where the rename is refused
// for that file, the file is rewritten in place instead (see rewriteInPlace). Either way the
// save writes only to the file the open read (see findTarget).
// On success the handle's stream is the file written (keepOpen) or closed.
int32_t saveToFile(vmsgContext *ctx, lviFile *file, uint32_t saveFlags, bool keepOpen) {
  // Refused before anything is touched.
  if (const int32_t status = lviCheckWritable(ctx, file, saveFlags); status != 0) {
    return status;
  }
  SaveTarget target;
  if (const int32_t status = findTarget(ctx, file, &target); status != 0) {
    return status;
  }
  if (target.renameTo[0] != '\0') {
    removeLeftovers(target.renameTo, target.fd >= 0 ? target.info.st_uid : geteuid());
  }
  OutBufferHold content;
  bool haveContent = false;
  if (replaceableByRename(target)) {
    TempFile temp;
    if (temp.create(target.renameTo) && (target.fd < 0 || temp.takeIdentityOf(target.info))) {
      FILE *original = file->stream;
      file->stream = temp.stream();
      const int32_t status = lviWrite(ctx, file, saveFlags);
      file->stream = original;
      if (status != 0) {
        return lviReport(ctx, status);
      }
      if (!temp.flushToDisk()) {
        return lviReport(ctx, LVI_ERR_WRITE);
      }
      if (!targetUnchanged(target)) {
        return lviReport(ctx, LVI_ERR_NOT_AUTHORIZED);
      }
      FILE *written = nullptr;
      if (temp.commit(target.renameTo, &written)) {
        syncDirectoryOf(target.renameTo);
        rememberIdentity(file, fileno(written));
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
      if (target.fd < 0 || !renameRefusedForTheFile(errno)) {
        return lviReport(ctx, LVI_ERR_WRITE);
      }
      if (!temp.readBack(&content.buffer)) {
        return lviReport(ctx, LVI_ERR_WRITE);
      }
      haveContent = true;
    }
  }
  if (target.fd < 0) {
    return lviReport(ctx, LVI_ERR_NOT_AUTHORIZED); // nothing to rewrite, nothing can be made
  }
  if (!haveContent) {
    if (const int32_t status = lviWrite(ctx, file, saveFlags, &content.buffer); status != 0) {
      return lviReport(ctx, status);
    }
  }
  if (!rewriteInPlace(target.fd, content.buffer)) {
    return lviReport(ctx, LVI_ERR_WRITE);
  }
  if (!keepOpen && file->stream != nullptr) {
    const int closed = std::fclose(file->stream);
    file->stream = nullptr;
    if (closed != 0) {
      return lviReport(ctx, LVI_ERR_WRITE);
    }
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

// Closes the file's stream, gives its lock back and releases the model.
void releaseFile(vmsgContext *ctx, lviFile *file) {
  if (file->stream != nullptr) {
    std::fclose(file->stream);
    file->stream = nullptr;
  }
  if (file->lockHeld != 0) {
    ptmReleaseNamedLock(file->lockId);
    file->lockHeld = 0;
  }
  lviFreeModel(ctx, file);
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
    // The lock comes first: a file emptied by the create mode or read while another process
    // rewrites it would be lost.
    if ((openFlags & LVI_OPEN_LOCK) != 0) {
      int32_t lockId = -1;
      const int locked = ptmLockFile(&lockId, fileName, lviLockAttempts);
      if (locked != 0) {
        lviFreeModel(ctx, opened);
        return lviReport(ctx, locked == -2 ? LVI_ERR_NO_FILE : LVI_ERR_LOCK);
      }
      opened->lockHeld = 1;
      opened->lockId = lockId;
    }
    opened->stream = std::fopen(fileName, openModes[openMode]);
    if (opened->stream == nullptr) {
      releaseFile(ctx, opened);
      return lviReport(ctx, LVI_ERR_NO_FILE);
    }
    rememberIdentity(opened, fileno(opened->stream));
  }
  status = lviLoad(ctx, opened);
  if (status != 0) {
    releaseFile(ctx, opened);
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
  releaseFile(ctx, f);
  *file = nullptr;
  return 0;
}

int32_t lviCloseFileNoSave(lviFile **file) {
  lviLib *lib = nullptr;
  const int32_t status = checkFileRef(file, &lib);
  if (status != 0) {
    return status;
  }
  releaseFile(lib->msgContext, *file);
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
