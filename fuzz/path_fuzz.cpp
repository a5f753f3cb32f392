// SPDX-License-Identifier: MIT
// Path operations on arbitrary text: normalising, tail, head and absolute form, each checked
// against a small model of its contract, with exact-size buffers so that any access past a
// path or an output buffer is caught.
//
// Input: byte 0 the component count n (-3..12), byte 1 the output size, the rest the path
// (up to its first NUL).
#include <climits>
#include <cstdint>
#include <string>

#include <unistd.h>

#include "fuzz/fuzz_support.h"
#include "kvxrt/platform/query.h"

using fuzzsupport::cutTo;
using fuzzsupport::ExactText;
using fuzzsupport::GuardedBuffer;
using fuzzsupport::InputReader;

namespace {

// Work copies inside the operations hold 1023 characters; a path buffer 255.
constexpr size_t kWorkChars = 1023;
constexpr size_t kPathChars = VQUERY_PATH_SIZE - 1;

// Separators unified and collapsed (bounded by the work copy), then every "/./" reduced.
std::string modelNormalize(const std::string &path) {
  std::string work;
  for (size_t i = 0; i < path.size() && work.size() < kWorkChars;) {
    char c = path[i++];
    if (c == '/' || c == '\\') {
      c = '/';
      while (i < path.size() && (path[i] == '/' || path[i] == '\\')) {
        ++i;
      }
    }
    work.push_back(c);
  }
  for (size_t at; (at = work.find("/./")) != std::string::npos;) {
    work.erase(at + 1, 2);
  }
  return work;
}

struct Split {
  int status;
  std::string text;
};

Split modelTail(const std::string &path, int n) {
  if (n < 1) {
    return {-2, ""};
  }
  int found = 0;
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/' && ++found == n) {
      return {0, path.substr(i + 1)};
    }
  }
  if (found == n - 1 && path[0] != '/') {
    return {0, path};
  }
  return {-2, ""};
}

Split modelHead(const std::string &path, int n) {
  if (n < 1) {
    return {-2, ""};
  }
  int found = 0;
  for (size_t i = path.size(); i-- > 1;) {
    if (path[i] == '/' && ++found == n) {
      return {0, path.substr(0, i)};
    }
  }
  if (found == n - 1 && path[0] != '/') {
    return {0, ""};
  }
  return {-2, ""};
}

Split modelAbsolute(const std::string &path, const std::string &cwd) {
  std::string work = modelNormalize(path);
  if (work.empty()) {
    return {-2, ""};
  }
  if (work[0] == '/') {
    return {0, work};
  }
  std::string relative = work.compare(0, 2, "./") == 0 ? work.substr(2) : work;
  std::string joined = cwd;
  if (joined.empty() || joined.back() != '/') {
    joined += '/';
  }
  return {0, joined + relative};
}

// Runs a splitting operation on a fresh exact-size copy of the path and compares it with
// the model applied to the normalised path.
template <typename Op>
void checkSplit(Op op, const std::string &path, const std::string &normalized,
                const Split &expected, int n, int outSize) {
  ExactText copy(path);
  GuardedBuffer out(static_cast<size_t>(outSize < 1 ? 1 : outSize));
  int status = op(copy.data(), out.data(), outSize, n);
  FUZZ_CHECK(out.guardIntact());
  if (outSize < 1) {
    FUZZ_CHECK(status == -2);
    return;
  }
  FUZZ_CHECK(copy.str() == normalized);
  FUZZ_CHECK(out.terminated());
  FUZZ_CHECK(status == expected.status);
  FUZZ_CHECK(out.text() == cutTo(expected.text, static_cast<size_t>(outSize)));
}

const std::string &workingDirectory() {
  static const std::string cwd = [] {
    char buffer[PATH_MAX];
    return std::string(getcwd(buffer, sizeof buffer) != nullptr ? buffer : "");
  }();
  return cwd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  InputReader input(data, size);
  const int n = static_cast<int>(input.byte() % 16) - 3;
  const uint8_t sizeByte = input.byte();
  // Small sizes in detail, then a few larger than a path buffer; 0 is a bad size.
  const int outSize = sizeByte < 240 ? sizeByte : 256 + (sizeByte - 240) * 64;
  const std::string path = input.text();

  // Normalising in place: never longer, within a path buffer, no back-slash, doubled
  // separator or "/./" left, and a second pass changes nothing.
  ExactText normalized(path);
  FUZZ_CHECK(vNormalizePath(normalized.data()) == 0);
  const std::string result = normalized.str();
  FUZZ_CHECK(result == cutTo(modelNormalize(path), kPathChars + 1));
  FUZZ_CHECK(result.size() <= path.size());
  FUZZ_CHECK(result.find('\\') == std::string::npos);
  FUZZ_CHECK(result.find("//") == std::string::npos);
  FUZZ_CHECK(result.find("/./") == std::string::npos);
  ExactText again(result);
  FUZZ_CHECK(vNormalizePath(again.data()) == 0);
  FUZZ_CHECK(again.str() == result);

  checkSplit(vPathTail, path, result, modelTail(result, n), n, outSize);
  checkSplit(vPathHead, path, result, modelHead(result, n), n, outSize);

  // The tail and head at the same separator put together give the path again.
  if (n >= 1) {
    Split tail = modelTail(result, n);
    Split head = modelHead(result, n);
    if (tail.status == 0 && head.status == 0 && !head.text.empty()) {
      FUZZ_CHECK(head.text + "/" + tail.text == result);
    }
  }

  // Absolute form: the caller's text is left alone.
  ExactText source(path);
  GuardedBuffer absolute(static_cast<size_t>(outSize < 1 ? 1 : outSize));
  int status = vAbsolutePath(nullptr, source.data(), absolute.data(), outSize);
  FUZZ_CHECK(absolute.guardIntact());
  FUZZ_CHECK(source.str() == path);
  if (outSize < 1) {
    FUZZ_CHECK(status == -2);
  } else if (!workingDirectory().empty()) {
    Split expected = modelAbsolute(path, workingDirectory());
    FUZZ_CHECK(absolute.terminated());
    FUZZ_CHECK(status == expected.status);
    FUZZ_CHECK(absolute.text() == cutTo(expected.text, static_cast<size_t>(outSize)));
  }
  return 0;
}
