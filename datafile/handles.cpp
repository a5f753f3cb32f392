// SPDX-License-Identifier: MIT
// Library handles and the store's messages: the message catalogue, the table of library
// handles, the report routines and message access, and the stdio line routines of file mode.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "datafile/internal.h"
#include "kvxrt/base/lock.h"

// Every element is selected by a store status that lviReport adds without arguments, and a
// client may report any status the same way: no element holds a conversion. A text with detail
// (the line and reason of 22, the cause of 3 and 12) goes through lviReportText.
constexpr vmsgTable lviErrorTable = {
    "LVI",
    "22",
    "Error : The given file does not exist",
    "Error : The user is not authorized to perform specified operation",
    "Error : Bad Handle passed by the user",
    "Error : Encountered while writing",
    "Error : No matching section found",
    "Error : No matching key found",
    "Error : File is found to be tampered",
    "Error : Bad LIB handle passed by the user",
    "Error : Too many files open",
    "Error : Check the calling parameters",
    "Error : File can not be opened",
    "Error : No more Handle available",
    "Error : No more resources available",
    "Error : No more element in the list",
    "Error : Invalid Key-Name passed by the user",
    "Error : Key already exists",
    "Error : Invalid Section-Name passed by the user",
    "Error : Section already exists",
    "Error : Invalid Section-Version passed by the user",
    "Error : Invalid Key-Value passed by the user",
    "Error : The file holds lines the store cannot read; saving would drop them",
    "",
};

namespace {

constexpr bool holdsConversion(const char *text) {
  for (; *text != '\0'; ++text) {
    if (*text == '%') {
      return true;
    }
  }
  return false;
}

constexpr bool noElementHoldsConversion() {
  for (const char *text : lviErrorTable) {
    if (holdsConversion(text)) {
      return false;
    }
  }
  return true;
}

} // namespace

static_assert(std::size(lviErrorTable) == 24, "prefix, highest index, texts 2..22, closing \"\"");
static_assert(noElementHoldsConversion(), "a store status is reported without arguments");

namespace {

lviLib libTable[LVI_MAX_LIBS];

} // namespace

lviLib *lviSlot(int32_t lib) {
  if (lib < 0 || lib >= LVI_MAX_LIBS || libTable[lib].msgContext == nullptr) {
    return nullptr;
  }
  return &libTable[lib];
}

int32_t lviReport(vmsgContext *ctx, int32_t code) {
  vmsgAdd(ctx, lviErrorTable, code, VMSG_ERROR);
  return code;
}

int32_t lviReportText(vmsgContext *ctx, int32_t code, const char *text) {
  char line[VMSG_BUF_SIZE];
  vmsgMakePrefix(lviErrorTable, code, VMSG_ERROR, line, static_cast<int>(sizeof line));
  const size_t used = std::strlen(line);
  std::snprintf(line + used, sizeof line - used, "Error : %s", text);
  vmsgAddText(ctx, line, VMSG_ERROR);
  return code;
}

int32_t lviStdReadLine(char *buffer, int32_t size, FILE *stream, void * /*userData*/) {
  if (buffer == nullptr) {
    return LVI_ERR_PARAM;
  }
  if (size < 2 || stream == nullptr || std::fgets(buffer, size, stream) == nullptr) {
    if (size > 0) {
      std::memset(buffer, 0, static_cast<size_t>(size));
    }
    return LVI_ERR_END;
  }
  return 0;
}

int32_t lviStdWriteLine(const char *line, FILE *stream, void * /*userData*/) {
  if (line == nullptr || stream == nullptr || std::fputs(line, stream) < 0) {
    return LVI_ERR_PARAM;
  }
  return 0;
}

// ---- Library handles and messages -----------------------------------------------------

namespace {

// The slot behind a caller's library handle: 11 for a null pointer, 9 for a handle that is not
// valid (neither reported, as there is no context to report into).
int32_t callerSlot(const int32_t *lib, lviLib **entry) {
  if (lib == nullptr) {
    return LVI_ERR_PARAM;
  }
  *entry = lviSlot(*lib);
  return *entry == nullptr ? LVI_ERR_BAD_LIB : 0;
}

// Stores in *out the number that `get` (a getter of the message context) gives for the
// messages behind a caller's library handle: the status of callerSlot, -2 for a null out,
// else the getter's status (*out then holds what it gave, 0 when it gave nothing).
template <typename Get> int32_t getNumber(const int32_t *lib, int32_t *out, Get get) {
  lviLib *entry = nullptr;
  if (const int32_t status = callerSlot(lib, &entry); status != 0) {
    return status;
  }
  if (out == nullptr) {
    return -2;
  }
  int value = 0;
  const int status = get(entry->msgContext, &value);
  *out = value;
  return status;
}

} // namespace

extern "C" {

int32_t lviInitLib(int32_t *lib, uint64_t seed, int32_t ioMode, lviEncodeRtn encode,
                   lviDecodeRtn decode, lviReadLineRtn readLine, lviWriteLineRtn writeLine) {
  if (lib == nullptr) {
    return LVI_ERR_PARAM;
  }
  *lib = -1;
  if (ioMode != LVI_IO_FILE && ioMode != LVI_IO_CALLER) {
    return LVI_ERR_PARAM;
  }
  auto *ctx = static_cast<vmsgContext *>(ptmMalloc(sizeof(vmsgContext)));
  if (ctx == nullptr) {
    return LVI_ERR_NO_MEMORY;
  }
  vmsgInit(ctx);
  if (ioMode == LVI_IO_CALLER && (readLine == nullptr || writeLine == nullptr)) {
    std::free(ctx);
    return LVI_ERR_PARAM;
  }
  int32_t slot = 0;
  while (slot < LVI_MAX_LIBS && libTable[slot].msgContext != nullptr) {
    ++slot;
  }
  if (slot == LVI_MAX_LIBS) {
    std::free(ctx);
    return LVI_ERR_NO_HANDLE;
  }
  lviLib &entry = libTable[slot];
  entry.index = slot;
  entry.msgContext = ctx;
  entry.ioMode = ioMode;
  if (ioMode == LVI_IO_CALLER) {
    entry.rtnReadLine = readLine;
    entry.rtnWriteLine = writeLine;
  } else {
    entry.rtnReadLine = lviStdReadLine;
    entry.rtnWriteLine = lviStdWriteLine;
  }
  entry.rtnEncode = encode != nullptr ? encode : lviDefaultEncode;
  entry.rtnDecode = decode != nullptr ? decode : lviDefaultDecode;
  entry.seed = decode != nullptr ? seed : lviDefaultSeed;
  entry.lockWaitMs = LVI_LOCK_WAIT_MS;
  entry.lockNoticeMs = 0;
  entry.lockWaiting = nullptr;
  entry.lockWaitingData = nullptr;
  *lib = slot;
  return 0;
}

int32_t lviFreeLib(int32_t *lib) {
  if (lib == nullptr) {
    return LVI_ERR_PARAM;
  }
  if (*lib < 0 || *lib >= LVI_MAX_LIBS) {
    return LVI_ERR_BAD_LIB;
  }
  lviLib &entry = libTable[*lib];
  if (entry.msgContext != nullptr) {
    vmsgClear(entry.msgContext);
    std::free(entry.msgContext);
  }
  lviBlockCacheTrim(&entry.blocks, 0);
  entry = lviLib{};
  return 0;
}

int32_t lviPrintMessages(int32_t *lib, FILE *stream) {
  lviLib *entry = nullptr;
  if (const int32_t status = callerSlot(lib, &entry); status != 0) {
    return status;
  }
  const int printed = vmsgPrint(entry->msgContext, stream, 0);
  const int cleared = vmsgClear(entry->msgContext);
  return printed != 0 ? printed : cleared;
}

int32_t lviGetMessage(int32_t *lib, char *buffer, uint32_t size) {
  if (buffer == nullptr) {
    return LVI_ERR_PARAM;
  }
  // Emptied before anything else, so that a caller printing the buffer after any failure
  // prints nothing; a buffer of size 0 has no byte to empty.
  if (size > 0) {
    buffer[0] = '\0';
  }
  lviLib *entry = nullptr;
  if (const int32_t status = callerSlot(lib, &entry); status != 0) {
    return status;
  }
  if (size == 0) {
    return lviReport(entry->msgContext, LVI_ERR_PARAM);
  }
  const int bounded = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  const int status = vmsgGetText(entry->msgContext, 0, buffer, bounded);
  if (status != 0) {
    return status;
  }
  return vmsgDropFirst(entry->msgContext, 1);
}

int32_t lviGetMessageLength(int32_t *lib, int32_t index, int32_t *length) {
  return getNumber(lib, length, [index](vmsgContext *ctx, int *value) {
    return vmsgGetLength(ctx, index, value);
  });
}

int32_t lviGetNumMessages(int32_t *lib, int32_t *count) {
  return getNumber(lib, count, [](vmsgContext *ctx, int *value) {
    vmsgGetCount(ctx, value);
    return 0;
  });
}

} // extern "C"
