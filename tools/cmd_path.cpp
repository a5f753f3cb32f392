// kvxtool path: canonical paths (vCanonicalPath) and programs along PATH (vFindInPath).
#include <cstring>

#include "kvxrt/platform/file.h"
#include "kvxrt/platform/query.h"
#include "kvxrt/vmsg.h"
#include "kvxtool.h"

namespace kvxtool {

namespace {

int canon(const std::vector<std::string> &names) {
  vmsgContext context{};
  int status = kExitOk;
  for (const std::string &name : names) {
    char path[kMaxPath + 1];
    if (!copyPath(context, name, path)) {
      status = kExitFailed;
      continue;
    }
    vCanonicalPath(path);
    std::printf("%s\n", path);
  }
  printMessages(context);
  vmsgClear(&context);
  return status;
}

int which(const Command &command, const std::vector<std::string> &names) {
  vmsgContext context{};
  int status = kExitOk;
  for (const std::string &name : names) {
    char program[kMaxPath + 1];
    if (!copyPath(context, name, program)) {
      status = kExitFailed;
      continue;
    }
    char found[kMaxPath + 1];
    int result = vFindInPath(&context, nullptr, program, found, static_cast<int>(sizeof found));
    // A name with a separator is not searched: the library hands back its absolute path,
    // which must still name an executable file.
    if (result == 0 && name.find('/') != std::string::npos &&
        qelCheckExecutableFile(&context, found) != 0) {
      status = kExitFailed;
    } else if (result == 0) {
      std::printf("%s\n", found);
    } else if (result == 128) {
      status = failure(command, name + ": the working directory cannot be read");
    } else {
      status = failure(command, name + ": not found along PATH");
    }
  }
  printMessages(context);
  vmsgClear(&context);
  return status;
}

} // namespace

int runPath(const Command &command, int argc, char **argv) {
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
  std::string action = args.positional.front();
  std::vector<std::string> names(args.positional.begin() + 1, args.positional.end());
  if (action != "canon" && action != "which") {
    return usageError(command, "unknown action '" + action + "'");
  }
  if (names.empty()) {
    return usageError(command, "no name given");
  }
  for (const std::string &name : names) {
    if (name.empty()) {
      return usageError(command, "empty name");
    }
  }
  return action == "canon" ? canon(names) : which(command, names);
}

} // namespace kvxtool
