// kvxtool trace unmask: the name field a trace record shows for an operation, and the
// operation behind a masked name read from a trace file.
#include <cctype>
#include <cstring>
#include <iterator>
#include <span>

#include "kvxrt/platform/md5.h"
#include "kvxrt/trace.h"
#include "kvxtool.h"

namespace kvxtool {

namespace {

constexpr size_t kMaskedLength = 16;

// The operations whose names the library traces, from its operation-name tables.
constexpr std::span<const char *const> kNameTables[] = {MessageArr_trace, MessageArr_vlogutil,
                                                        MessageArr_lmerror};

// Key of the name masking, as the trace writer holds it.
constexpr char kNameMaskKey[] = "5D0E3A97C2B14F68A0E7D3195B2C4F8E";

// Entry points of the application layer that trace records show under their own names.
constexpr std::string_view kClientEntryPoints[] = {"kvxOpenSession", "kvxCloseSession",
                                                   "kvxSubmitRequest", "kvxQueryStatus"};

// The name field of a trace record for `name`: the name itself (at most 33 characters) for
// client-facing operations, otherwise the first 8 bytes of MD5(name, key, key) in upper-case
// hexadecimal.
std::string nameField(std::string_view name) {
  bool plain = name.find("KTX") != std::string_view::npos;
  for (std::string_view entry : kClientEntryPoints) {
    plain = plain || name == entry;
  }
  if (plain) {
    return std::string(name.substr(0, 33));
  }
  uint8_t key[16] = {};
  ptmHexToBytes(kNameMaskKey, key);
  ptmMd5Context context;
  ptmMd5Init(&context);
  ptmMd5Update(&context, name.data(), name.size());
  ptmMd5Update(&context, key, sizeof key);
  ptmMd5Update(&context, key, sizeof key);
  uint8_t digest[PTM_MD5_DIGEST_SIZE];
  ptmMd5Final(&context, digest);
  std::string field;
  for (size_t i = 0; i < kMaskedLength / 2; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%2.2X", digest[i]);
    field += pair;
  }
  return field;
}

bool isMaskedName(const std::string &text) {
  if (text.size() != kMaskedLength) {
    return false;
  }
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
      return false;
    }
  }
  return true;
}

// The known operation whose masked name is `masked`, or null.
const char *findOperation(std::string masked) {
  for (char &c : masked) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  for (std::span<const char *const> table : kNameTables) {
    for (const char *name : table) {
      if (nameField(name) == masked) {
        return name;
      }
    }
  }
  return nullptr;
}

} // namespace

int runTrace(const Command &command, int argc, char **argv) {
  Arguments args;
  if (!parseArguments(command, argc, argv, {}, args)) {
    return kExitUsage;
  }
  if (args.help) {
    return printHelp(command);
  }
  if (args.positional.empty()) {
    return usageError(command, "no action given");
  }
  if (args.positional.front() != "unmask") {
    return usageError(command, "unknown action '" + args.positional.front() + "'");
  }
  if (args.positional.size() < 2) {
    return usageError(command, "no name given");
  }
  int status = kExitOk;
  for (auto arg = std::next(args.positional.begin()); arg != args.positional.end(); ++arg) {
    if (!isMaskedName(*arg)) {
      std::printf("%s  %s\n", nameField(*arg).c_str(), arg->c_str());
    } else if (const char *name = findOperation(*arg); name != nullptr) {
      std::printf("%s  %s\n", nameField(name).c_str(), name);
    } else {
      status = failure(command, *arg + ": not the masked name of a known operation");
    }
  }
  return status;
}

} // namespace kvxtool
