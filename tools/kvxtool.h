// SPDX-License-Identifier: MIT
// kvxtool: the command-line program that carries kvxrt. Shared parts of its subcommands.
//
// Exit status of every subcommand: 0 success, 1 a failure (the library's messages printed
// on standard error with their labels and identifiers, word-wrapped as the reporter does),
// 2 bad usage.
#ifndef KVXTOOL_KVXTOOL_H
#define KVXTOOL_KVXTOOL_H

#include <cstdio>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvxrt/vmsg.h"

namespace kvxtool {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Paths and names handed to the library live in 256-byte buffers.
constexpr size_t kMaxPath = 255;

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

// An action of a subcommand ("data get"): its operands, what it does, the options it takes
// and an example. The option names are those of the command's OptionDef table.
struct ActionDef {
  const char *name;
  const char *operands; // "FILE SECTION KEY"
  const char *summary;  // lines broken with '\n'
  std::span<const char *const> options;
  const char *example; // one command line or more, broken with '\n'
};

// One top-level subcommand. A command with actions takes the action as its first argument;
// one without (msg) takes `operands` and the options of `ownOptions`. `help` holds the notes
// printed after the generated parts of its help.
struct Command {
  const char *name;
  const char *summary;
  std::span<const ActionDef> actions;
  std::span<const OptionDef> options;
  const char *operands;
  std::span<const char *const> ownOptions;
  const char *help;
  int (*run)(const Command &command, int argc, char **argv);
};

// Each subcommand, defined in its own file.
extern const Command kDataCommand;
extern const Command kMsgCommand;
extern const Command kTraceCommand;
extern const Command kLockCommand;
extern const Command kPathCommand;
extern const Command kHelpCommand;
extern const Command kCompletionCommand;

// Every subcommand, in the order the help lists them.
std::span<const Command> commands();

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
std::optional<int> startCommand(const Command &command, int argc, char **argv, const char *first,
                                Arguments &out);

// Whether every option given is one of `allowed`; otherwise prints the usage error that
// `action` does not take it and returns false.
bool allowOnly(const Command &command, const Arguments &args, const std::string &action,
               std::initializer_list<const char *> allowed);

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

// Prints "kvxtool <command>: <text>" to standard error; returns kExitFailed.
int failure(const Command &command, const std::string &text);

// Word-wraps one message line as the reporter does and prints it, with the blanks that end
// its lines dropped, to `stream`.
void printWrapped(FILE *stream, const char *line);

// Flushes standard output: true when all that was written to it so far went out. The first
// failure is kept; the tool then reports it and exits 1 whatever the command returned.
bool flushOutput();

// Prints every message of the context, oldest first, word-wrapped, to standard error.
void printMessages(const vmsgContext &context);

// Copies text into a kMaxPath + 1 byte buffer. A longer text is refused: message 143 of the
// utility catalogue is added to `context` and false returned.
bool copyPath(vmsgContext &context, const std::string &text, char (&buffer)[kMaxPath + 1]);

// Subcommands.
int runData(const Command &command, int argc, char **argv);
int runMsg(const Command &command, int argc, char **argv);
int runTrace(const Command &command, int argc, char **argv);
int runLock(const Command &command, int argc, char **argv);

// lock list and lock clean, callable from any option parser. `names` are lock names to
// recognise in the listing beside the library's own fixed ones. listLocks prints a table (or
// with json a JSON array) of the machine's named-lock sets; cleanLocks removes the sets that
// nobody waits on and whose last operator is gone (never one held by a live process), printing
// one line per set removed (with dryRun: that would be removed). Both return an exit status.
int listLocks(const Command &command, const std::vector<std::string> &names, bool json);
int cleanLocks(const Command &command, const std::vector<std::string> &names, bool dryRun);
int runPath(const Command &command, int argc, char **argv);
// kvxtool help [COMMAND [ACTION]] [--man], and kvxtool completion bash|zsh: help, the manual
// page and the completion scripts, all made from the option definitions above.
int runHelp(const Command &command, int argc, char **argv);
int runCompletion(const Command &command, int argc, char **argv);

// The top-level usage: the commands with their summaries and the exit statuses; returns 0.
int printTopUsage(FILE *stream);

// The tool's version line, "kvxtool X.Y.Z".
void printVersion();

} // namespace kvxtool

#endif // KVXTOOL_KVXTOOL_H
