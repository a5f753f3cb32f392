// SPDX-License-Identifier: MIT
// kvxtool: entry point, the list of subcommands and their dispatch, the option parser, help,
// and the helpers the subcommands share.
#include "kvxtool.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <new>

#include <CLI/CLI.hpp>

#include "base/lock_holder.h"
#include "kvxrt/vmsg.h"
#include "text_out.h"

namespace kvxtool {

namespace {

// The commands in the order the top usage lists them; findCommand searches this array by exact
// name, so a command missing from it can neither be run nor shown.
constexpr const Command *kCommands[] = {&kDataCommand,      &kMsgCommand,  &kTraceCommand,
                                        &kLockCommand,      &kPathCommand, &kHelpCommand,
                                        &kCompletionCommand};

// The item of `items` with that name, or null.
template <typename Item> const Item *findNamed(std::span<const Item> items, std::string_view name) {
  // A linear search that returns the first item whose name equals `name`, so if two items share a
  // name the later one is never found.
  const auto found = std::find_if(items.begin(), items.end(),
                                  [name](const Item &item) { return name == item.name; });
  // The pointer points into `items` itself, so it stays valid only as long as the table it came
  // from.
  return found != items.end() ? &*found : nullptr;
}

} // namespace

// Returns a view of the static array, so callers iterate it without copying.
std::span<const Command *const> commands() {
  return kCommands;
}

const Command *findCommand(std::string_view name) {
  const auto found = std::find_if(std::begin(kCommands), std::end(kCommands),
                                  [name](const Command *command) { return name == command->name; });
  // Null for an unknown name; runMain then reports "unknown command" and prints the top usage.
  return found != std::end(kCommands) ? *found : nullptr;
}

const ActionDef *findAction(const Command &command, std::string_view name) {
  return findNamed(command.actions, name);
}

void printVersion() {
  // Goes to standard output like any other result, so main's flushOutput also covers a failed
  // write here.
  std::printf("kvxtool %s\n", KVXTOOL_VERSION);
}

namespace {

// A meaning may span several lines; printTopUsage indents each line after a '\n' so that it lines
// up under the first.
constexpr ExitStatusDef kExitStatuses[] = {
    {kExitOk, "done"},
    {kExitNotFound, "not found: the file, section, key, message, lock or path asked for is not\n"
                    "there, or no trace record matched the filters"},
    {kExitUsage, "bad usage: an unknown option, a missing or malformed argument"},
    {kExitDamaged, "damaged, or not what was asked for: the file shows lines the store cannot\n"
                   "read, signs of being cut or edited, or a section whose sum differs; or\n"
                   "it is not a data file, or not a trace file. What could be read is still\n"
                   "printed, and standard error names the finding"},
    {kExitBusy, "busy: another process held the lock for the whole wait (--wait, --no-wait);\n"
                "standard error names it"},
    {kExitWriteRefused, "a write refused or failed: the file is left as it was (damage not\n"
                        "written over without --force, a value or name refused, no\n"
                        "permission, a full disk)"},
    {kExitSystem, "the system refused or failed otherwise: no permission to read, an I/O\n"
                  "error, no memory, no semaphore set, standard output not written"},
};

} // namespace

std::span<const ExitStatusDef> exitStatuses() {
  return kExitStatuses;
}

// Returns 0, which runMain passes straight back as the exit status for --help; on a usage error
// the caller prints the same text to stderr and returns kExitUsage itself.
int printTopUsage(FILE *stream) {
  std::fprintf(stream, "usage: kvxtool COMMAND [ARGUMENTS] (kvxtool COMMAND --help)\n"
                       "       kvxtool --version\n\nCommands:\n");
  for (const Command *command : commands()) {
    std::fprintf(stream, "  %-10s %s\n", command->name, command->summary);
  }
  std::fprintf(stream, "\nExit status (every command; the reason on standard error):\n");
  for (const ExitStatusDef &exit : exitStatuses()) {
    std::fprintf(stream, "  %d  ", exit.status);
    for (const char *c = exit.meaning; *c != '\0'; ++c) {
      std::fputc(*c, stream);
      if (*c == '\n') {
        // Five blanks match the width of "  N  " for a one-digit status.
        std::fputs("     ", stream); // the meaning's further lines line up under its first
      }
    }
    std::fputc('\n', stream);
  }
  return 0;
}

namespace {

// Prints one usage line after `prefix`, broken before an option where it would pass 79
// columns; the lines that follow line up after the action's name.
void printUsageLine(FILE *stream, const char *prefix, const std::string &line) {
  // Example: in "kvxtool data get NAME [--x V]" the third blank is at 16, so indent is 17.
  // Continuation lines then start at column 7+17=24 under "usage: ", just after "get ". A line
  // with fewer than three blanks falls back to 8, which is the width of "kvxtool ".
  constexpr size_t kWidth = 79;
  const size_t prefixLength = std::strlen(prefix);
  // "kvxtool data get " and the like: three words.
  size_t indent = 0;
  for (int words = 0; words < 3 && indent != std::string::npos; ++words) {
    indent = line.find(' ', indent + (words > 0 ? 1 : 0));
  }
  indent = indent == std::string::npos ? 8 : indent + 1;
  std::string out = prefix;
  size_t column = prefixLength;
  size_t at = 0;
  while (at < line.size()) {
    // The next piece: up to the next " [" (an option), or the rest.
    size_t next = line.find(" [", at + 1);
    next = next == std::string::npos ? line.size() : next;
    const std::string_view piece = std::string_view(line).substr(at, next - at);
    // The first piece (at == 0) is never wrapped, however long it is, so the line never starts
    // with a bare break.
    if (at > 0 && column + piece.size() > kWidth) {
      out += "\n" + std::string(prefixLength + indent, ' ');
      column = prefixLength + indent;
      out.append(piece.substr(1)); // without its leading blank
      column += piece.size() - 1;
    } else {
      out.append(piece);
      column += piece.size();
    }
    at = next;
  }
  std::fprintf(stream, "%s\n", out.c_str());
}

// The action being run, once the command line names one, so that a usage error shows that
// action's usage alone.
struct ActionRunning {
  const Command *command = nullptr;
  const ActionDef *action = nullptr;
};
// Written by runCommand before parsing and by startCommand once the first operand is looked up.
// usageError reads it only when the command matches, so a stale value from another command is
// ignored.
ActionRunning gActionRunning;

// With `only`, or for a command without actions, one line is printed. Otherwise there is one line
// per action, and every line after the first gets seven blanks so it lines up under the first one
// after "usage: ".
void printUsageLines(FILE *stream, const Command &command, const ActionDef *only = nullptr) {
  const char *prefix = "usage: ";
  if (command.actions.empty() || only != nullptr) {
    printUsageLine(stream, prefix, usageLine(command, only));
    return;
  }
  for (const ActionDef &action : command.actions) {
    printUsageLine(stream, prefix, usageLine(command, &action));
    prefix = "       ";
  }
}

// Prints `text` with every line indented by `indent` blanks.
void printIndentedLines(const char *text, int indent) {
  // Empty text prints nothing, and a trailing '\n' ends the loop without printing an empty line.
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    std::printf("%*s%.*s\n", indent, "", static_cast<int>(line.size()), line.data());
    if (end == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(end + 1);
  }
}

// "--name V, -n V" as help shows an option.
std::string optionLabel(const OptionDef &option) {
  // Example: name "wait", value "SECONDS", shortNames "w" gives "--wait SECONDS, -w SECONDS".
  // shortNames is read up to its NUL, so it must not be null; an option without short names uses
  // "".
  std::string label = std::string("--") + option.name;
  if (option.value != nullptr) {
    label += std::string(" ") + option.value;
  }
  for (const char *letter = option.shortNames; *letter != '\0'; ++letter) {
    label += std::string(", -") + *letter;
    if (option.value != nullptr) {
      label += std::string(" ") + option.value;
    }
  }
  return label;
}

void printOptions(const std::vector<const OptionDef *> &options) {
  // With no options, not even the heading is printed.
  if (options.empty()) {
    return;
  }
  std::printf("\nOptions:\n");
  for (const OptionDef *option : options) {
    std::printf("  %s\n", optionLabel(*option).c_str());
    printIndentedLines(option->help, 6);
  }
}

} // namespace

bool Arguments::has(std::string_view name) const {
  // A flag is stored with an empty string, so it counts as present even though its value is empty.
  return value(name) != nullptr;
}

const std::string *Arguments::value(std::string_view name) const {
  const std::string *found = nullptr;
  // Every entry is scanned and the last match is kept. parseArguments already refuses a name given
  // twice, alias or not, so at most one entry matches. The pointer stays valid only while
  // `options` is unchanged.
  for (const auto &option : options) {
    if (option.first == name) {
      found = &option.second;
    }
  }
  return found;
}

const OptionDef *findOption(const Command &command, std::string_view name) {
  return findNamed(command.options, name);
}

// Without an action, the command's own option list is used. The result follows the order of
// command.options, not the order of the names list, and a name that no OptionDef has is silently
// dropped.
std::vector<const OptionDef *> optionsOf(const Command &command, const ActionDef *action) {
  const std::span<const char *const> names =
      action != nullptr ? action->options : command.ownOptions;
  std::vector<const OptionDef *> out;
  for (const OptionDef &option : command.options) {
    if (std::find_if(names.begin(), names.end(), [&option](const char *name) {
          return std::strcmp(name, option.name) == 0;
        }) != names.end()) {
      out.push_back(&option);
    }
  }
  return out;
}

// Example: operands "NAME < JSON" with one option "--force" gives "kvxtool data import NAME
// [--force] < JSON". The redirect part, leading blank included, is moved after the options.
std::string usageLine(const Command &command, const ActionDef *action) {
  std::string line = std::string("kvxtool ") + command.name;
  const char *operands = action != nullptr ? action->operands : command.operands;
  if (action != nullptr) {
    line += std::string(" ") + action->name;
  } else if (!command.actions.empty()) {
    line += " ACTION";
  }
  // Standard input ("< JSON") is told after the options.
  std::string_view given = operands != nullptr ? operands : "";
  std::string_view input;
  if (const size_t redirect = given.find(" <"); redirect != std::string_view::npos) {
    input = given.substr(redirect);
    given = given.substr(0, redirect);
  }
  if (!given.empty()) {
    line += " ";
    line += given;
  }
  for (const OptionDef *option : optionsOf(command, action)) {
    // An alias is shown in the options, not in the synopsis; an option the operands name
    // ("NAME|--file PATH") is not told twice.
    if (option->aliasOf != nullptr ||
        given.find(std::string("--") + option->name) != std::string_view::npos) {
      continue;
    }
    line += std::string(" [--") + option->name;
    if (option->value != nullptr) {
      line += std::string(" ") + option->value;
    }
    line += "]";
  }
  line += input;
  return line;
}

// Returns false after printing a usage error, so callers return kExitUsage without printing
// anything more.
bool parseArguments(const Command &command, int argc, char **argv, Arguments &out) {
  // A flag given a value ("--codec=yes") would be read as a boolean; refuse it first.
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      break;
    }
    // The check runs before CLI11 sees the arguments and stops at "--", so an operand after "--"
    // that looks like "--name=x" is not refused.
    for (const OptionDef &spec : command.options) {
      std::string withValue = std::string("--") + spec.name + "=";
      if (spec.value == nullptr && arg.substr(0, withValue.size()) == withValue) {
        usageError(command, "option --" + std::string(spec.name) + " takes no value");
        return false;
      }
    }
  }
  CLI::App app;
  // The built-in help flag is removed and replaced by a plain "-h,--help" flag, so help is only
  // recorded here and printed later by startCommand with the tool's own layout.
  app.set_help_flag();
  // Extras are kept rather than thrown, so they can be reported below as "unknown option" with the
  // command's usage.
  app.allow_extras(true);
  app.positionals_at_end(false);
  app.add_option("arguments", out.positional);
  CLI::Option *help = app.add_flag("-h,--help");
  std::vector<std::pair<const OptionDef *, CLI::Option *>> added;
  for (const OptionDef &spec : command.options) {
    std::string names = std::string("--") + spec.name;
    // Each short name is put in front, so "ab" becomes "-b,-a,--name". All of them refer to the
    // same CLI11 option.
    for (const char *letter = spec.shortNames; *letter != '\0'; ++letter) {
      names = std::string("-") + *letter + "," + names;
    }
    CLI::Option *option = spec.value != nullptr ? app.add_option(names) : app.add_flag(names);
    // TakeAll keeps every occurrence of an option, so a repeated option is seen in count() and
    // refused below instead of being silently overwritten.
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    added.emplace_back(&spec, option);
  }
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(argv, argv + argc);
  std::reverse(reversed.begin(), reversed.end());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError &error) {
    std::string text = error.what();
    // Only for errors whose text contains "required": the part before the first ':' is kept and
    // rewritten as "option ... needs a value".
    if (text.find("required") != std::string::npos) {
      text = text.substr(0, text.find(':')) + " needs a value";
      text = "option " + text;
    }
    usageError(command, text);
    return false;
  }
  for (const std::string &left : app.remaining()) {
    // A "--" that is left over is only the end-of-options marker and is dropped; anything else
    // left over is an option the command does not define.
    if (left != "--") {
      usageError(command, "unknown option " + left);
      return false;
    }
  }
  // An alias and the option it stands for count as one option.
  for (const auto &[spec, option] : added) {
    const char *stored = spec->aliasOf != nullptr ? spec->aliasOf : spec->name;
    size_t count = 0;
    std::string given;
    for (const auto &[other, otherOption] : added) {
      const char *otherStored = other->aliasOf != nullptr ? other->aliasOf : other->name;
      if (std::strcmp(stored, otherStored) == 0) {
        count += otherOption->count();
        if (otherOption->count() > 0) {
          given += (given.empty() ? "--" : " and --") + std::string(other->name);
        }
      }
    }
    if (count > 1) {
      usageError(command, "option " + given + " given more than once");
      return false;
    }
    if (option->count() == 1) {
      // The option is stored under the name it stands for, and the spelling the user typed goes
      // into `spelled` at the same index. startCommand depends on the two staying parallel to
      // quote the user's own spelling.
      out.options.emplace_back(stored,
                               spec->value != nullptr ? option->results().front() : std::string());
      out.spelled.emplace_back(spec->name);
    }
  }
  out.help = help->count() > 0;
  return true;
}

// Returns an exit status when the command is to stop here (a usage error or help was printed), or
// nullopt when the run should go on. Help is answered before operands and options are checked, so
// "--help" works even on an incomplete command line.
std::optional<int> startCommand(const Command &command, int argc, char **argv, Arguments &out) {
  if (!parseArguments(command, argc, argv, out)) {
    return kExitUsage;
  }
  if (!out.positional.empty()) {
    out.action = findAction(command, out.positional.front());
    gActionRunning = {&command, out.action};
  }
  if (out.help) {
    return out.action != nullptr ? printActionHelp(command, *out.action) : printHelp(command);
  }
  // Operands that begin with '[' are optional, so only then may no operand be given; otherwise
  // command.first names what is missing.
  if (out.positional.empty() && (command.operands == nullptr || command.operands[0] != '[')) {
    return usageError(command, std::string("no ") + command.first + " given");
  }
  if (!command.actions.empty() && out.action == nullptr) {
    return unknownAction(command, out.positional.front());
  }
  // An option of the command that this action does not take.
  const std::vector<const OptionDef *> allowed = optionsOf(command, out.action);
  // Options are matched by their stored name, and the message quotes out.spelled[i], the form the
  // user typed.
  for (size_t i = 0; i < out.options.size(); ++i) {
    const std::string &name = out.options[i].first;
    const bool found = std::find_if(allowed.begin(), allowed.end(), [&name](const OptionDef *d) {
                         return name == d->name;
                       }) != allowed.end();
    if (!found) {
      return usageError(command,
                        (out.action != nullptr ? "'" + std::string(out.action->name) + "' takes"
                                               : std::string("takes")) +
                            " no option --" + out.spelled[i]);
    }
  }
  return std::nullopt;
}

// argc and argv start after the command name. The first argument is taken as the action before
// parsing, so a usage error raised inside parseArguments already shows that action's usage; a
// first argument that is not an action leaves it null.
int runCommand(const Command &command, int argc, char **argv) {
  Arguments args;
  // The action stands first; a usage error found while its options are parsed is its own.
  if (argc > 0) {
    gActionRunning = {&command, findAction(command, argv[0])};
  }
  if (std::optional<int> done = startCommand(command, argc, argv, args)) {
    return *done;
  }
  // An action's own run takes precedence; the command's run is used only for commands without
  // actions.
  return args.action != nullptr ? args.action->run(command, args) : command.run(command, args);
}

int unknownAction(const Command &command, const std::string &action) {
  return usageError(command, "unknown action '" + action + "'");
}

// The text may echo the user's input, so it is escaped by forPeople like every other text shown to
// people. Returns kExitUsage so callers can return its result directly.
int usageError(const Command &command, const std::string &text) {
  std::fprintf(stderr, "kvxtool %s: %s\n", command.name, forPeople(text).c_str());
  // A known action's usage error is about that action: its usage line alone, and its help.
  const ActionDef *action = gActionRunning.command == &command ? gActionRunning.action : nullptr;
  printUsageLines(stderr, command, action);
  if (action != nullptr) {
    std::fprintf(stderr, "Try 'kvxtool %s %s --help'.\n", command.name, action->name);
  } else {
    std::fprintf(stderr, "Try 'kvxtool %s --help'.\n", command.name);
  }
  return kExitUsage;
}

// A command with actions lists all of its options, since each action takes some of them; a command
// without actions lists only its ownOptions. command.help is printed as it is, so it supplies its
// own final newline.
int printHelp(const Command &command) {
  printUsageLines(stdout, command);
  std::printf("\n%s.\n", command.summary);
  if (!command.actions.empty()) {
    std::printf("\nActions (kvxtool %s ACTION --help tells more):\n", command.name);
    for (const ActionDef &action : command.actions) {
      std::printf("  %s\n", action.name);
      printIndentedLines(action.summary, 6);
    }
  }
  std::vector<const OptionDef *> options;
  if (command.actions.empty()) {
    options = optionsOf(command, nullptr);
  } else {
    for (const OptionDef &option : command.options) {
      options.push_back(&option);
    }
  }
  printOptions(options);
  if (command.help != nullptr && *command.help != '\0') {
    std::printf("\n%s", command.help);
  }
  return kExitOk;
}

int printActionHelp(const Command &command, const ActionDef &action) {
  printUsageLines(stdout, command, &action);
  std::printf("\n");
  printIndentedLines(action.summary, 0);
  printOptions(optionsOf(command, &action));
  std::printf("\nExample:\n");
  printIndentedLines(action.example, 2);
  std::printf("\nkvxtool %s --help tells about every action.\n", command.name);
  return kExitOk;
}

// Returns `status` unchanged, so a subcommand can write `return failure(...)`.
int failure(const Command &command, const std::string &text, int status) {
  // The text names files and echoes input: escaped like everything else shown to people.
  std::fprintf(stderr, "kvxtool %s: %s\n", command.name, forPeople(text).c_str());
  return status;
}

// A positive holder is a process ID. kLockHolderHidden has its own wording; zero and any other
// value read "another process".
std::string lockHolderText(int holder) {
  if (holder > 0) {
    return "process " + std::to_string(holder);
  }
  return holder == kvxrt::kLockHolderHidden ? "a process this PID namespace cannot see"
                                            : "another process";
}

// On success, ms holds the wait in milliseconds: 0 for --no-wait, `otherwise` when no option is
// given. On false a usage error has already been printed and ms is left unchanged.
bool lockWait(const Command &command, const Arguments &args, int32_t otherwise, int32_t &ms) {
  const std::string *given = args.value("wait");
  if (given != nullptr && args.has("no-wait")) {
    usageError(command, "--wait and --no-wait: give one");
    return false;
  }
  if (args.has("no-wait")) {
    ms = 0;
    return true;
  }
  if (given == nullptr) {
    ms = otherwise;
    return true;
  }
  // Digits, and at most three more after a point: milliseconds, whole.
  const size_t point = given->find('.');
  const std::string whole = given->substr(0, point);
  const std::string fraction = point == std::string::npos ? "" : given->substr(point + 1);
  // Rejects a sign, an empty whole part (".5"), a point with nothing after it ("1."), and more
  // than three decimals. The limit of six digits keeps 999999*1000+999 within int32_t, so neither
  // atol nor the sum below can overflow.
  const bool wellFormed = !whole.empty() && whole.size() <= 6 &&
                          whole.find_first_not_of("0123456789") == std::string::npos &&
                          fraction.size() <= 3 &&
                          fraction.find_first_not_of("0123456789") == std::string::npos &&
                          (point == std::string::npos || !fraction.empty());
  const long seconds = wellFormed ? std::atol(whole.c_str()) : -1;
  // Exactly the maximum is allowed only with an all-zero fraction, such as "N.000".
  if (seconds < 0 || seconds > kMaxLockWaitSeconds ||
      (seconds == kMaxLockWaitSeconds && fraction.find_first_not_of('0') != std::string::npos)) {
    usageError(command, "--wait needs SECONDS from 0 to " + std::to_string(kMaxLockWaitSeconds) +
                            " (at most three decimals)");
    return false;
  }
  // The fraction is padded to milliseconds: "1.5" gives "500", so 1*1000+500 = 1500 ms; "2" gives
  // "" + "00", which is 0, so 2000 ms.
  ms = static_cast<int32_t>(seconds * 1000 + std::atol((fraction + "00").substr(0, 3).c_str()));
  return true;
}

void printWrapped(FILE *stream, const char *line) {
  // A wrapped line gains a line break and a 19-blank indent for every 59 characters.
  static char wrapped[4 * VMSG_BUF_SIZE];
  vmsgWrap(line, wrapped, static_cast<int>(sizeof wrapped));
  std::string_view text = wrapped;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view piece = text.substr(0, end);
    // Trailing blanks that the wrap leaves on a line are cut before the line is escaped and
    // printed.
    while (!piece.empty() && piece.back() == ' ') {
      piece.remove_suffix(1);
    }
    std::fprintf(stream, "%s\n", forPeople(piece).c_str());
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
}

void printMessages(const vmsgContext &context) {
  int count = 0;
  // count starts at 0, so nothing is printed if the call leaves it unset.
  vmsgGetCount(&context, &count);
  for (int i = 0; i < count; ++i) {
    char line[VMSG_BUF_SIZE];
    // A message whose text cannot be fetched is skipped, and the others are still printed.
    if (vmsgGetText(&context, i, line, static_cast<int>(sizeof line)) == 0) {
      printWrapped(stderr, line);
    }
  }
}

bool copyPath(vmsgContext &context, const std::string &text, char (&buffer)[kMaxPath + 1]) {
  constexpr int kMsgNameTooLong = 143;
  // On refusal an error naming the text and the limit is added to `context` and `buffer` is left
  // untouched; the caller reports it through the context.
  if (text.size() > kMaxPath) {
    vmsgAdd(&context, vmsgUtilTable, kMsgNameTooLong, VMSG_ERROR, text.c_str(),
            static_cast<int>(kMaxPath));
    return false;
  }
  // Copies the terminating NUL too, which is why the buffer holds kMaxPath+1 bytes.
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

} // namespace kvxtool

namespace {

// Once set it is never cleared, so every later flushOutput also reports failure.
int gOutputError = 0; // errno of the first failed write to standard output

} // namespace

bool kvxtool::flushOutput() {
  // Cleared first so that an errno left over from an earlier call is not blamed for this flush.
  // EIO stands in when the failure set no errno.
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  // ferror also catches a failed write from earlier, even when this flush itself succeeds.
  if ((!flushed || std::ferror(stdout) != 0) && gOutputError == 0) {
    gOutputError = errno != 0 ? errno : EIO;
  }
  return gOutputError == 0;
}

namespace {

int runMain(int argc, char **argv) {
  using namespace kvxtool;
  // A write past a file-size limit then fails with a status instead of killing the tool in
  // the middle of a save.
  std::signal(SIGXFSZ, SIG_IGN);
  // Without a command, the top usage goes to stderr as a usage error.
  if (argc < 2) {
    printTopUsage(stderr);
    return kExitUsage;
  }
  std::string_view name = argv[1];
  if (name == "--help" || name == "-h") {
    return printTopUsage(stdout);
  }
  // --version alone (last, or before another option) asks for the tool's version, whatever
  // command stands before it; followed by a value it is that command's own option.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      break;
    }
    if (arg == "--version" &&
        (i + 1 == argc || (argv[i + 1][0] == '-' && argv[i + 1][1] != '\0'))) {
      printVersion();
      return kExitOk;
    }
  }
  if (const Command *command = findCommand(name)) {
    // The command receives only what follows its name.
    return runCommand(*command, argc - 2, argv + 2);
  }
  std::fprintf(stderr, "kvxtool: unknown command '%s'\n", argv[1]);
  printTopUsage(stderr);
  return kExitUsage;
}

} // namespace

// The option parser and the JSON library report through exceptions; none leaves here.
int main(int argc, char **argv) {
  // Starts as kExitSystem, so any exception caught below exits with that status.
  int status = kvxtool::kExitSystem;
  try {
    status = runMain(argc, argv);
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "kvxtool: out of memory\n");
  } catch (const std::exception &error) {
    std::fprintf(stderr, "kvxtool: %s\n", kvxtool::forPeople(error.what()).c_str());
  } catch (...) {
    std::fprintf(stderr, "kvxtool: unexpected failure\n");
  }
  // What could not be written to standard output (a full disk, a closed descriptor) is lost:
  // the command failed, whatever it did besides.
  if (!kvxtool::flushOutput()) {
    std::fprintf(stderr, "kvxtool: standard output: %s\n", std::strerror(gOutputError));
    return kvxtool::kExitSystem;
  }
  return status;
}
