// kvxtool data: sectioned data files through the store's own operations.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "kvxrt/datafile.h"
#include "kvxrt/platform/file.h"
#include "kvxrt/vmsg.h"
#include "kvxtool.h"

namespace kvxtool {

namespace {

struct DataOptions {
  bool hasSeed = false;
  uint64_t seed = 0;
  bool codec = false;
  const std::string *version = nullptr; // null: any version
};

// A library handle with at most one open file; both are released when it goes.
class Store {
public:
  explicit Store(const Command &command) : command_(command) {}
  Store(const Store &) = delete;
  Store &operator=(const Store &) = delete;
  ~Store() {
    if (file_ != nullptr) {
      lviCloseFileNoSave(&file_);
    }
    if (lib_ >= 0) {
      lviFreeLib(&lib_);
    }
  }

  // Creates the handle and opens the file. Returns kExitOk or kExitFailed (reported).
  int open(const std::string &path, uint32_t mode, const DataOptions &options) {
    options_ = options;
    // The store takes a handle's seed only with a codec given by the caller: name the default
    // codec explicitly whenever a seed is.
    bool explicitCodec = options.hasSeed || options.codec;
    int32_t status =
        lviInitLib(&lib_, options.seed, LVI_IO_FILE, explicitCodec ? lviDefaultEncode : nullptr,
                   explicitCodec ? lviDefaultDecode : nullptr, nullptr, nullptr);
    if (status != 0) {
      lib_ = -1;
      return check(status);
    }
    return check(lviOpenFile(lib_, path.c_str(), mode, &file_, options.codec ? LVI_OPEN_DECODE : 0u,
                             nullptr));
  }

  // Writes the file back with a sum line in every section and closes it.
  int close(bool fixSums) {
    uint32_t flags = LVI_SAVE_CSUM;
    flags |= options_.codec ? LVI_SAVE_ENCODE : 0u;
    flags |= fixSums ? LVI_SAVE_FIX_CSUM : 0u;
    return check(lviCloseFile(&file_, flags, nullptr));
  }

  // Success: drops the messages the store left behind (its existence probes leave some).
  // Failure: prints them and returns kExitFailed.
  int check(int32_t status) {
    char line[VMSG_BUF_SIZE];
    bool printed = false;
    while (lib_ >= 0 && lviGetMessage(&lib_, line, sizeof line) == 0) {
      if (status != 0) {
        printWrapped(stderr, line);
        printed = true;
      }
    }
    if (status == 0) {
      return kExitOk;
    }
    if (!printed) {
      // Statuses the store returns without a message (bad handle, no free handle) still
      // read as their catalogue message.
      vmsgFormat(lviErrorTable, status, VMSG_ERROR, line, static_cast<int>(sizeof line));
      printWrapped(stderr, line);
    }
    return kExitFailed;
  }

  // Every section other than the system section, in file order.
  int sections(std::vector<lviSectionInfo> &out) {
    lviSectionInfo info{};
    int32_t status = lviGetFirstSection(file_, &info);
    if (status == LVI_ERR_PARAM || status == LVI_ERR_END) {
      return check(0); // no section at all, or only the system section
    }
    while (status == 0) {
      if (std::strcmp(info.name, LVI_SYSTEM_SECTION) != 0) {
        out.push_back(info);
      }
      status = lviGetNextSection(file_, &info);
    }
    return check(status == LVI_ERR_END ? 0 : status);
  }

  // Finds the section of that name: of the requested version, or the first of the name.
  // Returns kExitOk with `info` filled. When there is no such section, sets `absent` and
  // returns kExitFailed, keeping the store's message for check(); any other failure is
  // printed.
  int findSection(const std::string &name, lviSectionInfo &info, bool &absent) {
    absent = false;
    if (options_.version == nullptr) {
      std::vector<lviSectionInfo> all;
      if (int result = sections(all); result != kExitOk) {
        return result;
      }
      for (const lviSectionInfo &section : all) {
        if (name == section.name) {
          info = section;
          return kExitOk;
        }
      }
    }
    const char *version = options_.version != nullptr ? options_.version->c_str() : "";
    int32_t status = lviGetSection(file_, name.c_str(), version, &info);
    absent = status == LVI_ERR_NOT_FOUND;
    return absent ? kExitFailed : check(status);
  }

  lviFile *file() const { return file_; }
  const Command &command() const { return command_; }

private:
  const Command &command_;
  DataOptions options_;
  int32_t lib_ = -1;
  lviFile *file_ = nullptr;
};

const char *sumState(const lviSectionInfo &section) {
  if (section.storedSum == 0) {
    return "no sum";
  }
  return section.sumMismatch != 0 ? "sum differs" : "sum matches";
}

void printSectionLine(const lviSectionInfo &section) {
  std::printf("[%s %s]  %s", section.name, section.version, sumState(section));
  if (section.storedSum != 0 && section.sumMismatch != 0) {
    std::printf(" (stored %lld, keys give %lld)", static_cast<long long>(section.storedSum),
                static_cast<long long>(section.sum));
  }
  std::printf("\n");
}

// What makes two sections the same for a lookup: name and version, or the name alone for
// "QELDIST", whose lookups match whatever the versions.
std::string sectionIdentity(const lviSectionInfo &section) {
  std::string identity = section.name;
  if (std::strcmp(section.name, LVI_ANY_VERSION_SECTION) != 0) {
    identity.append(1, '\0').append(section.version);
  }
  return identity;
}

// Values can be 2500 characters long; one buffer serves every listing.
char valueBuffer[LVI_MAX_VALUE + 1];

int printKeys(Store &store, lviSectionInfo section) {
  if (section.numKeys == 0) {
    return kExitOk;
  }
  char keyName[LVI_MAX_KEY_NAME + 1];
  int32_t status = lviGetFirstKey(store.file(), &section, keyName, valueBuffer, sizeof valueBuffer);
  while (status == 0) {
    std::printf("  %s = %s\n", keyName, valueBuffer);
    status = lviGetNextKey(store.file(), &section, keyName, valueBuffer, sizeof valueBuffer);
  }
  return store.check(status == LVI_ERR_END ? 0 : status);
}

int dataNew(Store &store, const std::string &path, const DataOptions &options) {
  // The store's create mode empties an existing file; refuse to touch one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) {
    return failure(store.command(), path + ": " + std::strerror(errno));
  }
  ::close(fd);
  int result = store.open(path, LVI_MODE_CREATE, options);
  if (result == kExitOk) {
    result = store.close(false);
  }
  if (result != kExitOk) {
    ::unlink(path.c_str());
  }
  return result;
}

int dataShow(Store &store, const std::string &path) {
  std::vector<lviSectionInfo> all;
  if (int result = store.sections(all); result != kExitOk) {
    return result;
  }
  std::printf("%s: %zu section%s\n", path.c_str(), all.size(), all.size() == 1 ? "" : "s");
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < all.size(); ++i) {
    printSectionLine(all[i]);
    const bool duplicate = !seen.insert(sectionIdentity(all[i])).second;
    if (duplicate) {
      // Lookups by name and version always reach the first of equal sections.
      std::printf("  (%u keys, not shown: an earlier section has the same name and version)\n",
                  all[i].numKeys);
    } else if (int result = printKeys(store, all[i]); result != kExitOk) {
      return result;
    }
  }
  return kExitOk;
}

int dataVerify(Store &store, const std::string &path) {
  std::vector<lviSectionInfo> all;
  if (int result = store.sections(all); result != kExitOk) {
    return result;
  }
  size_t differ = 0;
  size_t unsummed = 0;
  for (const lviSectionInfo &section : all) {
    if (section.storedSum == 0) {
      ++unsummed;
    } else if (section.sumMismatch != 0) {
      ++differ;
      printSectionLine(section);
    }
  }
  std::printf("%s: %zu section%s, %zu without sum, %zu whose sum differs\n", path.c_str(),
              all.size(), all.size() == 1 ? "" : "s", unsummed, differ);
  return differ == 0 ? kExitOk : kExitFailed;
}

int dataFixSums(Store &store) {
  std::vector<lviSectionInfo> all;
  if (int result = store.sections(all); result != kExitOk) {
    return result;
  }
  if (int result = store.close(true); result != kExitOk) {
    return result;
  }
  for (const lviSectionInfo &section : all) {
    if (section.storedSum == 0 || section.sumMismatch != 0) {
      std::printf("[%s %s]  sum %s\n", section.name, section.version,
                  section.storedSum == 0 ? "added" : "fixed");
    }
  }
  return kExitOk;
}

int dataGet(Store &store, const std::string &section, const std::string &key) {
  lviSectionInfo info{};
  bool absent = false;
  if (int result = store.findSection(section, info, absent); result != kExitOk) {
    return absent ? store.check(LVI_ERR_NOT_FOUND) : result;
  }
  if (int result = store.check(
          lviGetKeyValue(store.file(), &info, key.c_str(), sizeof valueBuffer, valueBuffer));
      result != kExitOk) {
    return result;
  }
  std::printf("%s\n", valueBuffer);
  return kExitOk;
}

int dataSet(Store &store, const std::string &section, const std::string &key,
            const std::string &value, const DataOptions &options) {
  lviSectionInfo info{};
  bool absent = false;
  if (int result = store.findSection(section, info, absent); result != kExitOk) {
    if (!absent) {
      return result;
    }
    const char *version = options.version != nullptr ? options.version->c_str() : "";
    if (int added = store.check(lviAddSection(store.file(), section.c_str(), version, &info));
        added != kExitOk) {
      return added;
    }
  }
  int32_t status = lviSetKeyValue(store.file(), &info, key.c_str(), value.c_str());
  if (status == LVI_ERR_NOT_FOUND) {
    store.check(0); // the key is new
    status = lviAddKey(store.file(), &info, key.c_str(), value.c_str());
  }
  if (int result = store.check(status); result != kExitOk) {
    return result;
  }
  return store.close(false);
}

int dataDel(Store &store, const std::string &section, const std::string *key) {
  lviSectionInfo info{};
  bool absent = false;
  if (int result = store.findSection(section, info, absent); result != kExitOk) {
    return absent ? store.check(LVI_ERR_NOT_FOUND) : result;
  }
  int32_t status = key != nullptr ? lviDeleteKey(store.file(), &info, key->c_str())
                                  : lviDeleteSection(store.file(), info.name, info.version);
  if (int result = store.check(status); result != kExitOk) {
    return result;
  }
  return store.close(false);
}

bool parseSeed(const std::string &text, uint64_t &seed) {
  if (text.empty() || text[0] == '-' || text[0] == '+') {
    return false;
  }
  errno = 0;
  char *end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') {
    return false;
  }
  seed = value;
  return true;
}

struct Action {
  const char *name;
  size_t minArgs; // after FILE
  size_t maxArgs;
  uint32_t openMode;
};

constexpr Action kActions[] = {
    {"new", 0, 0, LVI_MODE_CREATE},      {"show", 0, 0, LVI_MODE_READ},
    {"get", 2, 2, LVI_MODE_READ},        {"set", 3, 3, LVI_MODE_UPDATE},
    {"del", 1, 2, LVI_MODE_UPDATE},      {"verify", 0, 0, LVI_MODE_READ},
    {"fix-sums", 0, 0, LVI_MODE_UPDATE},
};

} // namespace

int runData(const Command &command, int argc, char **argv) {
  Arguments args;
  if (std::optional<int> done =
          startCommand(command, argc, argv, {{"seed", true}, {"codec", false}, {"version", true}},
                       "action", args)) {
    return *done;
  }
  const Action *action = nullptr;
  for (const Action &candidate : kActions) {
    if (args.positional[0] == candidate.name) {
      action = &candidate;
    }
  }
  if (action == nullptr) {
    return unknownAction(command, args.positional[0]);
  }
  if (args.positional.size() < 2 || args.positional[1].empty()) {
    return usageError(command, "no file given");
  }
  size_t extra = args.positional.size() - 2;
  if (extra < action->minArgs || extra > action->maxArgs) {
    return usageError(command, "wrong number of arguments for '" + args.positional[0] + "'");
  }
  DataOptions options;
  options.codec = args.has("codec");
  options.version = args.value("version");
  if (const std::string *seed = args.value("seed"); seed != nullptr) {
    if (!parseSeed(*seed, options.seed)) {
      return usageError(command, "--seed needs a whole number");
    }
    options.hasSeed = true;
  }

  const std::string &path = args.positional[1];
  vmsgContext context{};
  // The store reads a directory as an empty file; the library's file check explains why such
  // a name is refused.
  struct stat info {};
  bool notAFile = stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
  if (char name[kMaxPath + 1];
      !copyPath(context, path, name) || (notAFile && qelCheckReadableFile(&context, name) != 0)) {
    printMessages(context);
    vmsgClear(&context);
    return kExitFailed;
  }
  const std::string *rest = args.positional.data() + 2;
  std::string_view name = action->name;
  Store store(command);
  if (name == "new") {
    return dataNew(store, path, options);
  }
  if (int result = store.open(path, action->openMode, options); result != kExitOk) {
    return result;
  }
  if (name == "show") {
    return dataShow(store, path);
  }
  if (name == "verify") {
    return dataVerify(store, path);
  }
  if (name == "fix-sums") {
    return dataFixSums(store);
  }
  if (name == "get") {
    return dataGet(store, rest[0], rest[1]);
  }
  if (name == "set") {
    return dataSet(store, rest[0], rest[1], rest[2], options);
  }
  return dataDel(store, rest[0], extra == 2 ? &rest[1] : nullptr);
}

} // namespace kvxtool
