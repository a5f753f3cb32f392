// kvxtool: entry point, the table of subcommands and the helpers they share.
#include "kvxtool.h"

#include <cstring>
#include <iterator>

#include "kvxrt/vmsg.h"

namespace kvxtool {

namespace {

constexpr Command kCommands[] = {
    {"data", "work on sectioned data files",
     "kvxtool data new FILE [--seed N] [--codec]\n"
     "kvxtool data show FILE [--seed N] [--codec]\n"
     "kvxtool data get FILE SECTION KEY [--version V] [--seed N] [--codec]\n"
     "kvxtool data set FILE SECTION KEY VALUE [--version V] [--seed N] [--codec]\n"
     "kvxtool data del FILE SECTION [KEY] [--version V] [--seed N] [--codec]\n"
     "kvxtool data verify FILE [--seed N] [--codec]\n"
     "kvxtool data fix-sums FILE [--seed N] [--codec]\n",
     "Works on a sectioned data file through the store's own operations.\n"
     "\n"
     "  new       create FILE holding no section (refused when FILE exists)\n"
     "  show      print every section with its sum state (no sum, sum matches, sum\n"
     "            differs) and its keys\n"
     "  get       print the value of KEY\n"
     "  set       set KEY to VALUE, adding the section and the key when absent\n"
     "  del       delete KEY, or the whole section when no KEY is given\n"
     "  verify    list the sections whose stored sum differs from their keys; exit 1\n"
     "            when there is one\n"
     "  fix-sums  rewrite every section's sum from its keys\n"
     "\n"
     "set, del and fix-sums write the file back with a sum line in every section; a\n"
     "section whose stored sum differs keeps that sum (and so stays detectable) until\n"
     "fix-sums.\n"
     "\n"
     "Options:\n"
     "  --version V  the section's version; without it the first section of that name\n"
     "               is used, whatever its version, and set creates one with an empty\n"
     "               version\n"
     "  --seed N     seed of the integrity sums (decimal, or hexadecimal after 0x);\n"
     "               without it the library's default seed; not with --codec, whose\n"
     "               sums always take the library's own seed\n"
     "  --codec      the file's lines are encoded with the library's default codec\n",
     runData},
    {"msg", "print the catalogue text of a message identifier", "kvxtool msg ID...\n",
     "Prints the catalogue text of each identifier, one line each, as the library's\n"
     "catalogues hold it (conversions such as %s left in place). An identifier is a\n"
     "catalogue prefix and a message number: QEL0121 (general utilities), LVI0006 (data\n"
     "files). Exit 1 when an identifier names no message.\n",
     runMsg},
    {"trace", "mask operation names, or find the name behind a masked one",
     "kvxtool trace unmask NAME...|HEX...\n",
     "For each NAME prints the name field a trace record shows for that operation: the\n"
     "masked form (16 hexadecimal digits) or, for a client-facing operation, the name\n"
     "itself. For each HEX (16 hexadecimal digits, as found in a trace file) prints the\n"
     "known operation whose masked form it is; exit 1 when none is.\n",
     runTrace},
    {"lock", "show, hold, list or clean named inter-process locks",
     "kvxtool lock status NAME|--file PATH\n"
     "kvxtool lock hold NAME|--file PATH [SECONDS]\n"
     "kvxtool lock list [--json] [NAME...]\n"
     "kvxtool lock clean [--dry-run] [NAME...]\n",
     "  status  prints the lock's name, its semaphore key and whether it is held; with\n"
     "          --file, the lock of that file (as the trace-file lock is derived)\n"
     "  hold    takes the lock (one try; exit 1 when it is busy), holds it for SECONDS\n"
     "          (default 10) and releases it; an interrupt or termination signal ends\n"
     "          the wait early. A line \"held ...\" on standard output tells that the\n"
     "          lock is held.\n"
     "  list    lists the semaphore sets of named locks on this machine (one semaphore,\n"
     "          key below 0x1000000, permissions 0666): key, set id, held or free, the\n"
     "          holder's process id and whether it is alive, the processes waiting, and\n"
     "          the lock name where it is known (the library's own, or one of NAME...).\n"
     "          --json prints a JSON array of objects with the members key, id, name\n"
     "          (null when unknown), held, holder (0 when free), holder_alive, waiters.\n"
     "  clean   removes the sets that nobody waits on and whose last process is gone: a\n"
     "          set held by a process that no longer exists (locks are taken with an\n"
     "          undo, so such a set was set by hand), or a free set left behind. A set\n"
     "          held by a live process is never removed. One line per set removed;\n"
     "          --dry-run prints them without removing anything.\n",
     runLock},
    {"path", "canonical paths and programs along PATH",
     "kvxtool path canon NAME...\n"
     "kvxtool path which PROGRAM...\n",
     "  canon  prints the canonical path of each NAME: absolute, with the symbolic links\n"
     "         and \"..\" of its directory resolved; a name whose directory does not\n"
     "         exist is printed as it is\n"
     "  which  prints the absolute path of the first executable PROGRAM along PATH;\n"
     "         exit 1 when one is not found\n"
     "Names are at most 255 characters long.\n",
     runPath},
};

int printTopUsage(FILE *stream) {
  std::fprintf(stream,
               "usage: kvxtool COMMAND [ARGUMENTS] (kvxtool COMMAND --help)\n\nCommands:\n");
  for (const Command &command : kCommands) {
    std::fprintf(stream, "  %-6s %s\n", command.name, command.summary);
  }
  std::fprintf(stream, "\nExit status: 0 success, 1 failure (the library's messages on standard "
                       "error), 2 bad usage.\n");
  return 0;
}

void printUsageLines(FILE *stream, const Command &command) {
  const char *lines = command.usage;
  const char *prefix = "usage: ";
  while (*lines != '\0') {
    const char *end = std::strchr(lines, '\n');
    size_t length = end != nullptr ? static_cast<size_t>(end - lines) : std::strlen(lines);
    std::fprintf(stream, "%s%.*s\n", prefix, static_cast<int>(length), lines);
    prefix = "       ";
    lines += length + (end != nullptr ? 1 : 0);
  }
}

} // namespace

bool Arguments::has(std::string_view name) const {
  return value(name) != nullptr;
}

const std::string *Arguments::value(std::string_view name) const {
  const std::string *found = nullptr;
  for (const auto &option : options) {
    if (option.first == name) {
      found = &option.second;
    }
  }
  return found;
}

bool parseArguments(const Command &command, int argc, char **argv,
                    std::initializer_list<OptionSpec> options, Arguments &out) {
  bool optionsEnded = false;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-' || (arg[1] != '-' && arg != "-h")) {
      out.positional.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      out.help = true;
      continue;
    }
    std::string_view name = arg.substr(2);
    std::string_view inlineValue;
    bool hasInlineValue = false;
    if (size_t equals = name.find('='); equals != std::string_view::npos) {
      inlineValue = name.substr(equals + 1);
      name = name.substr(0, equals);
      hasInlineValue = true;
    }
    const OptionSpec *spec = nullptr;
    for (const OptionSpec &candidate : options) {
      if (name == candidate.name) {
        spec = &candidate;
      }
    }
    if (spec == nullptr) {
      usageError(command, "unknown option --" + std::string(name));
      return false;
    }
    if (!spec->takesValue) {
      if (hasInlineValue) {
        usageError(command, "option --" + std::string(name) + " takes no value");
        return false;
      }
      out.options.emplace_back(name, "");
      continue;
    }
    if (!hasInlineValue) {
      if (i + 1 >= argc) {
        usageError(command, "option --" + std::string(name) + " needs a value");
        return false;
      }
      inlineValue = argv[++i];
    }
    out.options.emplace_back(name, inlineValue);
  }
  return true;
}

std::optional<int> startCommand(const Command &command, int argc, char **argv,
                                std::initializer_list<OptionSpec> options, const char *first,
                                Arguments &out) {
  if (!parseArguments(command, argc, argv, options, out)) {
    return kExitUsage;
  }
  if (out.help) {
    return printHelp(command);
  }
  if (out.positional.empty()) {
    return usageError(command, std::string("no ") + first + " given");
  }
  return std::nullopt;
}

int unknownAction(const Command &command, const std::string &action) {
  return usageError(command, "unknown action '" + action + "'");
}

int usageError(const Command &command, const std::string &text) {
  std::fprintf(stderr, "kvxtool %s: %s\n", command.name, text.c_str());
  printUsageLines(stderr, command);
  std::fprintf(stderr, "Try 'kvxtool %s --help'.\n", command.name);
  return kExitUsage;
}

int printHelp(const Command &command) {
  printUsageLines(stdout, command);
  std::printf("\n%s", command.help);
  return kExitOk;
}

int failure(const Command &command, const std::string &text) {
  std::fprintf(stderr, "kvxtool %s: %s\n", command.name, text.c_str());
  return kExitFailed;
}

void printWrapped(FILE *stream, const char *line) {
  // A wrapped line gains a line break and a 19-blank indent for every 59 characters.
  static char wrapped[4 * VMSG_BUF_SIZE];
  vmsgWrap(line, wrapped, static_cast<int>(sizeof wrapped));
  std::string_view text = wrapped;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view piece = text.substr(0, end);
    while (!piece.empty() && piece.back() == ' ') {
      piece.remove_suffix(1);
    }
    std::fprintf(stream, "%.*s\n", static_cast<int>(piece.size()), piece.data());
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
}

void printMessages(const vmsgContext &context) {
  int count = 0;
  vmsgGetCount(&context, &count);
  for (int i = 0; i < count; ++i) {
    char line[VMSG_BUF_SIZE];
    if (vmsgGetText(&context, i, line, static_cast<int>(sizeof line)) == 0) {
      printWrapped(stderr, line);
    }
  }
}

bool copyPath(vmsgContext &context, const std::string &text, char (&buffer)[kMaxPath + 1]) {
  constexpr int kMsgNameTooLong = 143;
  if (text.size() > kMaxPath) {
    vmsgAdd(&context, vmsgUtilTable, kMsgNameTooLong, VMSG_ERROR, text.c_str(),
            static_cast<int>(kMaxPath));
    return false;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

} // namespace kvxtool

int main(int argc, char **argv) {
  using namespace kvxtool;
  if (argc < 2) {
    printTopUsage(stderr);
    return kExitUsage;
  }
  std::string_view name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    return printTopUsage(stdout);
  }
  for (const Command &command : kCommands) {
    if (name == command.name) {
      return command.run(command, argc - 2, argv + 2);
    }
  }
  std::fprintf(stderr, "kvxtool: unknown command '%s'\n", argv[1]);
  printTopUsage(stderr);
  return kExitUsage;
}
