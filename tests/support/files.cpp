// SPDX-License-Identifier: MIT
#include "support/files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {

std::string readFile(const std::string &path) {
  // A file that cannot be opened supplies no characters, so the result is the empty string. Binary
  // mode keeps CR bytes as they are.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool pathExists(const std::string &path) {
  struct stat info {};
  // lstat does not follow the last link, so a link whose target is missing still counts as
  // existing.
  return lstat(path.c_str(), &info) == 0;
}

long long fileSize(const std::string &path) {
  struct stat info {};
  // stat follows links, so a link reports its target's size.
  return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

std::vector<std::string> listDir(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *entry = readdir(d)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        names.emplace_back(entry->d_name);
      }
    }
    closedir(d);
  }
  // readdir returns names in no set order, and sorting makes two listings comparable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string realPath(const std::string &path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

std::string makeTempDir(const std::string &prefix, const std::string &parent) {
  // With prefix "db", parent "/tmp" and pid 42 the pattern is "/tmp/db-42-XXXXXX". mkdtemp
  // rewrites the six X inside pattern's own buffer, which is why pattern itself is returned.
  std::string pattern = parent + "/" + prefix + "-" + std::to_string(getpid()) + "-XXXXXX";
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

void removeTree(const std::string &path) {
  std::error_code ignored;
  // The error_code overload reports failure instead of throwing, and a missing path is simply
  // nothing to remove.
  std::filesystem::remove_all(path, ignored);
}

TempDir::TempDir(const std::string &prefix) : path_(makeTempDir(prefix)) {
  if (path_.empty()) {
    ADD_FAILURE() << "cannot make a temporary directory: " << std::strerror(errno);
  }
}

TempDir::~TempDir() {
  // A TempDir whose directory could not be made has an empty path, and nothing is removed.
  if (!path_.empty()) {
    removeTree(path_);
  }
}

} // namespace testsupport
