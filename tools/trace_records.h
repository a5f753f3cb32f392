// SPDX-License-Identifier: MIT
// kvxtool trace: reading the records that the library's trace writer puts into a trace file
// and its numbered siblings.
#ifndef KVXTOOL_TRACE_RECORDS_H
#define KVXTOOL_TRACE_RECORDS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvxtool {

// The text every record starts with: the product label and " :".
inline constexpr std::string_view kRecordStart = "Corvane KVX :";

// One record as written:
//   "Corvane KVX :" TIME ":" "Process(" THREAD ") :" NAME ", Line : " LINE "\n"
//   then MESSAGE "\n", or for an error record "\tError# : " NUMBER " : " ERROR-NAME " \n".
struct TraceRecord {
  std::string time;      // "Dec  7 20:27:46"; empty when the writer could not read the clock
  uint32_t thread = 0;   // the number of the Process field (the writing thread, low 32 bits)
  std::string name;      // the name field as written (masked or plain)
  std::string operation; // the operation behind the name field when known, else empty
  int32_t line = 0;
  bool error = false;      // an error record (level 4)
  int32_t errorNumber = 0; // error records
  std::string errorName;   // error records
  std::string message;     // other records
  bool wellFormed = false; // false: the text does not follow the layout (a lost piece);
                           // `message` then holds the whole text
};

// Parses the text of one record, from its start up to the next record's start. A line or
// error number outside int32_t, or a name field longer than PTM_TRACE_NAME_FIELD_SIZE - 1
// characters, is not something the writer writes: such a record is not well formed.
TraceRecord parseTraceRecord(std::string_view text);

// Where each record of `text` begins: at 0 when the text starts with one, and after every
// line feed followed by kRecordStart. Text before the first record (notes of the writer) is
// not part of any record.
std::vector<size_t> recordStarts(std::string_view text);

// The known operation whose name field is `field` (masked, in either case, or plain), or
// null. Plain names that are not in the library's tables are returned as null too.
const char *operationOf(std::string_view field);

// The files of a trace, oldest first: the numbered siblings FILE.00 ... FILE.99 that exist,
// by the time they were last written (then by number), then FILE itself when it exists.
std::vector<std::string> traceFiles(const std::string &path);

} // namespace kvxtool

#endif // KVXTOOL_TRACE_RECORDS_H
