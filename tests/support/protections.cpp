// SPDX-License-Identifier: MIT
#include "support/protections.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace testsupport {

namespace {

// The three Linux settings, each holding one number on one line.
constexpr const char *kSettings[] = {"/proc/sys/fs/protected_symlinks",
                                     "/proc/sys/fs/protected_hardlinks",
                                     "/proc/sys/fs/protected_regular"};

bool readSetting(const std::string &path, std::string &value) {
  std::ifstream in(path);
  return static_cast<bool>(std::getline(in, value));
}

bool writeSetting(const std::string &path, const std::string &value) {
  std::ofstream out(path);
  out << value << '\n';
  out.flush();
  return static_cast<bool>(out);
}

} // namespace

// A setting that cannot be read is skipped. One already at 0 is saved without being written. One
// whose write fails sets why_ (the last failure wins) and is not saved, so the destructor leaves
// it alone.
KernelProtectionsOff::KernelProtectionsOff() {
  for (const char *path : kSettings) {
    std::string value;
    if (!readSetting(path, value)) {
      continue; // no such protection here
    }
    if (value != "0" && !writeSetting(path, "0")) {
      why_ = std::string("cannot turn off ") + path + ": " + std::strerror(errno);
      continue;
    }
    saved_.push_back({path, value});
  }
}

KernelProtectionsOff::~KernelProtectionsOff() {
  for (const Saved &setting : saved_) {
    // Only values other than 0 are written back, which are exactly the ones the constructor
    // changed.
    if (setting.value != "0") {
      writeSetting(setting.path, setting.value);
    }
  }
}

} // namespace testsupport
