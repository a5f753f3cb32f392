// SPDX-License-Identifier: MIT
// A key as the data-file tests read it back: its name and its value, compared whole.
#ifndef KVXRT_TESTS_SUPPORT_KEY_VIEW_H
#define KVXRT_TESTS_SUPPORT_KEY_VIEW_H

#include <string>

namespace testsupport {

struct KeyView {
  std::string name;
  std::string value;
  bool operator==(const KeyView &) const = default;
};

} // namespace testsupport

#endif // KVXRT_TESTS_SUPPORT_KEY_VIEW_H
