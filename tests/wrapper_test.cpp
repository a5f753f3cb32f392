// SPDX-License-Identifier: MIT
// The library's small system and text helpers (base/wrapper.h): the directory of a path, the
// bounded copy, the short move, whole writes, and the temporary file that replaces another by a
// rename.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/safe_open.h"
#include "base/wrapper.h"
#include "support/files.h"

namespace {

using testsupport::pathExists;
using testsupport::readFile;
using testsupport::TempDir;

TEST(Wrapper, DirectoryOfAPath) {
  struct Case {
    const char *path;
    const char *directory;
    size_t offset; // where the last component starts
  };
  const Case cases[] = {
      {"name", ".", 0},   {"/name", "/", 1},     {"//name", "/", 2}, {"a/b", "a", 2},
      {"a//b", "a", 3},   {"/a/b/c", "/a/b", 5}, {"a/b/", "a/b", 4}, {"/", "/", 1},
      {"./name", ".", 2}, {"", ".", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    const size_t length = std::char_traits<char>::length(c.path);
    EXPECT_EQ(kvxrt::lastComponentOffset(c.path, length), c.offset);
    char out[16] = "untouched";
    ASSERT_TRUE(kvxrt::directoryOf(c.path, length, out, sizeof out));
    EXPECT_STREQ(out, c.directory);
  }
  // Only the first length characters count.
  char out[16];
  ASSERT_TRUE(kvxrt::directoryOf("a/b/c", 3, out, sizeof out));
  EXPECT_STREQ(out, "a");
  // A directory that does not fit leaves out as it was.
  char small[4] = "xyz";
  EXPECT_FALSE(kvxrt::directoryOf("abcd/e", 6, small, sizeof small));
  EXPECT_STREQ(small, "xyz");
  EXPECT_TRUE(kvxrt::directoryOf("abc/e", 5, small, sizeof small));
  EXPECT_STREQ(small, "abc");
  char one[1] = {'x'};
  EXPECT_FALSE(kvxrt::directoryOf("e", 1, one, sizeof one));
}

TEST(Wrapper, BoundedCopyCutsAndTerminates) {
  struct Case {
    const char *text;
    size_t size;
    const char *copied;
  };
  const Case cases[] = {
      {"abc", 8, "abc"}, {"abc", 4, "abc"}, {"abcd", 4, "abc"}, {"abc", 1, ""}, {"", 4, ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " into " + std::to_string(c.size));
    char out[8];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(kvxrt::copyBounded(out, c.size, c.text), std::strlen(c.copied));
    EXPECT_STREQ(out, c.copied);
  }
  // The text may stand inside the buffer it is copied to.
  char overlap[] = "xxabcdef";
  EXPECT_EQ(kvxrt::copyBounded(overlap, 5, overlap + 2), 4u);
  EXPECT_STREQ(overlap, "abcd");
}

// Every length up to past the register-sized moves, to a place before, after and away from the
// source, checked against memmove: the ranges may overlap either way.
TEST(Wrapper, ShortMoveAgreesWithMemmove) {
  for (size_t n = 0; n <= 80; ++n) {
    for (const ptrdiff_t shift : {-17, -8, -3, -1, 0, 1, 3, 8, 17, 100}) {
      SCOPED_TRACE(std::to_string(n) + " bytes moved by " + std::to_string(shift));
      char moved[256];
      char expected[256];
      for (size_t i = 0; i < sizeof moved; ++i) {
        moved[i] = expected[i] = static_cast<char>('!' + i % 90);
      }
      std::memmove(expected + 60 + shift, expected + 60, n);
      kvxrt::moveSmall(moved + 60 + shift, moved + 60, n);
      EXPECT_EQ(std::memcmp(moved, expected, sizeof moved), 0);
    }
  }
}

TEST(Wrapper, WholeWritesAtAPositionLeaveTheOffsetAlone) {
  TempDir dir("wrapper");
  const std::string path = dir.file("data");
  kvxrt::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(kvxrt::writeAll(fd.get(), "0123456789", 10));
  ASSERT_TRUE(kvxrt::writeAllAt(fd.get(), "ab", 2, 3));
  EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 10);
  ASSERT_TRUE(kvxrt::writeAll(fd.get(), "!", 1));
  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(fd.valid());
  EXPECT_EQ(readFile(path), "012ab56789!");
  // A descriptor that cannot be written: false with the write's errno.
  errno = 0;
  EXPECT_FALSE(kvxrt::writeAll(-1, "x", 1));
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(kvxrt::writeAllAt(-1, "x", 1, 0));
}

TEST(Wrapper, WholeWritesGoThroughAPipeThatFillsUp) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  kvxrt::UniqueFd reader(ends[0]);
  kvxrt::UniqueFd writer(ends[1]);
  // More than a pipe holds: the writer is a child, the reader this process.
  const std::string text(300000, 'k');
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    reader.close();
    _exit(kvxrt::writeAll(writer.get(), text.data(), text.size()) ? 0 : 1);
  }
  writer.close();
  std::string got;
  char block[4096];
  for (ssize_t n; (n = read(reader.get(), block, sizeof block)) != 0;) {
    if (n < 0 && errno == EINTR) {
      continue;
    }
    ASSERT_GT(n, 0);
    got.append(block, static_cast<size_t>(n));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got, text);
}

// What becomes of a replacement file and the file it was to replace, by how it ends.
TEST(Wrapper, ReplacementFileIsRenamedOrRemoved) {
  enum class End { commit, discard, scope, abandon };
  struct Case {
    const char *name;
    End end;
    const char *target; // the target's content afterwards
    size_t leftBeside;  // files beside the target afterwards
  };
  const Case cases[] = {{"commit", End::commit, "new", 0},
                        {"discard", End::discard, "old", 0},
                        {"end of scope", End::scope, "old", 0},
                        {"abandon", End::abandon, "old", 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("wrapper");
    const std::string target = dir.file("target");
    testsupport::writeFile(target, "old");
    PtmSafeDir resolved;
    ASSERT_EQ(ptmSafeResolveParent(target.c_str(), &resolved), 0);
    {
      kvxrt::ReplacementFile file;
      const int fd = file.create(resolved, ".target.", 0600);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(std::string(file.name()).rfind(".target.", 0), 0u);
      ASSERT_TRUE(kvxrt::writeAll(fd, "new", 3));
      switch (c.end) {
      case End::commit:
        EXPECT_EQ(file.closeFd(), 0);
        EXPECT_TRUE(file.commit(resolved));
        break;
      case End::discard:
        errno = EDOM;
        file.discard();
        EXPECT_EQ(errno, EDOM);
        break;
      case End::scope:
        break;
      case End::abandon:
        file.abandon();
        EXPECT_EQ(file.fd(), -1);
        break;
      }
    }
    ptmSafeDirClose(&resolved);
    EXPECT_EQ(readFile(target), c.target);
    EXPECT_EQ(dir.entries().size(), 1 + c.leftBeside);
  }
}

TEST(Wrapper, ReplacementFileThatCannotBeRenamedIsRemoved) {
  TempDir dir("wrapper");
  ASSERT_EQ(mkdir(dir.file("target").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.file("target/inside").c_str(), 0700), 0);
  PtmSafeDir resolved;
  ASSERT_EQ(ptmSafeResolveParent(dir.file("target").c_str(), &resolved), 0);
  {
    kvxrt::ReplacementFile file;
    ASSERT_GE(file.create(resolved, "t.", 0600), 0);
    // A file cannot replace a directory.
    EXPECT_FALSE(file.commit(resolved));
    EXPECT_EQ(errno, EISDIR);
  }
  ptmSafeDirClose(&resolved);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"target"});
  EXPECT_TRUE(pathExists(dir.file("target/inside")));
}

TEST(Wrapper, CopyOfAText) {
  for (const char *text : {"", "a text"}) {
    SCOPED_TRACE(text);
    char *copy = kvxrt::copyText(text);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, text);
    EXPECT_NE(copy, text);
    std::free(copy);
  }
}

TEST(Wrapper, ScopeExitRunsUnlessDismissed) {
  int runs = 0;
  {
    kvxrt::ScopeExit count([&runs] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  {
    kvxrt::ScopeExit count([&runs] { ++runs; });
    count.dismiss();
  }
  EXPECT_EQ(runs, 1);
}

} // namespace
