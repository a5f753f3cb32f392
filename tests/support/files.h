// SPDX-License-Identifier: MIT
// Files and temporary directories for the test programs.
#ifndef KVXRT_TESTS_SUPPORT_FILES_H
#define KVXRT_TESTS_SUPPORT_FILES_H

#include <string>
#include <vector>

namespace testsupport {

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string &path);

// Replaces the content of a file, creating it when needed.
void writeFile(const std::string &path, const std::string &text);

// True when something stands under the name, a dangling symbolic link included.
bool pathExists(const std::string &path);

// Size of a file in bytes, or -1 when it cannot be found.
long long fileSize(const std::string &path);

// The names in a directory, sorted, without "." and "..".
std::vector<std::string> listDir(const std::string &dir);

// Makes a fresh directory "<parent>/<prefix>-<pid>-XXXXXX" (unique across test programs
// running at once) and returns its path as made; empty when it cannot be made (errno tells
// why).
std::string makeTempDir(const std::string &prefix, const std::string &parent = "/tmp");

// The path with its symbolic links resolved; empty when it cannot be resolved (an empty
// path included).
std::string realPath(const std::string &path);

// Removes a file or a directory with everything in it; errors are ignored.
void removeTree(const std::string &path);

// A temporary directory (see makeTempDir) removed with everything in it on destruction. A
// directory that cannot be made is a test failure, and path() is then empty.
class TempDir {
public:
  explicit TempDir(const std::string &prefix);
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  std::vector<std::string> entries() const { return listDir(path_); }

private:
  std::string path_;
};

} // namespace testsupport

#endif // KVXRT_TESTS_SUPPORT_FILES_H
