// SPDX-License-Identifier: MIT
// Why a load failed: the line it stopped at and what is wrong with that line, kept in the
// library slot for clients that show more than the catalogue's message; and what a load that
// succeeded read but could not keep, which a save must not silently drop.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "datafile/dropped_lines.h"
#include "datafile/internal.h"
#include "kvxrt/base/lock.h"

namespace {

void setReason(lviLoadFailure *out, int32_t reason, const char *detail = "",
               size_t detailLength = 0) {
  out->reason = reason;
  detailLength = std::min(detailLength, sizeof out->detail - 1);
  std::memcpy(out->detail, detail, detailLength);
  out->detail[detailLength] = '\0';
}

} // namespace

void lviNoteLoadFailure(lviLib *lib, uint32_t line, int32_t reason, const char *detail,
                        size_t detailLength) {
  if (lib == nullptr) {
    return;
  }
  lib->lastLoad.line = line;
  setReason(&lib->lastLoad, reason, detail, detailLength);
}

extern "C" int32_t lviGetLoadFailure(int32_t *lib, lviLoadFailure *failure) {
  if (lib == nullptr || failure == nullptr) {
    return LVI_ERR_PARAM;
  }
  const lviLib *entry = lviSlot(*lib);
  if (entry == nullptr) {
    return LVI_ERR_BAD_LIB;
  }
  *failure = entry->lastLoad;
  return 0;
}

lviLoadFindings lviNoFindings() {
  lviLoadFindings none{};
  none.statedSections = -1;
  return none;
}

void lviNoteDropped(lviLoadNotes *findings, uint32_t line, int32_t reason) {
  if (findings->droppedLines++ == 0) {
    findings->firstDroppedLine = line;
    findings->firstDropReason = reason;
  }
  lviFile *file = findings->file;
  if (file == nullptr || findings->droppedLines > kLviDroppedLinesKept) {
    return;
  }
  if (file->droppedLines == nullptr) {
    // Dropped lines are rare: the room for all the numbers kept comes with the first.
    file->droppedLines =
        static_cast<uint32_t *>(ptmMalloc(kLviDroppedLinesKept * sizeof(uint32_t)));
    file->droppedLinesKept = 0;
    if (file->droppedLines == nullptr) {
      findings->file = nullptr; // counted by the findings only
      return;
    }
  }
  file->droppedLines[file->droppedLinesKept++] = line;
}

void lviForgetDropped(lviFile *file) {
  std::free(file->droppedLines);
  file->droppedLines = nullptr;
  file->droppedLinesKept = 0;
}

uint32_t lviDroppedLineNumbers(const lviFile *file, const uint32_t **lines) {
  *lines = file != nullptr ? file->droppedLines : nullptr;
  return *lines != nullptr ? file->droppedLinesKept : 0;
}

int32_t lviCheckNothingDropped(vmsgContext *ctx, const lviFile *file, uint32_t saveFlags) {
  if (file->findings.droppedLines == 0 || (saveFlags & LVI_SAVE_DROP_UNREAD) != 0) {
    return 0;
  }
  const char *why = "a second system section";
  switch (file->findings.firstDropReason) {
  case LVI_DROP_TEXT:
    why = "text with neither \"=\" nor \"[\"";
    break;
  case LVI_DROP_BEFORE_HEADER:
    why = "a key line before the first section header";
    break;
  case LVI_DROP_NUL:
    why = "a NUL byte with text after it";
    break;
  case LVI_DROP_UNREAD_REST:
    why = "the load stopped there, the rest of the file unread";
    break;
  default:
    break;
  }
  char text[192];
  std::snprintf(text, sizeof text,
                "The file holds lines the store cannot read, the first at line %u (%s); saving "
                "would drop them",
                static_cast<unsigned>(file->findings.firstDroppedLine), why);
  return lviReportText(ctx, LVI_ERR_UNREAD_LINES, text);
}

extern "C" int32_t lviGetLoadFindings(lviFile *file, lviLoadFindings *findings) {
  lviLib *lib = nullptr;
  if (const int32_t status = kvxrt::datafile::checkFile(file, &lib); status != 0) {
    return status;
  }
  if (findings == nullptr) {
    return LVI_ERR_PARAM;
  }
  *findings = file->findings;
  return 0;
}
