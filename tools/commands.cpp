// SPDX-License-Identifier: MIT
// kvxtool: the table of subcommands, their actions and options. The parser, --help, the
// manual page and the completion scripts are all made from it, so that none of them can say
// what another does not.
#include "kvxtool.h"

namespace kvxtool {

namespace {

const Command kCommands[] = {kDataCommand, kMsgCommand,  kTraceCommand,     kLockCommand,
                             kPathCommand, kHelpCommand, kCompletionCommand};

} // namespace

std::span<const Command> commands() {
  return kCommands;
}

} // namespace kvxtool
