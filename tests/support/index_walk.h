// SPDX-License-Identifier: MIT
// The answers the indexes of a data-file model must give, found by walking its lists from the
// head: the first section in list order with that name and version ("QELDIST" matching any
// version), the first key of that name in a section; and the model's shape, to compare before
// and after an operation. Header-only, so that the tests and the fuzz targets share one
// reference.
#ifndef KVXRT_TESTS_SUPPORT_INDEX_WALK_H
#define KVXRT_TESTS_SUPPORT_INDEX_WALK_H

#include <cstring>
#include <vector>

#include "datafile/internal.h"
#include "kvxrt/datafile.h"

namespace testsupport {

// The first section in list order that a lookup of name and version matches, or null.
inline vlistNode *walkSection(const lviFile *file, const char *name, const char *version) {
  const bool anyVersion = std::strcmp(name, LVI_ANY_VERSION_SECTION) == 0;
  for (vlistNode *node = file->sections->head; node != nullptr; node = node->next) {
    const auto *section = static_cast<const lviSection *>(node->elt);
    if (std::strcmp(section->name, name) == 0 &&
        (anyVersion || std::strcmp(section->version, version) == 0)) {
      return node;
    }
  }
  return nullptr;
}

// The first key of that name in the section's list, or null.
inline vlistNode *walkKey(const lviSection *section, const char *name) {
  for (vlistNode *node = section->keys->head; node != nullptr; node = node->next) {
    if (std::strcmp(static_cast<const lviKey *>(node->elt)->name(), name) == 0) {
      return node;
    }
  }
  return nullptr;
}

// The records of a model in list order: which sections, and which keys in each, to tell which
// element an operation changed.
struct Shape {
  std::vector<const lviSection *> sections;
  std::vector<std::vector<const lviKey *>> keys;
  bool operator==(const Shape &) const = default;
};

inline Shape shapeOf(const lviFile *file) {
  Shape shape;
  for (const vlistNode *node = file->sections->head; node != nullptr; node = node->next) {
    const auto *section = static_cast<const lviSection *>(node->elt);
    shape.sections.push_back(section);
    shape.keys.emplace_back();
    for (const vlistNode *k = section->keys->head; k != nullptr; k = k->next) {
      shape.keys.back().push_back(static_cast<const lviKey *>(k->elt));
    }
  }
  return shape;
}

} // namespace testsupport

#endif // KVXRT_TESTS_SUPPORT_INDEX_WALK_H
