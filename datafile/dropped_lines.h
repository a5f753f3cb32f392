// SPDX-License-Identifier: MIT
// The numbers of the lines a load dropped, for a client that tells people what a save that
// drops them (LVI_SAVE_DROP_UNREAD) loses. Internal: kvxtool's --force lists them; the
// exported findings (lviGetLoadFindings) keep the first line and the count only.
#ifndef KVXRT_DATAFILE_DROPPED_LINES_H
#define KVXRT_DATAFILE_DROPPED_LINES_H

#include <cstdint>

#include "kvxrt/datafile.h"

// The most line numbers a load keeps; the count of lviLoadFindings goes on past it.
constexpr uint32_t kLviDroppedLinesKept = 1000;

// The numbers of the lines the load of the open file dropped, in file order: at most
// kLviDroppedLinesKept of them, the count returned and the array in *lines (valid until the
// file is saved or closed). 0 with *lines null when there is none, or when the memory for
// the numbers was not had (the findings still count them).
uint32_t lviDroppedLineNumbers(const lviFile *file, const uint32_t **lines);

#endif // KVXRT_DATAFILE_DROPPED_LINES_H
