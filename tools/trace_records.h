// SPDX-License-Identifier: MIT
// kvxtool trace: reading the records that the library's trace writer puts into a trace file
// and its numbered siblings.
#ifndef KVXTOOL_TRACE_RECORDS_H
#define KVXTOOL_TRACE_RECORDS_H

#include <sys/stat.h>

#include <cstdint>
#include <optional>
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

// What a piece of a trace file's text is.
enum class PieceKind {
  record,   // from a record's start up to the next piece
  note,     // a note of the writer: one line starting with kNoteStart, with its line feed
  unparsed, // text outside records and notes (before the first record, or left by a lost
            // piece)
};

// The text every note of the writer starts with ("# Switched Trace-Log file to NEXT" at the
// end of a file rotation moves aside, "... from OLD" at the start of the new one).
inline constexpr std::string_view kNoteStart = "# Switched Trace-Log file ";

struct TracePiece {
  PieceKind kind;
  size_t begin;
  size_t end;
};

// Splits a trace file's text into records, notes and unparsed text, in order, covering all of
// it. A record or a note starts at the start of a line; a note is that line alone, so that a
// note written after a record is not read as part of the record's message.
std::vector<TracePiece> splitTrace(std::string_view text);

// The known operation whose name field is `field` (masked, in either case, or plain), or
// null. Plain names that are not in the library's tables are returned as null too.
const char *operationOf(std::string_view field);

// Longest record text kept: the writer's records are at most a few thousand bytes; a longer
// run without a record start (a damaged or planted file) is cut there and the rest skipped.
inline constexpr size_t kMaxRecordText = 64 * 1024;

// Splits a stream of trace-file bytes into records in bounded memory: at most
// kMaxRecordText plus one block are held whatever the file's size. Text outside records
// (before the first record start, notes between files) goes to emit as well, marked as no
// record, in whole lines where it can; the rest of a record cut at kMaxRecordText is dropped.
class RecordStream {
public:
  // Takes the next bytes; every record they complete goes to emit(text, true), and text
  // outside records to emit(text, false).
  template <typename Emit> void feed(std::string_view bytes, Emit &&emit) {
    pending_.append(bytes);
    while (auto record = next(false)) {
      giveOutside(emit, true);
      emit(std::string_view(pending_).substr(0, *record), true);
      drop(*record);
    }
    giveOutside(emit, false);
  }
  // The end of the file: the last record or text, if any, goes to emit.
  template <typename Emit> void finish(Emit &&emit) {
    feed({}, emit);
    if (auto record = next(true)) {
      giveOutside(emit, true);
      emit(std::string_view(pending_).substr(0, *record), true);
    } else {
      keepOutside(pending_.size());
      giveOutside(emit, true);
    }
    pending_.clear();
    outside_.clear();
    inRecord_ = false;
    afterLineFeed_ = true;
    skipping_ = false;
    skippingLine_ = false;
  }

private:
  // The length of the record at the start of pending_ when it is complete (or the file ends,
  // or it is too long and is cut), after dropping text that belongs to no record.
  std::optional<size_t> next(bool atEnd);
  void drop(size_t length);
  // Moves the first `length` bytes of pending_ to the text outside records (dropped while the
  // rest of a cut record is skipped).
  void keepOutside(size_t length);
  // Hands the text outside records to emit: all of it, or only its whole lines. A line that
  // reaches kMaxRecordText is given cut there, and its rest is dropped up to its line feed.
  template <typename Emit> void giveOutside(Emit &&emit, bool all) {
    size_t length = outside_.size();
    if (!all) {
      const size_t lineEnd = outside_.rfind('\n');
      length = lineEnd == std::string::npos ? 0 : lineEnd + 1;
      if (outside_.size() - length >= kMaxRecordText) {
        if (length > 0) {
          emit(std::string_view(outside_).substr(0, length), false);
        }
        emit(std::string_view(outside_).substr(length, kMaxRecordText), false);
        outside_.clear();
        skippingLine_ = true;
        return;
      }
    }
    if (length > 0) {
      emit(std::string_view(outside_).substr(0, length), false);
      outside_.erase(0, length);
    }
  }

  std::string pending_;
  std::string outside_;
  bool inRecord_ = false;     // pending_ starts with a record start
  bool afterLineFeed_ = true; // the byte before pending_ was a line feed (or there was none)
  bool skipping_ = false;     // the rest of a record that was cut
  bool skippingLine_ = false; // the rest of a line outside records that was cut
};

// One file of a trace, open for reading.
struct TraceFile {
  std::string name;
  int fd = -1;
  struct stat info {};
};

// The files of a trace, opened through the library's safe path resolver: every directory on
// the way and each file are reached without following another user's link or passing into
// another user's ground, and each must be a regular file (a FIFO or device is refused without
// blocking), and none larger than a trace file can grow (PTM_TRACE_LOG_MAX_LIMIT bytes; such
// a file, FILE itself too, is left out unread at once). Oldest first: the numbered siblings FILE.00
// ... FILE.99 that exist, by the time they were last written (then by number), then FILE itself
// when it exists. A sibling is shown only when it is owned by FILE's owner (by the caller when FILE
// is missing): another one, or one that cannot be opened, is left out and named in `skipped` with
// the reason. `error` tells why FILE's directory cannot be reached, or FILE cannot be opened
// although it exists (the list is then empty); a FILE left out for its size goes to `skipped`
// instead.
struct TraceFiles {
  std::vector<TraceFile> files;
  std::vector<std::string> skipped;
  std::string error;
  int errorNumber = 0; // the errno behind `error`

  TraceFiles() = default;
  TraceFiles(const TraceFiles &) = delete;
  TraceFiles &operator=(const TraceFiles &) = delete;
  TraceFiles(TraceFiles &&other) noexcept;
  ~TraceFiles();
};
TraceFiles openTraceFiles(const std::string &path);

// Opens one file of a trace as openTraceFiles does (a file larger than a trace file can grow
// is refused with EFBIG). The descriptor, its fstat in info; -1 with `why` set (see
// refusalText).
int openTraceFileForReading(const std::string &path, struct stat &info, std::string &why);

// The reason the safe path resolver gave (its errno), in words.
std::string refusalText(int error);

} // namespace kvxtool

#endif // KVXTOOL_TRACE_RECORDS_H
