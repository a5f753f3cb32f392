// SPDX-License-Identifier: MIT
// kvxtool data: the store's refusals of names and values told in words, and the import of a
// JSON document into an open file.
#ifndef KVXTOOL_DATA_IO_H
#define KVXTOOL_DATA_IO_H

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "kvxrt/datafile.h"

namespace kvxtool {

enum class DataField { sectionName, version, keyName, value };

// Why the store refuses `text` as that field when adding or setting it ("holds the
// character '#'", "is 75 characters long, over the limit of 71"), or an empty string when
// it would be accepted: the store's own explanation (lviExplainRefusal) in words.
std::string whyRefused(DataField field, std::string_view text);

// The characters of one of the store's published sets (LVI_TAMPER_CHARS, LVI_REFUSED_*) other
// than whitespace, which people read by name, one blank between two: "< > # @ ?".
std::string listedCharacters(const char *set);

// "[name version]", or "[name]" for an empty version, escaped for a terminal.
std::string sectionLabel(std::string_view name, std::string_view version);
// The same label appended to out.
void appendSectionLabel(std::string &out, std::string_view name, std::string_view version);

// The catalogue's line for a status of the store: label, identifier and text.
std::string storeText(int32_t status);

// A failure told for people: the tool's reason `why` when there is one, otherwise the text of
// the store's message for `status` (without its label); then the message's identifier in
// parentheses, which `kvxtool msg` looks up: "no key of that name (LVI0007)". `told`, a line
// the store left for this failure, is used in place of the catalogue's when it differs from
// it, and then kept after the reason too, since it says more. Without a status, `why` alone.
std::string storeReason(const std::string &why, int32_t status, const std::string &told = "");

// Applies a JSON document to the open file (its library handle `lib`) through the store's
// operations: for each section of "sections" (name, version, keys), the section is found or
// added, and each key of "keys" (name, value) is set or added, in order; the sums and
// anything else the document holds are not read (it may be what `data export` wrote). The
// document is parsed as it is read, a section at a time: a section's name and version are
// to come before its keys (as export writes them), and its keys wait in memory only when
// they come first.
// Returns true when every section and key was accepted; otherwise every refusal is added to
// `refusals` (where, why, and the store's message identifier) and the model may hold the
// accepted part, so the caller discards it unsaved. A document that is not JSON, or not of
// that form, is a refusal too (after those of the sections before the fault). A section
// marked "duplicate": true (what export writes for a section whose name and version an
// earlier one has) is left out, with a line in `notes` when given: its keys would otherwise
// change the earlier section. Never throws.
bool importJson(lviFile *file, int32_t lib, std::string_view text,
                std::vector<std::string> &refusals, std::vector<std::string> *notes = nullptr);

// The same, reading the document from `in`; more than `limit` bytes of it are refused
// ("the input is over the limit of N bytes").
bool importJson(lviFile *file, int32_t lib, std::istream &in, uint64_t limit,
                std::vector<std::string> &refusals, std::vector<std::string> *notes = nullptr);

// The largest document data import reads: 256 MiB.
inline constexpr uint64_t kImportLimit = uint64_t{256} << 20;

} // namespace kvxtool

#endif // KVXTOOL_DATA_IO_H
