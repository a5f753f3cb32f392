// SPDX-License-Identifier: MIT
// Why a load failed: the line it stopped at and what is wrong with that line, kept in the
// library slot for clients that show more than the catalogue's message; and what a load that
// succeeded read but could not keep, which a save must not silently drop.
#include <algorithm>
#include <cstring>

#include "datafile/internal.h"

namespace {

bool isWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

void setReason(lviLoadFailure *out, int32_t reason, const char *detail = "",
               size_t detailLength = 0) {
  out->reason = reason;
  detailLength = std::min(detailLength, sizeof out->detail - 1);
  std::memcpy(out->detail, detail, detailLength);
  out->detail[detailLength] = '\0';
}

} // namespace

// Walks the same checks as the line classifier, in its order, and names the first that fails.
void lviDescribeMalformed(const char *line, bool lastKeyWasSum, lviLoadFailure *out) {
  const bool afterSum = lastKeyWasSum && line[0] == 'L' && isDigit(line[1]);
  if (!afterSum) {
    if (const char *refused = std::strpbrk(line, "<>#@?"); refused != nullptr) {
      setReason(out, LVI_LOAD_CHARACTER, refused, 1);
      return;
    }
    if (std::strchr(line, '[') != nullptr) {
      if (std::strchr(line, ']') == nullptr) {
        setReason(out, LVI_LOAD_NO_CLOSE);
        return;
      }
      const char *p = line;
      while (isWhite(*p) || *p == '[') {
        ++p;
      }
      const char *start = p;
      while (*p != '\0' && !isWhite(*p) && *p != ']') {
        ++p;
      }
      if (static_cast<size_t>(p - start) > LVI_MAX_SECTION_NAME) {
        setReason(out, LVI_LOAD_SECTION_NAME);
        return;
      }
      setReason(out, LVI_LOAD_VERSION);
      return;
    }
  }
  const char *p = line;
  while (*p != '\0' && !isWhite(*p) && *p != '=') {
    ++p;
  }
  const auto nameLength = static_cast<size_t>(p - line);
  if (nameLength > LVI_MAX_KEY_NAME) {
    setReason(out, LVI_LOAD_KEY_NAME);
    return;
  }
  while (isWhite(*p) || *p == '=') {
    ++p;
  }
  size_t valueLength = std::strcspn(p, "\n");
  if (valueLength > LVI_MAX_VALUE) {
    setReason(out, LVI_LOAD_VALUE);
  } else if (nameLength == 0) {
    setReason(out, LVI_LOAD_EMPTY_KEY_NAME);
  } else {
    setReason(out, LVI_LOAD_EMPTY_VALUE);
  }
}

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

void lviNoteDropped(lviLoadFindings *findings, uint32_t line, int32_t reason) {
  if (findings->droppedLines++ == 0) {
    findings->firstDroppedLine = line;
    findings->firstDropReason = reason;
  }
}

int32_t lviCheckNothingDropped(vmsgContext *ctx, const lviFile *file, uint32_t saveFlags) {
  if (file->findings.droppedLines == 0 || (saveFlags & LVI_SAVE_DROP_UNREAD) != 0) {
    return 0;
  }
  const char *why = "a second system section";
  if (file->findings.firstDropReason == LVI_DROP_TEXT) {
    why = "text with neither \"=\" nor \"[\"";
  } else if (file->findings.firstDropReason == LVI_DROP_BEFORE_HEADER) {
    why = "a key line before the first section header";
  }
  vmsgAdd(ctx, lviErrorTable, LVI_ERR_UNREAD_LINES, VMSG_ERROR,
          static_cast<unsigned>(file->findings.firstDroppedLine), why);
  return LVI_ERR_UNREAD_LINES;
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
