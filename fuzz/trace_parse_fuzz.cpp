// SPDX-License-Identifier: MIT
// The trace-record reader of `trace show` on arbitrary bytes, and on records written by the
// library's own trace writer.
//
// Promises checked, on the whole input taken as a trace file's text: the record starts are
// exactly the places that begin with the record's opening text at the start of the text or
// after a line feed, in order; every record parses without leaving its text: its fields are
// pieces of it (a record that does not follow the layout keeps its whole text as the
// message), the name field is no longer than the writer makes it, and a known operation is
// named only for a name field that leads to it.
//
// When bit 0 of byte 0 is set, the bytes after it also describe one record (byte 1: bit 0 an
// error record; byte 2: the operation, a client-facing name or the following text; then the
// line and error number, four bytes each; then the message up to the end or a NUL). The
// record is written through the trace writer to a handler and must parse back to the same
// fields, unless its message or name holds text that the layout cannot tell from its own
// separators.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kvxrt/trace.h"
#include "trace_records.h"

using fuzzsupport::InputReader;
using kvxtool::kRecordStart;
using kvxtool::TraceRecord;

namespace {

constexpr size_t kMessageLimit = 2498;

std::string collected;

int32_t collect(int32_t /*level*/, const char *text, int32_t length) {
  collected.append(text, static_cast<size_t>(length));
  return 0;
}

// Whether `piece` lies within `text`: a substring of it (an empty piece always does).
bool within(std::string_view text, const std::string &piece) {
  return piece.size() <= text.size() && text.find(piece) != std::string_view::npos;
}

void checkRecord(std::string_view text, const TraceRecord &record) {
  if (!record.wellFormed) {
    FUZZ_CHECK(record.message == text);
    return;
  }
  FUZZ_CHECK(text.substr(0, kRecordStart.size()) == kRecordStart);
  FUZZ_CHECK(record.name.size() < PTM_TRACE_NAME_FIELD_SIZE);
  FUZZ_CHECK(within(text, record.time));
  FUZZ_CHECK(within(text, record.name));
  FUZZ_CHECK(within(text, record.message));
  FUZZ_CHECK(within(text, record.errorName));
  FUZZ_CHECK(record.time.size() + record.name.size() + record.message.size() +
                 record.errorName.size() <
             text.size());
  FUZZ_CHECK(!record.error || record.message.empty());
  if (!record.operation.empty()) {
    const char *operation = kvxtool::operationOf(record.name);
    FUZZ_CHECK(operation != nullptr && record.operation == operation);
  }
}

void checkText(std::string_view text) {
  const std::vector<size_t> starts = kvxtool::recordStarts(text);
  size_t next = 0;
  for (size_t at = 0; (at = text.find(kRecordStart, at)) != std::string_view::npos; ++at) {
    if (at == 0 || text[at - 1] == '\n') {
      FUZZ_CHECK(next < starts.size() && starts[next] == at);
      ++next;
    }
  }
  FUZZ_CHECK(next == starts.size());
  for (size_t i = 0; i < starts.size(); ++i) {
    const size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
    const std::string_view piece = text.substr(starts[i], end - starts[i]);
    checkRecord(piece, kvxtool::parseTraceRecord(piece));
  }
  // The pieces cover the text in order; records start where recordStarts says, unless a
  // note line cut them; a note is one line that starts the note text.
  size_t covered = 0;
  for (const kvxtool::TracePiece &piece : kvxtool::splitTrace(text)) {
    FUZZ_CHECK(piece.begin == covered && piece.end > piece.begin && piece.end <= text.size());
    const std::string_view part = text.substr(piece.begin, piece.end - piece.begin);
    FUZZ_CHECK(piece.begin == 0 || text[piece.begin - 1] == '\n' ||
               piece.kind == kvxtool::PieceKind::unparsed);
    if (piece.kind == kvxtool::PieceKind::record) {
      FUZZ_CHECK(std::find(starts.begin(), starts.end(), piece.begin) != starts.end());
    }
    if (piece.kind == kvxtool::PieceKind::note) {
      FUZZ_CHECK(part.substr(0, kvxtool::kNoteStart.size()) == kvxtool::kNoteStart);
      FUZZ_CHECK(part.find('\n') == std::string_view::npos || part.find('\n') == part.size() - 1);
    }
    covered = piece.end;
  }
  FUZZ_CHECK(covered == text.size());
  // The readers' stream, fed in blocks of every size the text's length suggests, splits the
  // text into the same records (no record here reaches the stream's bound).
  if (text.size() >= kvxtool::kMaxRecordText) {
    return;
  }
  for (size_t block : {size_t{1}, size_t{7}, text.size() / 3 + 1}) {
    kvxtool::RecordStream stream;
    size_t seen = 0;
    std::string outside;
    auto compare = [&](std::string_view record, bool isRecord) {
      if (!isRecord) {
        outside.append(record);
        return;
      }
      FUZZ_CHECK(seen < starts.size());
      const size_t end = seen + 1 < starts.size() ? starts[seen + 1] : text.size();
      FUZZ_CHECK(record == text.substr(starts[seen], end - starts[seen]));
      ++seen;
    };
    for (size_t at = 0; at < text.size(); at += block) {
      stream.feed(text.substr(at, block), compare);
    }
    stream.finish(compare);
    FUZZ_CHECK(seen == starts.size());
    // Text outside records is the text before the first record start.
    FUZZ_CHECK(outside == text.substr(0, starts.empty() ? text.size() : starts[0]));
  }
}

// Names the writer shows as they are; every other name is masked.
constexpr const char *kPlainNames[] = {"KTXsetUserErrorFile", "kvxOpenSession", "kvxQueryStatus",
                                       "KTX", "KTXa name that is longer than the field can hold"};

void checkWrittenRecord(InputReader &input) {
  const bool error = (input.byte() & 1) != 0;
  const uint8_t choice = input.byte();
  const int32_t line = input.i32();
  const int32_t errorNumber = input.i32();
  std::string name;
  const size_t tables = std::size(MessageArr_trace) + std::size(MessageArr_vlogutil);
  if (choice < std::size(MessageArr_trace)) {
    name = MessageArr_trace[choice];
  } else if (choice < tables) {
    name = MessageArr_vlogutil[choice - std::size(MessageArr_trace)];
  } else if (choice == tables) {
    name = MessageArr_lmerror[0];
  } else if (choice - tables - 1 < std::size(kPlainNames)) {
    name = kPlainNames[choice - tables - 1];
  } else {
    name = input.text(); // masked unless it holds "KTX"
  }
  const std::string message = input.text();

  collected.clear();
  if (error) {
    ptmTrace(PTM_TRACE_ERROR, name.c_str(), line, errorNumber);
  } else {
    ptmTrace(PTM_TRACE_INFO, name.c_str(), line, "%s", message.c_str());
  }
  char field[PTM_TRACE_NAME_FIELD_SIZE];
  const std::string nameField(field, ptmTraceNameField(name.c_str(), field));
  // Texts the layout cannot tell from its separators: a line feed in a name, ", Line : " in
  // a name, a message that starts as an error line does, a record's opening text on a line of
  // its own.
  if (nameField.find('\n') != std::string::npos ||
      nameField.find(", Line : ") != std::string::npos ||
      (!error && message.rfind("\tError# : ", 0) == 0) ||
      collected.find(std::string("\n") + std::string(kRecordStart)) != std::string::npos) {
    return;
  }
  const std::vector<size_t> starts = kvxtool::recordStarts(collected);
  FUZZ_CHECK(starts.size() == 1 && starts[0] == 0);
  const TraceRecord record = kvxtool::parseTraceRecord(collected);
  if (!record.wellFormed) {
    std::fprintf(stderr, "not well formed:\n%s", collected.c_str());
  }
  FUZZ_CHECK(record.wellFormed);
  FUZZ_CHECK(record.name == nameField);
  FUZZ_CHECK(record.line == line);
  FUZZ_CHECK(record.error == error);
  if (error) {
    FUZZ_CHECK(record.errorNumber == errorNumber);
    const char *errorName =
        errorNumber >= 0 && errorNumber < PTM_ERR_NAME_COUNT ? errNameTable[errorNumber] : "";
    FUZZ_CHECK(record.errorName == errorName);
  } else {
    FUZZ_CHECK(record.message == message.substr(0, kMessageLimit));
  }
  const char *operation = kvxtool::operationOf(nameField);
  FUZZ_CHECK(record.operation == (operation != nullptr ? operation : ""));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    ptmSetTraceLevel(PTM_TRACE_ALL);
    ptmSetUserTraceHandler(collect);
    return true;
  }();
  (void)ready;
  checkText(std::string_view(reinterpret_cast<const char *>(data), size));
  InputReader input(data, size);
  if ((input.byte() & 1) != 0) {
    checkWrittenRecord(input);
  }
  return 0;
}
