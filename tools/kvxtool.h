// SPDX-License-Identifier: MIT
// kvxtool: the command-line program that carries kvxrt. Shared parts of its subcommands.
//
// Exit status of every subcommand, one meaning each (the constants below); the reason is
// printed on standard error (the library's messages with their labels and identifiers,
// word-wrapped as the reporter does).
#ifndef KVXTOOL_KVXTOOL_H
#define KVXTOOL_KVXTOOL_H

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvxrt/vmsg.h"

namespace kvxtool {

// The exit statuses that tell one outcome each, the same in every command: done; nothing
// matched (a file, section, key, message, lock or record that is not there); bad usage; the
// input is damaged or not what was asked for (findings, differing sums, not a data or trace
// file), though what could be read was printed; a lock wait ran out; a write was refused or
// failed with the file left as it was; and the system refused or failed otherwise (a
// permission to read, an I/O error, memory, a semaphore set, standard output), where none of
// the others says what happened.
constexpr int kExitOk = 0;
constexpr int kExitNotFound = 1;
constexpr int kExitUsage = 2;
constexpr int kExitDamaged = 3;
constexpr int kExitBusy = 4;
constexpr int kExitWriteRefused = 5;
constexpr int kExitSystem = 6;

// The table of exit statuses as --help and the manual page print it: one "N  meaning" line
// each, in order.
struct ExitStatusDef {
  int status;
  const char *meaning;
};
std::span<const ExitStatusDef> exitStatuses();

// Paths and names handed to the library live in 256-byte buffers.
constexpr size_t kMaxPath = 255;

// The base of a holder that releases what it holds when it goes (a library handle, a file
// made, a compiled pattern): it is neither copied nor assigned, so that it is released once.
struct NoCopy {
  NoCopy() = default;
  NoCopy(const NoCopy &) = delete;
  NoCopy &operator=(const NoCopy &) = delete;
};

// An option as the parser, the help, the manual page and the completion scripts all read it:
// "--name VALUE", "--name=VALUE", "-s VALUE" for each letter of `shortNames`, or a flag
// without a value (`value` null).
struct OptionDef {
  const char *name;
  const char *shortNames; // "" when there is none
  const char *value;      // the value's placeholder in help ("N", "FILE"); null for a flag
  const char *help;       // what it does, lines broken with '\n'
  const char *aliasOf;    // another option of the command that this one stands for, or null
  const char *choices;    // the values completion offers, blank-separated, or null
};

struct Command;
struct Arguments;

// What an action, or a command without actions, does once its arguments are parsed and have
// passed the checks every command shares (startCommand); returns the exit status.
using Handler = int (*)(const Command &command, const Arguments &args);

// An action of a subcommand ("data get"): its operands, what it does, the options it takes,
// an example and its handler. The option names are those of the command's OptionDef table.
struct ActionDef {
  const char *name;
  const char *operands; // "FILE SECTION KEY"
  const char *summary;  // lines broken with '\n'
  std::span<const char *const> options;
  const char *example; // one command line or more, broken with '\n'
  Handler run;
};

// One top-level subcommand. A command with actions takes the action as its first argument
// and runs the action's handler; one without (msg, help) takes `operands` and the options of
// `ownOptions`, and runs `run`. `help` holds the notes printed after the generated parts of
// its help. `first` names what its first argument is, for the usage error "no <first>
// given".
struct Command {
  const char *name;
  const char *summary;
  std::span<const ActionDef> actions = {};
  std::span<const OptionDef> options = {};
  const char *operands = nullptr;
  std::span<const char *const> ownOptions = {};
  const char *help = nullptr;
  const char *first = "action";
  Handler run = nullptr; // null for a command with actions
};

// The subcommands, each defined with its tables and handlers in its own cmd_*.cpp.
extern const Command kDataCommand;       // cmd_data.cpp
extern const Command kMsgCommand;        // cmd_msg.cpp
extern const Command kTraceCommand;      // cmd_trace.cpp
extern const Command kLockCommand;       // cmd_lock.cpp
extern const Command kPathCommand;       // cmd_path.cpp
extern const Command kHelpCommand;       // cmd_help.cpp
extern const Command kCompletionCommand; // cmd_help.cpp

// Every subcommand, in the order the help lists them: the one list that dispatch, the help,
// the manual page and the completion scripts walk (kvxtool.cpp).
std::span<const Command *const> commands();

// The subcommand of that name, or null.
const Command *findCommand(std::string_view name);

// The action of the command with that name, or null.
const ActionDef *findAction(const Command &command, std::string_view name);

// Parsed arguments: everything after the subcommand name. Options may stand anywhere; "--"
// ends them. A bare "--help" or "-h" asks for help. An alias is stored under the name of the
// option it stands for.
struct Arguments {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> spelled; // each option's name as given (an alias's own), in order
  bool help = false;
  const ActionDef *action = nullptr; // the action named first, when the command has actions

  bool has(std::string_view name) const;
  // The value of the last occurrence, or null.
  const std::string *value(std::string_view name) const;
};

// Parses argv[0..argc) against the command's options. On an unknown option, a missing value,
// a value given to a flag or an option given twice (alias or not), prints the usage error and
// returns false (the caller exits with kExitUsage).
bool parseArguments(const Command &command, int argc, char **argv, Arguments &out);

// Parses a subcommand's arguments and answers what every subcommand answers alike: a bad
// option (the usage error printed, kExitUsage), --help (the help of the command, or of the
// action named first, printed; kExitOk), no positional argument at all (the usage error
// "no <first> given"), an unknown action and an option that the action does not take (usage
// errors). Returns that exit status, or nothing when the subcommand goes on with `out`.
std::optional<int> startCommand(const Command &command, int argc, char **argv, Arguments &out);

// Runs a subcommand on its arguments (everything after its name): startCommand, then the
// handler of the action named first, or the command's own. Returns the exit status.
int runCommand(const Command &command, int argc, char **argv);

// The usage error for an action the subcommand does not know; returns kExitUsage.
int unknownAction(const Command &command, const std::string &action);

// Prints "kvxtool <command>: <text>", the usage lines and a pointer to --help to standard
// error; returns kExitUsage.
int usageError(const Command &command, const std::string &text);

// Prints the usage lines and the help text of the command to standard output; returns
// kExitOk.
int printHelp(const Command &command);

// Prints the usage, description, options and example of one action; returns kExitOk.
int printActionHelp(const Command &command, const ActionDef &action);

// The usage line of an action without "usage: ": "kvxtool data get FILE SECTION KEY [...]".
std::string usageLine(const Command &command, const ActionDef *action);

// The option of the command with that long name, or null.
const OptionDef *findOption(const Command &command, std::string_view name);

// The options an action takes (or a command without actions), in the order of the
// command's option table.
std::vector<const OptionDef *> optionsOf(const Command &command, const ActionDef *action);

// Prints "kvxtool <command>: <text>" to standard error; returns status.
int failure(const Command &command, const std::string &text, int status);

// The longest wait for a busy lock that --wait SECONDS (a whole or decimal number, at most
// kMaxLockWaitSeconds) or --no-wait asks for, in milliseconds, or `otherwise` when neither is
// given. False, with the usage error printed, for SECONDS of another form or both options.
constexpr long kMaxLockWaitSeconds = 86400;
bool lockWait(const Command &command, const Arguments &args, int32_t otherwise, int32_t &ms);

// Who holds a lock, from kvxrt::namedLockHolder: "process 123", "a process this PID namespace
// cannot see", or "another process" where the system cannot tell.
std::string lockHolderText(int holder);

// The options --wait and --no-wait, for the option table of a command that takes a lock
// (the command's help tells how long it waits without them).
constexpr OptionDef kWaitOption = {
    "wait",
    "",
    "SECONDS",
    "wait at most SECONDS for a lock that another process holds (0: one try);\n"
    "on a terminal a wait of more than a second says for whom it waits",
    nullptr,
    nullptr};
constexpr OptionDef kNoWaitOption = {
    "no-wait", "", nullptr, "do not wait for a busy lock: fail at once (exit 4)", nullptr, nullptr};

// Word-wraps one message line as the reporter does and prints it, with the blanks that end
// its lines dropped, to `stream`.
void printWrapped(FILE *stream, const char *line);

// Flushes standard output: true when all that was written to it so far went out. The first
// failure is kept; the tool then reports it and exits kExitSystem whatever the command
// returned.
bool flushOutput();

// Prints every message of the context, oldest first, word-wrapped, to standard error.
void printMessages(const vmsgContext &context);

// Copies text into a kMaxPath + 1 byte buffer. A longer text is refused: message 143 of the
// utility catalogue is added to `context` and false returned.
bool copyPath(vmsgContext &context, const std::string &text, char (&buffer)[kMaxPath + 1]);

// The top-level usage: the commands with their summaries and the exit statuses; returns 0.
int printTopUsage(FILE *stream);

// The tool's version line, "kvxtool X.Y.Z".
void printVersion();

} // namespace kvxtool

#endif // KVXTOOL_KVXTOOL_H
