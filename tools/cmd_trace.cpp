// kvxtool trace unmask: the name field a trace record shows for an operation, and the
// operation behind a masked name read from a trace file.
#include <cctype>
#include <cstring>
#include <iterator>
#include <span>

#include "kvxrt/trace.h"
#include "kvxtool.h"

namespace kvxtool {

namespace {

constexpr size_t kMaskedLength = 16;

// The operations whose names the library traces, from its operation-name tables.
constexpr std::span<const char *const> kNameTables[] = {MessageArr_trace, MessageArr_vlogutil,
                                                        MessageArr_lmerror};

// The name field of a trace record for `name`.
std::string nameField(const char *name) {
  char field[PTM_TRACE_NAME_FIELD_SIZE];
  size_t length = ptmTraceNameField(name, field);
  return std::string(field, length);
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
  if (std::optional<int> done = startCommand(command, argc, argv, {}, "action", args)) {
    return *done;
  }
  if (args.positional.front() != "unmask") {
    return unknownAction(command, args.positional.front());
  }
  if (args.positional.size() < 2) {
    return usageError(command, "no name given");
  }
  int status = kExitOk;
  for (auto arg = std::next(args.positional.begin()); arg != args.positional.end(); ++arg) {
    if (!isMaskedName(*arg)) {
      std::printf("%s  %s\n", nameField(arg->c_str()).c_str(), arg->c_str());
    } else if (const char *name = findOperation(*arg); name != nullptr) {
      std::printf("%s  %s\n", nameField(name).c_str(), name);
    } else {
      status = failure(command, *arg + ": not the masked name of a known operation");
    }
  }
  return status;
}

} // namespace kvxtool
