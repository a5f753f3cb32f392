// SPDX-License-Identifier: MIT
// The C++ layer (kvxrt/kvxrt.hpp), built without exceptions: a data file written and read back
// through owners that close it, statuses as std::error_code, range-for over sections and keys,
// and a named lock that std::scoped_lock holds while the file is changed. Works in a temporary
// directory of its own, which it removes.
//
// Usage: cpp_layer_example
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "kvxrt/kvxrt.hpp"

namespace {

// Prints a failure with the catalogue's text of its status; true when there was one.
bool failed(const std::error_code &ec, const char *what) {
  if (ec) {
    std::fprintf(stderr, "cpp_layer_example: %s: %s (%s %d)\n", what, ec.message().c_str(),
                 ec.category().name(), ec.value());
  }
  return static_cast<bool>(ec);
}

// Writes three settings into a new file and saves it, holding the file's named lock.
bool write(const kvxrt::Library &lib, const std::string &path, kvxrt::NamedLock &lock) {
  std::scoped_lock hold(lock);
  kvxrt::DataFile file;
  if (failed(file.open(lib, path, LVI_MODE_CREATE), "open")) {
    return false;
  }
  kvxrt::SectionInfo section{};
  if (failed(file.addSection("network", "2", section), "add section")) {
    return false;
  }
  const std::string_view settings[][2] = {
      {"host", "example.org"}, {"port", "4711"}, {"retries", "3"}};
  for (const auto &setting : settings) {
    if (failed(file.addKey(section, setting[0], setting[1]), "add key")) {
      return false;
    }
  }
  // Without this the file would be closed unsaved when `file` goes.
  return !failed(file.closeAndSave(LVI_SAVE_CSUM), "save");
}

// A child process that finds the lock busy while the parent holds it.
bool busyForAnotherProcess(kvxrt::NamedLock &lock) {
  std::scoped_lock hold(lock);
  const pid_t child = fork();
  if (child == 0) {
    kvxrt::NamedLock same(lock.name());
    _exit(same.try_lock() ? 1 : 0);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

} // namespace

int main() {
  const char *tmp = std::getenv("TMPDIR");
  std::string dir =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/cpp_layer_example.XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    std::perror("cpp_layer_example: mkdtemp");
    return 1;
  }
  const std::string path = dir + "/settings.dat";
  bool ok = true;
  {
    kvxrt::Library lib;
    if (failed(lib.init(), "library handle")) {
      return 1;
    }
    kvxrt::NamedLock lock("kvxrt-example-cpp-" + std::to_string(getpid()));
    ok = write(lib, path, lock);
    std::printf("the lock is %s for another process while held\n",
                busyForAnotherProcess(lock) ? "busy" : "NOT busy");

    kvxrt::DataFile file;
    ok = ok && !failed(file.open(lib, path, LVI_MODE_READ), "open for reading");
    for (const kvxrt::SectionInfo &section : file.sections()) {
      std::printf("[%s %s] %u keys\n", section.name, section.version,
                  static_cast<unsigned>(section.numKeys));
      for (const kvxrt::KeyEntry &key : file.keys(section)) {
        std::printf("    %.*s = %.*s\n", static_cast<int>(key.name.size()), key.name.data(),
                    static_cast<int>(key.value.size()), key.value.data());
      }
    }

    // Failures come back as std::error_code, with the catalogue's text as message.
    kvxrt::SectionInfo absent{};
    const std::error_code notFound = file.getSection("storage", "1", absent);
    std::printf("a section that does not exist: %s\n", notFound.message().c_str());
    kvxrt::SectionInfo section{};
    const std::error_code tooLong =
        file.getSection(std::string(LVI_MAX_SECTION_NAME + 1, 's'), "1", section);
    std::printf("a name over the limit: %s\n", tooLong.message().c_str());
    ok = ok && notFound == kvxrt::datafileError(LVI_ERR_NOT_FOUND) &&
         tooLong == kvxrt::datafileError(LVI_ERR_BAD_SECTION_NAME);
  } // the file is closed, then the library handle released
  std::remove(path.c_str());
  rmdir(dir.c_str());
  std::printf("%s\n", ok ? "done" : "failed");
  return ok ? 0 : 1;
}
