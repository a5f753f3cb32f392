// SPDX-License-Identifier: MIT
// Sectioned data files: load (open) and save of a generated file of 10,000 sections x 10 keys
// with sums, beside inih parsing into linked lists, GLib's GKeyFile and the floors (an fgets
// line splitter; the same lines written with fprintf, with and without the one flush to disk
// of a safe save); open + count the pairs + close with each of them, and the release alone;
// every key read through the enumeration calls; `kvxtool data show` of a 49 MB file beside its
// load. Also the memory of the loaded model against the file size, and how load, lookup and
// add-key costs grow from 1,000 to 100,000 keys; files of equal section or key names beside
// files of distinct names of the same size.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#if KVXRT_BENCH_HAVE_MALLINFO2
#include <malloc.h>
#endif

#include "bench/bench_main.h"
#include "kvxrt/base/lock.h"
#include "kvxrt/datafile.h"
#include "kvxrt/testing.h"

#if KVXRT_BENCH_HAVE_INIH
#include <ini.h>
#endif
#if KVXRT_BENCH_HAVE_GLIB
#include <glib.h>
#endif

namespace {

constexpr int kKeysPerSection = 10;
constexpr int kMainSections = 10000;

// Bytes in use on the heap, when the C library can tell (-1 otherwise).
long heapInUse() {
#if KVXRT_BENCH_HAVE_MALLINFO2
  struct mallinfo2 info = mallinfo2();
  return static_cast<long>(info.uordblks + info.hblkhd);
#else
  return -1;
#endif
}

long fileSize(const char *path) {
  struct stat info;
  return stat(path, &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

// One library handle for the whole run, with the store's own stdio routines.
int32_t library() {
  static int32_t lib = [] {
    int32_t slot = -1;
    if (lviInitLib(&slot, 0, LVI_IO_FILE, nullptr, nullptr, nullptr, nullptr) != 0)
      return -1;
    return slot;
  }();
  return lib;
}

// The store leaves the message of its existence probes in the library handle's context;
// the benchmarks that add keys discard them between iterations so they do not pile up.
void discardMessages() {
  static FILE *sink = std::fopen("/dev/null", "w");
  int32_t lib = library();
  if (sink != nullptr)
    lviPrintMessages(&lib, sink);
}

// Generated files, one per number of sections, in one temporary directory removed at exit.
class Files {
public:
  ~Files() {
    for (auto &entry : paths_)
      unlink(entry.second.c_str());
    for (auto &entry : written_)
      unlink(entry.second.c_str());
    unlink((std::string(dir_) + "/save.tmp").c_str());
    rmdir(dir_);
  }
  const char *dir() {
    if (dir_[0] == '\0') {
      std::snprintf(dir_, sizeof dir_, "/tmp/kvxbench-data-%ld-XXXXXX",
                    static_cast<long>(getpid()));
      if (mkdtemp(dir_) == nullptr)
        dir_[0] = '\0';
    }
    return dir_;
  }
  // A file of `sections` sections of `keys` keys, with sums; empty string when it cannot be
  // made.
  const std::string &get(int sections, int keys = kKeysPerSection) {
    const long id = static_cast<long>(sections) * 1000 + keys;
    auto found = paths_.find(id);
    if (found != paths_.end())
      return found->second;
    std::string path = std::string(dir()) + "/data-" + std::to_string(sections) + "x" +
                       std::to_string(keys) + ".dat";
    if (!generate(path, sections, keys))
      path.clear();
    return paths_[id] = path;
  }

  // A file named `name` made of `lines` lines from line(i), written once; empty string when it
  // cannot be made.
  template <typename Line>
  const std::string &written(const std::string &name, int lines, Line line) {
    auto found = written_.find(name);
    if (found != written_.end())
      return found->second;
    std::string path = std::string(dir()) + "/" + name;
    FILE *out = std::fopen(path.c_str(), "w");
    bool made = out != nullptr;
    for (int i = 0; made && i < lines; ++i)
      made = std::fputs(line(i).c_str(), out) >= 0;
    if (out != nullptr && std::fclose(out) != 0)
      made = false;
    if (!made)
      path.clear();
    return written_[name] = path;
  }

private:
  // The lines are written without sums, then the store loads the file and saves it with
  // sums, so that the sums are the store's own.
  static bool generate(const std::string &path, int sections, int keys) {
    FILE *out = std::fopen(path.c_str(), "w");
    if (out == nullptr)
      return false;
    std::fprintf(out, "[%s 1]\nFILENAME = %s\nNUMSECTION = %d\n\n", LVI_SYSTEM_SECTION,
                 path.c_str(), sections);
    for (int s = 0; s < sections; ++s) {
      std::fprintf(out, "[section%06d 1.%d]\n", s, s % 7);
      for (int k = 0; k < keys; ++k) {
        std::fprintf(out, "param%02d = value-%06d-%02d-abcdefghijklm\n", k, s, k);
      }
    }
    if (std::fclose(out) != 0)
      return false;
    lviFile *file = nullptr;
    if (lviOpenFile(library(), path.c_str(), LVI_MODE_UPDATE, &file, 0, nullptr) != 0)
      return false;
    return lviCloseFile(&file, LVI_SAVE_CSUM, nullptr) == 0;
  }

  char dir_[96] = {};
  std::map<long, std::string> paths_;
  std::map<std::string, std::string> written_;
};

Files gFiles;

const std::string &mainFile(benchmark::State &state) {
  const std::string &path = gFiles.get(kMainSections);
  if (path.empty())
    state.SkipWithError("the data file could not be generated");
  return path;
}

void reportFile(benchmark::State &state, const std::string &path, long heapBytes) {
  const long size = fileSize(path.c_str());
  state.counters["file_bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  if (heapBytes >= 0 && size > 0) {
    state.counters["model_bytes"] = static_cast<double>(heapBytes);
    state.counters["model_per_file_byte"] =
        static_cast<double>(heapBytes) / static_cast<double>(size);
  }
}

// ---- Load ------------------------------------------------------------------------------------

#if KVXRT_BENCH_HAVE_INIH
// What an inih user writes to keep the file: a list of sections, each with a list of keys,
// names and values copied.
struct IniKey {
  char *name;
  char *value;
  IniKey *next;
};
struct IniSection {
  char *name;
  IniKey *keys;
  IniKey *lastKey;
  IniSection *next;
};
struct IniModel {
  IniSection *head = nullptr;
  IniSection *tail = nullptr;
};

int iniHandler(void *user, const char *section, const char *name, const char *value) {
  auto *model = static_cast<IniModel *>(user);
  if (model->tail == nullptr || std::strcmp(model->tail->name, section) != 0) {
    auto *s = static_cast<IniSection *>(std::calloc(1, sizeof(IniSection)));
    if (s == nullptr || (s->name = strdup(section)) == nullptr)
      return 0;
    if (model->tail != nullptr) {
      model->tail->next = s;
    } else {
      model->head = s;
    }
    model->tail = s;
  }
  auto *k = static_cast<IniKey *>(std::malloc(sizeof(IniKey)));
  if (k == nullptr || (k->name = strdup(name)) == nullptr || (k->value = strdup(value)) == nullptr)
    return 0;
  k->next = nullptr;
  IniSection *s = model->tail;
  if (s->lastKey != nullptr) {
    s->lastKey->next = k;
  } else {
    s->keys = k;
  }
  s->lastKey = k;
  return 1;
}

void iniFree(IniModel *model) {
  for (IniSection *s = model->head; s != nullptr;) {
    for (IniKey *k = s->keys; k != nullptr;) {
      IniKey *next = k->next;
      std::free(k->name);
      std::free(k->value);
      std::free(k);
      k = next;
    }
    IniSection *next = s->next;
    std::free(s->name);
    std::free(s);
    s = next;
  }
  *model = IniModel{};
}
#endif

enum class Loader { kvxrt, inih, gkeyfile, fgets };

// What one load leaves; releaseLoaded gives it back.
struct Loaded {
  lviFile *file = nullptr;
#if KVXRT_BENCH_HAVE_INIH
  IniModel lists;
#endif
#if KVXRT_BENCH_HAVE_GLIB
  GKeyFile *keys = nullptr;
#endif
  size_t parts = 0;
};

// The floor of any loader: read every line and find where its parts are, keeping nothing.
bool fgetsSplit(const char *path, size_t *parts) {
  FILE *in = std::fopen(path, "r");
  if (in == nullptr)
    return false;
  char line[LVI_READ_BUF_SIZE];
  while (std::fgets(line, sizeof line, in) != nullptr) {
    char *end = line + std::strcspn(line, "\r\n");
    *end = '\0';
    if (line[0] == '[') {
      char *close = std::strchr(line, ']');
      *parts += close != nullptr ? static_cast<size_t>(close - line) : 0;
    } else if (char *equals = std::strchr(line, '=')) {
      *equals = '\0';
      *parts += static_cast<size_t>(end - equals);
    }
  }
  std::fclose(in);
  return true;
}

// Loads the file once with one loader. Returns 0, -1 when the loader failed, -2 when the
// loader was not built in.
int loadOnce(Loader loader, const char *path, Loaded *out) {
  switch (loader) {
  case Loader::kvxrt:
    return lviOpenFile(library(), path, LVI_MODE_READ, &out->file, 0, nullptr) == 0 ? 0 : -1;
  case Loader::inih:
#if KVXRT_BENCH_HAVE_INIH
    return ini_parse(path, iniHandler, &out->lists) == 0 ? 0 : -1;
#else
    return -2;
#endif
  case Loader::gkeyfile:
#if KVXRT_BENCH_HAVE_GLIB
  {
    out->keys = g_key_file_new();
    GError *error = nullptr;
    const bool ok = g_key_file_load_from_file(out->keys, path, G_KEY_FILE_NONE, &error);
    g_clear_error(&error);
    return ok ? 0 : -1;
  }
#else
    return -2;
#endif
  case Loader::fgets:
    return fgetsSplit(path, &out->parts) ? 0 : -1;
  }
  return -2;
}

void releaseLoaded(Loaded *loaded) {
  if (loaded->file != nullptr)
    lviCloseFileNoSave(&loaded->file);
#if KVXRT_BENCH_HAVE_INIH
  iniFree(&loaded->lists);
#endif
#if KVXRT_BENCH_HAVE_GLIB
  if (loaded->keys != nullptr)
    g_key_file_free(loaded->keys);
  loaded->keys = nullptr;
#endif
}

// The heap a kvxrt model of the file takes, on a library handle of its own: the benchmark's
// handle keeps the blocks of the models it released, which are in use before its next load.
// *indexed (when given) is the heap once a key of every section was looked up by name, which
// indexes the keys of the sections that hold many.
long kvxrtModelBytes(const char *path, long *indexed = nullptr) {
  int32_t lib = -1;
  if (lviInitLib(&lib, 0, LVI_IO_FILE, nullptr, nullptr, nullptr, nullptr) != 0)
    return -1;
  lviFile *file = nullptr;
  const long before = heapInUse();
  long model = -1;
  if (lviOpenFile(lib, path, LVI_MODE_READ, &file, 0, nullptr) == 0) {
    model = before >= 0 ? heapInUse() - before : -1;
    if (indexed != nullptr) {
      lviSectionInfo info{};
      char name[LVI_MAX_KEY_NAME + 1];
      char value[LVI_MAX_VALUE + 1];
      bool looked = true;
      for (int32_t status = lviGetFirstSection(file, &info); status == 0 && looked;
           status = lviGetNextSection(file, &info)) {
        lviSectionInfo keys = info;
        looked =
            info.numKeys == 0 || (lviGetFirstKey(file, &keys, name, value, sizeof value) == 0 &&
                                  lviGetKeyValue(file, &keys, name, sizeof value, value) == 0);
      }
      *indexed = looked && before >= 0 ? heapInUse() - before : -1;
    }
    lviCloseFileNoSave(&file);
  }
  lviFreeLib(&lib);
  return model;
}

void load(benchmark::State &state, Loader loader, int sections, int keys = kKeysPerSection) {
  const std::string &path = gFiles.get(sections, keys);
  if (path.empty()) {
    state.SkipWithError("the data file could not be generated");
    return;
  }
  long model = -1;
  unsigned long allocations = 0;
  for (auto _ : state) {
    // The heap's figures are taken outside the timing: mallinfo2 walks malloc's free lists,
    // which takes milliseconds once a peer's load has left many small chunks in them.
    state.PauseTiming();
    Loaded loaded;
    const long before = heapInUse();
    const unsigned long counted = ptmAllocCount();
    state.ResumeTiming();
    const int status = loadOnce(loader, path.c_str(), &loaded);
    state.PauseTiming();
    model = before >= 0 && loader != Loader::fgets ? heapInUse() - before : -1;
    allocations = ptmAllocCount() - counted;
    releaseLoaded(&loaded);
    benchmark::DoNotOptimize(loaded.parts);
    state.ResumeTiming();
    if (status != 0) {
      state.SkipWithError(status == -2 ? "peer not found at configure time (run bench/setup.sh)"
                                       : "the load failed");
      break;
    }
  }
  if (loader == Loader::kvxrt)
    model = kvxrtModelBytes(path.c_str());
  reportFile(state, path, model);
  if (loader == Loader::kvxrt) {
    state.counters["allocations"] = static_cast<double>(allocations);
    state.counters["ns_per_key"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * sections * keys,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  }
}

void loadKvxrtMain(benchmark::State &state) {
  load(state, Loader::kvxrt, kMainSections);
}
void loadInih(benchmark::State &state) {
  load(state, Loader::inih, kMainSections);
}
void loadGKeyFile(benchmark::State &state) {
  load(state, Loader::gkeyfile, kMainSections);
}
void loadFgetsFloor(benchmark::State &state) {
  load(state, Loader::fgets, kMainSections);
}

// The pairs of a loaded model, counted as a client of each loader counts them: for kvxrt from
// the section descriptors, for inih by walking its lists, for GKeyFile from its groups' key
// lists; the floor has counted the parts of every line already.
size_t countPairs(Loader loader, Loaded *loaded) {
  size_t pairs = 0;
  switch (loader) {
  case Loader::kvxrt: {
    lviSectionInfo info{};
    for (int32_t status = lviGetFirstSection(loaded->file, &info); status == 0;
         status = lviGetNextSection(loaded->file, &info)) {
      pairs += info.numKeys;
    }
    break;
  }
  case Loader::inih:
#if KVXRT_BENCH_HAVE_INIH
    for (const IniSection *s = loaded->lists.head; s != nullptr; s = s->next) {
      for (const IniKey *k = s->keys; k != nullptr; k = k->next)
        ++pairs;
    }
#endif
    break;
  case Loader::gkeyfile:
#if KVXRT_BENCH_HAVE_GLIB
  {
    gsize groups = 0;
    gchar **names = g_key_file_get_groups(loaded->keys, &groups);
    for (gsize g = 0; g < groups; ++g) {
      gsize keys = 0;
      gchar **list = g_key_file_get_keys(loaded->keys, names[g], &keys, nullptr);
      pairs += keys;
      g_strfreev(list);
    }
    g_strfreev(names);
  }
#endif
  break;
  case Loader::fgets:
    pairs = loaded->parts;
    break;
  }
  return pairs;
}

// What a client pays to learn what a file holds: open, count the pairs, close (the model
// released), all timed.
int cycleOnce(Loader loader, const char *path) {
  Loaded loaded;
  const int status = loadOnce(loader, path, &loaded);
  if (status == 0)
    benchmark::DoNotOptimize(countPairs(loader, &loaded));
  releaseLoaded(&loaded);
  return status;
}

void cycle(benchmark::State &state, Loader loader, int sections, int keys) {
  const std::string &path = gFiles.get(sections, keys);
  if (path.empty()) {
    state.SkipWithError("the data file could not be generated");
    return;
  }
  for (auto _ : state) {
    const int status = cycleOnce(loader, path.c_str());
    if (status != 0) {
      state.SkipWithError(status == -2 ? "peer not found at configure time (run bench/setup.sh)"
                                       : "the load failed");
      break;
    }
  }
  reportFile(state, path, -1);
}

void cycleKvxrt(benchmark::State &state) {
  cycle(state, Loader::kvxrt, kMainSections, kKeysPerSection);
}
void cycleInih(benchmark::State &state) {
  cycle(state, Loader::inih, kMainSections, kKeysPerSection);
}
void cycleGKeyFile(benchmark::State &state) {
  cycle(state, Loader::gkeyfile, kMainSections, kKeysPerSection);
}
void cycleFgetsFloor(benchmark::State &state) {
  cycle(state, Loader::fgets, kMainSections, kKeysPerSection);
}

// The release of a loaded model alone (lviCloseFileNoSave of a file opened for reading).
void releaseKvxrt(benchmark::State &state) {
  const std::string &path = mainFile(state);
  if (path.empty())
    return;
  for (auto _ : state) {
    state.PauseTiming();
    lviFile *file = nullptr;
    const bool opened = lviOpenFile(library(), path.c_str(), LVI_MODE_READ, &file, 0, nullptr) == 0;
    state.ResumeTiming();
    if (!opened) {
      state.SkipWithError("lviOpenFile failed");
      break;
    }
    lviCloseFileNoSave(&file);
  }
  reportFile(state, path, -1);
}

// Every key and value read as a client reads them: each section's keys in turn through
// lviGetFirstKey / lviGetNextKey, between the open and the close of the file.
int readAllOnce(const char *path, size_t *pairs) {
  lviFile *file = nullptr;
  if (lviOpenFile(library(), path, LVI_MODE_READ, &file, 0, nullptr) != 0)
    return -1;
  lviSectionInfo info{};
  char name[LVI_MAX_KEY_NAME + 1];
  static char value[LVI_MAX_VALUE + 1];
  int32_t status = lviGetFirstSection(file, &info);
  while (status == 0) {
    lviSectionInfo keys = info;
    for (int32_t k = lviGetFirstKey(file, &keys, name, value, sizeof value); k == 0;
         k = lviGetNextKey(file, &keys, name, value, sizeof value)) {
      ++*pairs;
    }
    // The key calls leave the section cursor on the first section of that name and version,
    // which in this file (no two sections alike) is the one enumerated.
    status = lviGetNextSection(file, &info);
  }
  lviCloseFileNoSave(&file);
  return 0;
}

void readAllKeys(benchmark::State &state) {
  const std::string &path = mainFile(state);
  if (path.empty())
    return;
  size_t pairs = 0;
  for (auto _ : state) {
    if (readAllOnce(path.c_str(), &pairs) != 0) {
      state.SkipWithError("the file could not be read");
      break;
    }
  }
  benchmark::DoNotOptimize(pairs);
  reportFile(state, path, -1);
}

// ---- Save ------------------------------------------------------------------------------------

// The same lines held in memory, as the floor writes them.
struct Section {
  std::string header;
  std::vector<std::pair<std::string, std::string>> keys;
};

std::vector<Section> readLines(const std::string &path) {
  std::vector<Section> sections;
  FILE *in = std::fopen(path.c_str(), "r");
  if (in == nullptr)
    return sections;
  char line[LVI_READ_BUF_SIZE];
  while (std::fgets(line, sizeof line, in) != nullptr) {
    line[std::strcspn(line, "\r\n")] = '\0';
    if (line[0] == '[') {
      sections.push_back(Section{line, {}});
    } else if (char *equals = std::strstr(line, " = "); equals != nullptr && !sections.empty()) {
      *equals = '\0';
      sections.back().keys.emplace_back(line, equals + 3);
    }
  }
  std::fclose(in);
  return sections;
}

// The floor of a save: the lines written with fprintf to a new file, flushed to disk when
// asked, and renamed over the target.
bool fprintfSave(const std::vector<Section> &sections, const std::string &temporary,
                 const std::string &target, bool flush) {
  FILE *out = std::fopen(temporary.c_str(), "w");
  if (out == nullptr)
    return false;
  for (const Section &section : sections) {
    std::fprintf(out, "%s\n", section.header.c_str());
    for (const auto &key : section.keys) {
      std::fprintf(out, "%s = %s\n", key.first.c_str(), key.second.c_str());
    }
    if (&section == &sections.front())
      std::fprintf(out, "\n");
  }
  std::fflush(out);
  if (flush)
    fsync(fileno(out));
  std::fclose(out);
  return std::rename(temporary.c_str(), target.c_str()) == 0;
}

// Saves of the 10,000-section file, kept open, with the store's safe save: a new file renamed
// over the old one.
void saveKvxrt(benchmark::State &state) {
  const std::string &path = mainFile(state);
  if (path.empty())
    return;
  lviFile *file = nullptr;
  if (lviOpenFile(library(), path.c_str(), LVI_MODE_UPDATE, &file, 0, nullptr) != 0) {
    state.SkipWithError("lviOpenFile failed");
    return;
  }
  for (auto _ : state) {
    if (lviSaveFile(&file, LVI_SAVE_CSUM, nullptr) != 0) {
      state.SkipWithError("lviSaveFile failed");
      break;
    }
  }
  lviCloseFileNoSave(&file);
  reportFile(state, path, -1);
}

// The same saves of the file given a second name (a hard link), which the store rewrites in
// place: the old content goes to a rollback copy, flushed with its directory, before the new
// one is written over it and flushed.
void saveKvxrtInPlace(benchmark::State &state) {
  const std::string &path = mainFile(state);
  if (path.empty())
    return;
  const std::string second = path + ".second";
  if (link(path.c_str(), second.c_str()) != 0) {
    state.SkipWithError("the file cannot have a second name here");
    return;
  }
  saveKvxrt(state);
  unlink(second.c_str());
}

void saveFprintfFloor(benchmark::State &state) {
  const bool flush = state.range(0) != 0;
  const std::string &path = mainFile(state);
  if (path.empty())
    return;
  const std::vector<Section> sections = readLines(path);
  const std::string temporary = std::string(gFiles.dir()) + "/save.tmp";
  const std::string target = std::string(gFiles.dir()) + "/save.dat";
  for (auto _ : state) {
    if (!fprintfSave(sections, temporary, target, flush)) {
      state.SkipWithError("the floor could not write its file");
      break;
    }
  }
  reportFile(state, target, -1);
  unlink(target.c_str());
}

// ---- kvxtool data show of a large file -----------------------------------------------------

// 24,000 sections of 50 keys: about 48 MB.
constexpr int kShowSections = 24000;
constexpr int kShowKeys = 50;

void showLoad(benchmark::State &state) {
  cycle(state, Loader::kvxrt, kShowSections, kShowKeys);
}

// The load alone, with the heap the model takes, and the heap once every section's keys are
// indexed (sections of 50 keys are, from their first lookup by name).
void showModel(benchmark::State &state) {
  load(state, Loader::kvxrt, kShowSections, kShowKeys);
  long indexed = -1;
  kvxrtModelBytes(gFiles.get(kShowSections, kShowKeys).c_str(), &indexed);
  const long size = fileSize(gFiles.get(kShowSections, kShowKeys).c_str());
  if (indexed >= 0 && size > 0) {
    state.counters["indexed_per_file_byte"] =
        static_cast<double>(indexed) / static_cast<double>(size);
  }
}

#if defined(KVXRT_BENCH_KVXTOOL)
// Runs `kvxtool data ACTION` on the file with its output to /dev/null and gives the CPU time
// (user and system) the command took in *seconds; 0, or -1 when it failed.
int runData(const char *action, const std::string &path, double *seconds,
            const char *section = nullptr, const char *key = nullptr) {
  const pid_t child = fork();
  if (child < 0)
    return -1;
  if (child == 0) {
    const int sink = open("/dev/null", O_WRONLY);
    if (sink < 0 || dup2(sink, 1) < 0)
      _exit(127);
    execl(KVXRT_BENCH_KVXTOOL, "kvxtool", "data", action, path.c_str(), section, key,
          static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR)
      return -1;
  }
  *seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}
#endif

// A kvxtool data command as a user runs it, timed by the CPU time of the command's process,
// comparable with the CPU time of the load above.
void dataCommand(benchmark::State &state, const char *action) {
#if defined(KVXRT_BENCH_KVXTOOL)
  const std::string &path = gFiles.get(kShowSections, kShowKeys);
  if (path.empty()) {
    state.SkipWithError("the data file could not be generated");
    return;
  }
  for (auto _ : state) {
    double seconds = 0;
    if (runData(action, path, &seconds) != 0) {
      state.SkipWithError("the kvxtool data command failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  reportFile(state, path, -1);
#else
  (void)action;
  state.SkipWithError("kvxtool not built");
#endif
}

// show: its process, the load, every key printed.
void showKvxtool(benchmark::State &state) {
  dataCommand(state, "show");
}

// verify: its process and the load, with a line per section. A new process faults in every
// page of its model, which a load in this process finds in use already; this is the load as
// the command meets it.
void verifyKvxtool(benchmark::State &state) {
  dataCommand(state, "verify");
}

// ---- Duplicate names ---------------------------------------------------------------------

// Files that a damaged or hostile source may hold, beside ordinary files of the same size and
// line count: 50,000 headers of one name and version against 50,000 distinct ones, and one
// section of 100,000 keys of one name against 100,000 distinct ones. Lookups give the first
// of equal sections or keys, which must cost no more than in the ordinary file.
constexpr int kDuplicateHeaders = 50000;
constexpr int kDuplicateKeys = 100000;

// The file of a shape: headers (0) or keys (1), with equal names (hostile) or distinct ones.
const std::string &duplicatesFile(int shape, bool hostile) {
  if (shape == 0) {
    return gFiles.written(hostile ? "headers-equal.dat" : "headers-distinct.dat", kDuplicateHeaders,
                          [hostile](int i) {
                            char line[32];
                            std::snprintf(line, sizeof line, "[S%06d 1]\n", hostile ? 0 : i);
                            return std::string(line);
                          });
  }
  return gFiles.written(hostile ? "keys-equal.dat" : "keys-distinct.dat", kDuplicateKeys + 1,
                        [hostile](int i) {
                          if (i == 0)
                            return std::string("[S 1]\n");
                          char line[32];
                          std::snprintf(line, sizeof line, "k%06d = v\n", hostile ? 0 : i - 1);
                          return std::string(line);
                        });
}

// Open, a lookup of the first section (headers) or of the first key (keys), close: the
// lookup of a key indexes the section's keys.
void duplicatesLoad(benchmark::State &state) {
  const int shape = static_cast<int>(state.range(0));
  const std::string &path = duplicatesFile(shape, state.range(1) != 0);
  if (path.empty()) {
    state.SkipWithError("the data file could not be written");
    return;
  }
  char value[LVI_MAX_VALUE + 1];
  for (auto _ : state) {
    lviFile *file = nullptr;
    lviSectionInfo info{};
    bool done = lviOpenFile(library(), path.c_str(), LVI_MODE_READ, &file, 0, nullptr) == 0 &&
                lviGetSection(file, shape == 0 ? "S000000" : "S", "1", &info) == 0;
    done = done && (shape == 0 || lviGetKeyValue(file, &info, "k000000", sizeof value, value) == 0);
    if (file != nullptr)
      lviCloseFileNoSave(&file);
    if (!done) {
      state.SkipWithError("the file could not be read");
      break;
    }
  }
  reportFile(state, path, -1);
}

// `kvxtool data show` and `data verify` of the headers, `data get` of the key, timed by the
// CPU time of the command's process.
void duplicatesKvxtool(benchmark::State &state) {
#if defined(KVXRT_BENCH_KVXTOOL)
  const int shape = static_cast<int>(state.range(0));
  const std::string &path = duplicatesFile(shape, state.range(1) != 0);
  const char *const actions[] = {"show", "verify", "get"};
  const char *action = actions[state.range(2)];
  if (path.empty()) {
    state.SkipWithError("the data file could not be written");
    return;
  }
  for (auto _ : state) {
    double seconds = 0;
    const int status = shape == 0 ? runData(action, path, &seconds)
                                  : runData(action, path, &seconds, "S", "k000000");
    if (status != 0) {
      state.SkipWithError("the kvxtool data command failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  reportFile(state, path, -1);
#else
  state.SkipWithError("kvxtool not built");
#endif
}

// ---- Growth ---------------------------------------------------------------------------------

// Key count of the growth benchmarks: 1,000 to 100,000 keys in sections of 10.
int sectionsFor(benchmark::State &state) {
  return static_cast<int>(state.range(0)) / kKeysPerSection;
}

void growthLoad(benchmark::State &state) {
  load(state, Loader::kvxrt, sectionsFor(state));
}

// Looks up a key of a section picked at random, so the walk to it covers half the file on
// average.
void growthLookup(benchmark::State &state) {
  const int sections = sectionsFor(state);
  const std::string &path = gFiles.get(sections);
  lviFile *file = nullptr;
  if (path.empty() || lviOpenFile(library(), path.c_str(), LVI_MODE_READ, &file, 0, nullptr) != 0) {
    state.SkipWithError("the data file could not be loaded");
    return;
  }
  uint32_t x = 12345;
  lviSectionInfo info{};
  char key[16];
  char value[LVI_MAX_VALUE + 1];
  for (auto _ : state) {
    x = x * 1664525u + 1013904223u;
    const int s = static_cast<int>((x >> 8) % static_cast<uint32_t>(sections));
    std::snprintf(info.name, sizeof info.name, "section%06d", s);
    std::snprintf(info.version, sizeof info.version, "1.%d", s % 7);
    std::snprintf(key, sizeof key, "param%02d", static_cast<int>(x & 7));
    if (lviGetKeyValue(file, &info, key, sizeof value, value) != 0) {
      state.SkipWithError("lviGetKeyValue failed");
      break;
    }
  }
  lviCloseFileNoSave(&file);
}

// Adds one key to a section picked at random and removes it again, so the model stays the
// same size from one iteration to the next.
void growthAddKey(benchmark::State &state) {
  const int sections = sectionsFor(state);
  const std::string &path = gFiles.get(sections);
  lviFile *file = nullptr;
  if (path.empty() ||
      lviOpenFile(library(), path.c_str(), LVI_MODE_UPDATE, &file, 0, nullptr) != 0) {
    state.SkipWithError("the data file could not be loaded");
    return;
  }
  uint32_t x = 12345;
  lviSectionInfo info{};
  for (auto _ : state) {
    x = x * 1664525u + 1013904223u;
    const int s = static_cast<int>((x >> 8) % static_cast<uint32_t>(sections));
    std::snprintf(info.name, sizeof info.name, "section%06d", s);
    std::snprintf(info.version, sizeof info.version, "1.%d", s % 7);
    if (lviAddKey(file, &info, "added", "a value added by the benchmark") != 0 ||
        lviDeleteKey(file, &info, "added") != 0) {
      state.SkipWithError("lviAddKey or lviDeleteKey failed");
      break;
    }
    if ((x & 0x3FF00) == 0) {
      state.PauseTiming();
      discardMessages();
      state.ResumeTiming();
    }
  }
  lviCloseFileNoSave(&file);
  discardMessages();
}

// Adds `count` keys one by one to one new section of an empty model. With a sum updated per
// change the time per key stays flat apart from the duplicate-name probe; with the sum
// recomputed over every key on each add it grows with the section.
void addKeysToOneSection(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  const std::string path = std::string(gFiles.dir()) + "/grow.dat";
  std::vector<std::string> names(static_cast<size_t>(count));
  for (int k = 0; k < count; ++k)
    names[static_cast<size_t>(k)] = "key" + std::to_string(k);
  for (auto _ : state) {
    state.PauseTiming();
    lviFile *file = nullptr;
    lviSectionInfo info{};
    bool ok = lviOpenFile(library(), path.c_str(), LVI_MODE_CREATE, &file, 0, nullptr) == 0 &&
              lviAddSection(file, "grown", "1", &info) == 0;
    state.ResumeTiming();
    for (int k = 0; ok && k < count; ++k) {
      ok = lviAddKey(file, &info, names[static_cast<size_t>(k)].c_str(),
                     "value-0123456789-abcdefghijklm") == 0;
    }
    state.PauseTiming();
    if (file != nullptr)
      lviCloseFileNoSave(&file);
    discardMessages();
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("lviAddKey failed");
      break;
    }
  }
  unlink(path.c_str());
  state.counters["ns_per_add"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * count,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The existence probe that every add makes: a lookup of an absent key in a section of `count`
// keys, which walks all of them. Subtracting half of it (the mean probe over a fill) from the
// time per add of the fill above leaves what the add itself, its sum included, costs.
void probeOneSection(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  const std::string path = std::string(gFiles.dir()) + "/probe.dat";
  lviFile *file = nullptr;
  lviSectionInfo info{};
  bool ok = lviOpenFile(library(), path.c_str(), LVI_MODE_CREATE, &file, 0, nullptr) == 0 &&
            lviAddSection(file, "grown", "1", &info) == 0;
  for (int k = 0; ok && k < count; ++k) {
    ok = lviAddKey(file, &info, ("key" + std::to_string(k)).c_str(),
                   "value-0123456789-abcdefghijklm") == 0;
  }
  discardMessages();
  if (!ok) {
    state.SkipWithError("the section could not be filled");
  } else {
    char value[LVI_MAX_VALUE + 1];
    unsigned n = 0;
    for (auto _ : state) {
      benchmark::DoNotOptimize(lviGetKeyValue(file, &info, "absent", sizeof value, value));
      if ((++n & 1023) == 0) {
        state.PauseTiming();
        discardMessages();
        state.ResumeTiming();
      }
    }
  }
  if (file != nullptr)
    lviCloseFileNoSave(&file);
  discardMessages();
  unlink(path.c_str());
}
} // namespace

BENCHMARK(loadKvxrtMain)->Name("datafile/load/kvxrt")->Unit(benchmark::kMillisecond);
BENCHMARK(loadInih)->Name("datafile/load/inih_lists")->Unit(benchmark::kMillisecond);
BENCHMARK(loadGKeyFile)->Name("datafile/load/gkeyfile")->Unit(benchmark::kMillisecond);
BENCHMARK(loadFgetsFloor)->Name("datafile/load/fgets_floor")->Unit(benchmark::kMillisecond);
BENCHMARK(cycleKvxrt)->Name("datafile/open_count_close/kvxrt")->Unit(benchmark::kMillisecond);
BENCHMARK(cycleInih)->Name("datafile/open_count_close/inih_lists")->Unit(benchmark::kMillisecond);
BENCHMARK(cycleGKeyFile)->Name("datafile/open_count_close/gkeyfile")->Unit(benchmark::kMillisecond);
BENCHMARK(cycleFgetsFloor)
    ->Name("datafile/open_count_close/fgets_floor")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(releaseKvxrt)->Name("datafile/release/kvxrt")->Unit(benchmark::kMillisecond);
BENCHMARK(readAllKeys)->Name("datafile/read_all_keys/kvxrt")->Unit(benchmark::kMillisecond);
BENCHMARK(showLoad)->Name("datafile/show_48mb/load")->Unit(benchmark::kMillisecond);
BENCHMARK(showModel)->Name("datafile/show_48mb/model")->Unit(benchmark::kMillisecond);
BENCHMARK(showKvxtool)
    ->Name("datafile/show_48mb/kvxtool")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(verifyKvxtool)
    ->Name("datafile/show_48mb/kvxtool_verify")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(saveKvxrt)->Name("datafile/save/kvxrt")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(saveKvxrtInPlace)
    ->Name("datafile/save/kvxrt_in_place")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(saveFprintfFloor)
    ->Name("datafile/save/fprintf_floor/fsync")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Arguments: shape (0 headers, 1 keys), hostile (1: equal names, 0: distinct), and for
// kvxtool the command (0 show, 1 verify, 2 get).
BENCHMARK(duplicatesLoad)
    ->Name("datafile/duplicates/load_lookup")
    ->ArgNames({"keys", "equal"})
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(duplicatesKvxtool)
    ->Name("datafile/duplicates/kvxtool")
    ->ArgNames({"keys", "equal", "command"})
    ->Args({0, 1, 0})
    ->Args({0, 0, 0})
    ->Args({0, 1, 1})
    ->Args({0, 0, 1})
    ->Args({1, 1, 2})
    ->Args({1, 0, 2})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(growthLoad)
    ->Name("datafile/growth/load/keys")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(growthLookup)->Name("datafile/growth/lookup/keys")->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(growthAddKey)
    ->Name("datafile/growth/add_delete_key/keys")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000);
BENCHMARK(addKeysToOneSection)
    ->Name("datafile/growth/add_keys_one_section/keys")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(probeOneSection)
    ->Name("datafile/growth/probe_one_section/keys")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000);

// --fill=<keys>: adds <keys> keys one by one to one section of an empty model and exits. Run
// under callgrind with --toggle-collect=lviAddKey, it gives the instructions of each add and,
// through the inclusive count of lviGetKeyValue, how many of them the existence probe takes.
static int fillMode(const char *option) {
  const int count = std::atoi(option);
  const std::string path = std::string(gFiles.dir()) + "/fill.dat";
  lviFile *file = nullptr;
  lviSectionInfo info{};
  if (count <= 0 || lviOpenFile(library(), path.c_str(), LVI_MODE_CREATE, &file, 0, nullptr) != 0 ||
      lviAddSection(file, "grown", "1", &info) != 0) {
    std::fprintf(stderr, "usage: --fill=<keys above 0>\n");
    return 2;
  }
  int added = 0;
  for (int k = 0; k < count; ++k) {
    added += lviAddKey(file, &info, ("key" + std::to_string(k)).c_str(),
                       "value-0123456789-abcdefghijklm") == 0;
  }
  lviCloseFileNoSave(&file);
  discardMessages();
  unlink(path.c_str());
  std::printf("added %d keys to one section\n", added);
  return added == count ? 0 : 1;
}

// The only functions whose instructions callgrind collects in the --count-load and
// --count-save modes.
extern "C" __attribute__((noinline)) int kvxbenchLoadOnce(int loader, const char *path,
                                                          void *loaded) {
  return loadOnce(static_cast<Loader>(loader), path, static_cast<Loaded *>(loaded));
}
extern "C" __attribute__((noinline)) int kvxbenchSaveOnce(int saver, void *file,
                                                          const void *sections,
                                                          const char *temporary,
                                                          const char *target) {
  if (saver == 0)
    return lviSaveFile(static_cast<lviFile **>(file), LVI_SAVE_CSUM, nullptr) == 0 ? 0 : -1;
  return fprintfSave(*static_cast<const std::vector<Section> *>(sections), temporary, target,
                     saver == 1)
             ? 0
             : -1;
}

// --count-load=<kvxrt|inih|gkeyfile|fgets>: one load of the 10,000-section file.
static int countLoadMode(const char *name) {
  const char *const names[] = {"kvxrt", "inih", "gkeyfile", "fgets"};
  int loader = -1;
  for (int i = 0; i < 4; ++i) {
    if (std::strcmp(name, names[i]) == 0)
      loader = i;
  }
  const std::string &path = gFiles.get(kMainSections);
  if (loader < 0 || path.empty()) {
    std::fprintf(stderr, "usage: --count-load=<kvxrt|inih|gkeyfile|fgets>\n");
    return 2;
  }
  Loaded loaded;
  // As in the benchmark, the heap is examined (which also consolidates malloc's free lists)
  // right before the load, so the load does not pay for the generation's frees.
  benchmark::DoNotOptimize(heapInUse());
  const int status = kvxbenchLoadOnce(loader, path.c_str(), &loaded);
  releaseLoaded(&loaded);
  std::printf("%s load of %ld bytes: %s\n", name, fileSize(path.c_str()),
              status == 0 ? "done" : "failed");
  return status == 0 ? 0 : 1;
}

extern "C" __attribute__((noinline)) int kvxbenchCycleOnce(int loader, const char *path) {
  return cycleOnce(static_cast<Loader>(loader), path);
}

// --count-cycle=<kvxrt|inih|gkeyfile|fgets>[:N]: N (default 1) rounds of open + count + close
// of the 10,000-section file (toggle kvxbenchCycleOnce; lviCloseFileNoSave alone gives the
// release). Rounds after the first show the steady state of the benchmark's loop, where each
// load meets the heap the previous release left.
static int countCycleMode(const char *option) {
  const char *const names[] = {"kvxrt", "inih", "gkeyfile", "fgets"};
  const char *colon = std::strchr(option, ':');
  const size_t length =
      colon != nullptr ? static_cast<size_t>(colon - option) : std::strlen(option);
  const int rounds = colon != nullptr ? std::atoi(colon + 1) : 1;
  int loader = -1;
  for (int i = 0; i < 4; ++i) {
    if (std::strlen(names[i]) == length && std::strncmp(option, names[i], length) == 0)
      loader = i;
  }
  const std::string &path = gFiles.get(kMainSections);
  if (loader < 0 || rounds < 1 || path.empty()) {
    std::fprintf(stderr, "usage: --count-cycle=<kvxrt|inih|gkeyfile|fgets>[:rounds]\n");
    return 2;
  }
  benchmark::DoNotOptimize(heapInUse());
  int status = 0;
  for (int r = 0; r < rounds && status == 0; ++r)
    status = kvxbenchCycleOnce(loader, path.c_str());
  std::printf("%s open + count + close, %d rounds: %s\n", names[loader], rounds,
              status == 0 ? "done" : "failed");
  return status == 0 ? 0 : 1;
}

// --count-read-all: one open + every key read + close of the 10,000-section file (toggle
// kvxbenchReadAllOnce).
extern "C" __attribute__((noinline)) int kvxbenchReadAllOnce(const char *path, size_t *pairs) {
  return readAllOnce(path, pairs);
}

static int countReadAllMode() {
  const std::string &path = gFiles.get(kMainSections);
  size_t pairs = 0;
  if (path.empty() || kvxbenchReadAllOnce(path.c_str(), &pairs) != 0)
    return 1;
  std::printf("read %zu keys\n", pairs);
  return 0;
}

// --count-save=<kvxrt|fprintf_fsync|fprintf>: one save of the 10,000-section file.
static int countSaveMode(const char *name) {
  const char *const names[] = {"kvxrt", "fprintf_fsync", "fprintf"};
  int saver = -1;
  for (int i = 0; i < 3; ++i) {
    if (std::strcmp(name, names[i]) == 0)
      saver = i;
  }
  const std::string &path = gFiles.get(kMainSections);
  if (saver < 0 || path.empty()) {
    std::fprintf(stderr, "usage: --count-save=<kvxrt|fprintf_fsync|fprintf>\n");
    return 2;
  }
  const std::vector<Section> sections = readLines(path);
  const std::string temporary = std::string(gFiles.dir()) + "/save.tmp";
  const std::string target = std::string(gFiles.dir()) + "/save.dat";
  lviFile *file = nullptr;
  if (saver == 0 && lviOpenFile(library(), path.c_str(), LVI_MODE_UPDATE, &file, 0, nullptr) != 0)
    return 1;
  const int status = kvxbenchSaveOnce(saver, &file, &sections, temporary.c_str(), target.c_str());
  if (file != nullptr)
    lviCloseFileNoSave(&file);
  unlink(target.c_str());
  std::printf("%s save: %s\n", name, status == 0 ? "done" : "failed");
  return status == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
  for (int a = 1; a < argc; ++a) {
    if (std::strncmp(argv[a], "--fill=", 7) == 0)
      return fillMode(argv[a] + 7);
    if (std::strncmp(argv[a], "--count-load=", 13) == 0)
      return countLoadMode(argv[a] + 13);
    if (std::strncmp(argv[a], "--count-save=", 13) == 0)
      return countSaveMode(argv[a] + 13);
    if (std::strncmp(argv[a], "--count-cycle=", 14) == 0)
      return countCycleMode(argv[a] + 14);
    if (std::strcmp(argv[a], "--count-read-all") == 0)
      return countReadAllMode();
  }
  return runRegisteredBenchmarks(argc, argv);
}
