// SPDX-License-Identifier: MIT
// The kernel's protections of shared sticky directories (Linux fs.protected_symlinks,
// protected_hardlinks, protected_regular), turned off for a test that must show the library
// holding without them, and restored afterwards.
#ifndef KVXRT_TESTS_SUPPORT_PROTECTIONS_H
#define KVXRT_TESTS_SUPPORT_PROTECTIONS_H

#include <string>
#include <vector>

namespace testsupport {

// Sets each protection to 0 for its lifetime and writes the values it found back on
// destruction. Where a setting does not exist (macOS, an old kernel) there is nothing to turn
// off; where it exists and cannot be written (not root, a read-only /proc/sys) off() is false
// and why() says which, so the test can skip.
class KernelProtectionsOff {
public:
  KernelProtectionsOff();
  ~KernelProtectionsOff();
  KernelProtectionsOff(const KernelProtectionsOff &) = delete;
  KernelProtectionsOff &operator=(const KernelProtectionsOff &) = delete;

  bool off() const { return why_.empty(); }
  const std::string &why() const { return why_; }

private:
  struct Saved {
    std::string path;
    std::string value;
  };
  std::vector<Saved> saved_;
  std::string why_;
};

} // namespace testsupport

#endif // KVXRT_TESTS_SUPPORT_PROTECTIONS_H
