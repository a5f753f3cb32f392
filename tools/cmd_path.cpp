// SPDX-License-Identifier: MIT
// kvxtool path: canonical paths (vCanonicalPath) and programs along PATH (vFindInPath).
#include <cstring>
#include <span>

#include "kvxrt/platform/file.h"
#include "kvxrt/platform/query.h"
#include "kvxrt/vmsg.h"
#include "kvxtool.h"
#include "text_out.h"

namespace kvxtool {

namespace {

// Runs `each` on every name after the action, copied into a path buffer, with one message
// context for all of them; a name too long for the buffer fails with the library's message.
// The messages are printed at the end. The status of the last name that failed (kExitUsage
// for one too long); a usage error when there is no name or an empty one.
template <typename Each> int forEachPath(const Command &command, const Arguments &args, Each each) {
  const std::span<const std::string> names = std::span(args.positional).subspan(1);
  if (names.empty()) {
    return usageError(command, "no name given");
  }
  for (const std::string &name : names) {
    if (name.empty()) {
      return usageError(command, "empty name");
    }
  }
  vmsgContext context{};
  int status = kExitOk;
  for (const std::string &name : names) {
    char path[kMaxPath + 1];
    if (!copyPath(context, name, path)) {
      status = kExitUsage;
    } else if (const int result = each(context, name, path); result != kExitOk) {
      status = result;
    }
  }
  printMessages(context);
  vmsgClear(&context);
  return status;
}

int canon(const Command &command, const Arguments &args) {
  return forEachPath(command, args, [](vmsgContext &, const std::string &, char *path) {
    vCanonicalPath(path);
    std::printf("%s\n", forPeople(path).c_str());
    return kExitOk;
  });
}

int which(const Command &command, const Arguments &args) {
  return forEachPath(
      command, args, [&command](vmsgContext &context, const std::string &name, char *program) {
        char found[kMaxPath + 1];
        int result = vFindInPath(&context, nullptr, program, found, static_cast<int>(sizeof found));
        // A name with a separator is not searched: the library hands back its absolute path,
        // which must still name an executable file.
        if (result == 0 && name.find('/') != std::string::npos &&
            qelCheckExecutableFile(&context, found) != 0) {
          return kExitNotFound;
        }
        if (result == 0) {
          std::printf("%s\n", forPeople(found).c_str());
          return kExitOk;
        }
        if (result == 128) {
          return failure(command, name + ": the working directory cannot be read", kExitSystem);
        }
        return failure(command, name + ": not found along PATH", kExitNotFound);
      });
}

constexpr ActionDef kPathActions[] = {
    {"canon",
     "NAME...",
     "print the canonical path of each NAME: absolute, with the symbolic links and\n"
     "\"..\" of its directory resolved; a name whose directory does not exist is\n"
     "printed as it is",
     {},
     "kvxtool path canon ../lib",
     canon},
    {"which",
     "PROGRAM...",
     "print the absolute path of the first executable PROGRAM along PATH; exit 1 when\n"
     "one is not found",
     {},
     "kvxtool path which sh",
     which},
};

} // namespace

constinit const Command kPathCommand = {.name = "path",
                                        .summary = "canonical paths and programs along PATH",
                                        .actions = kPathActions,
                                        .help = "Names are at most 255 characters long.\n"};

} // namespace kvxtool
