// SPDX-License-Identifier: MIT
// kvxtool data: the rules of names and values as the store applies them, told in words, and
// the import of a JSON document into an open file.
#ifndef KVXTOOL_DATA_IO_H
#define KVXTOOL_DATA_IO_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kvxrt/datafile.h"

namespace kvxtool {

enum class DataField { sectionName, version, keyName, value };

// Why the store refuses `text` as that field when adding or setting it ("holds the
// character '#'", "is 75 characters long, over the limit of 71"), or an empty string when
// it would be accepted. The store's own checks stay the authority; this names the reason.
std::string whyRefused(DataField field, std::string_view text);

// "[name version]", or "[name]" for an empty version, escaped for a terminal.
std::string sectionLabel(std::string_view name, std::string_view version);

// The catalogue's line for a status of the store: label, identifier and text.
std::string storeText(int32_t status);

// Applies a JSON document to the open file (its library handle `lib`) through the store's
// operations: for each section of "sections" (name, version, keys), the section is found or
// added, and each key of "keys" (name, value) is set or added, in order; the sums and
// anything else the document holds are not read (it may be what `data export` wrote).
// Returns true when every section and key was accepted; otherwise every refusal is added to
// `refusals` (where, why, and the store's message) and the model may hold the accepted part,
// so the caller discards it unsaved. A document that is not JSON, or not of that form, is
// one refusal. Never throws.
bool importJson(lviFile *file, int32_t lib, std::string_view text,
                std::vector<std::string> &refusals);

} // namespace kvxtool

#endif // KVXTOOL_DATA_IO_H
