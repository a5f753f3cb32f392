// SPDX-License-Identifier: MIT
// kvxtool: showing stored bytes, for people on a terminal and in JSON documents.
#ifndef KVXTOOL_TEXT_OUT_H
#define KVXTOOL_TEXT_OUT_H

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kvxtool {

// The text as a terminal may show it: control characters (bytes 0-31 and 127, and the C1
// controls U+0080-U+009F), and bytes that are not part of well-formed UTF-8, become "\xNN";
// a tab becomes "\t"; every format character (Unicode category Cf: the bidirectional marks,
// embeddings, overrides and isolates, the zero-width spaces and joiners, the soft hyphen, the
// byte order mark, the invisible operators, the tags and the others) and the line and
// paragraph separators (U+2028, U+2029) become "\uNNNN" ("\UNNNNNNNN" beyond U+FFFF).
// Everything else is kept, so ordinary text reads as it is stored. Every byte kvxtool prints for
// people from a file, a name or a JSON document goes through it.
std::string forPeople(std::string_view text);
// The same, appended to `out`.
void appendForPeople(std::string &out, std::string_view text);

// The length of the run of printable ASCII (0x20 to 0x7E) that starts the text: what
// appendForPeople keeps as it is before it looks at a byte more closely.
size_t printableLength(std::string_view text);

// Whether the bytes are well-formed UTF-8.
bool isUtf8(std::string_view text);

// How many bytes of the text are not text: NUL and the other control characters but tab,
// line feed, vertical tab, form feed and carriage return, and bytes that are not part of
// well-formed UTF-8. A sequence cut by the end of the text counts as text.
size_t binaryBytes(std::string_view text);

// Sets out[field] to the text. JSON strings hold Unicode only: bytes that are not well-formed
// UTF-8 are shown as U+FFFD there, and out[field + "_hex"] then holds the exact bytes in
// hexadecimal (two lower-case digits each), which is what an import reads back.
void putText(nlohmann::ordered_json &out, const std::string &field, std::string_view text);

// The bytes of field `field` of an object written by putText: field + "_hex" when present,
// otherwise the string itself. False, with `why` set, when neither is a usable string.
bool getText(const nlohmann::ordered_json &object, const std::string &field, std::string &text,
             std::string &why);

} // namespace kvxtool

#endif // KVXTOOL_TEXT_OUT_H
