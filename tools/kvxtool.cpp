// SPDX-License-Identifier: MIT
// kvxtool: entry point, the table of subcommands and the helpers they share.
#include "kvxtool.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <iterator>
#include <new>

#include <CLI/CLI.hpp>

#include "kvxrt/vmsg.h"
#include "text_out.h"

namespace kvxtool {

namespace {

constexpr Command kCommands[] = {
    {"data", "work on sectioned data files",
     "kvxtool data new FILE [--seed N] [--codec]\n"
     "kvxtool data show FILE [--json] [--seed N] [--codec]\n"
     "kvxtool data list FILE [SECTION] [--version V] [--json] [--seed N] [--codec]\n"
     "kvxtool data get FILE SECTION KEY [--version V] [--json] [--seed N] [--codec]\n"
     "kvxtool data set FILE SECTION KEY VALUE [--version V] [--force] [--seed N] [--codec]\n"
     "kvxtool data del FILE SECTION [KEY] [--version V] [--force] [--seed N] [--codec]\n"
     "kvxtool data verify FILE [--json] [--seed N] [--codec]\n"
     "kvxtool data fix-sums FILE [--force] [--seed N] [--codec]\n"
     "kvxtool data export FILE [--seed N] [--codec]\n"
     "kvxtool data import FILE [--force] [--seed N] [--codec] < JSON\n",
     "Works on a sectioned data file through the store's own operations.\n"
     "\n"
     "  new       create FILE holding no section (refused when FILE exists)\n"
     "  show      print every section with its sum state (no sum, sum matches, sum\n"
     "            differs) and its keys\n"
     "  list      print the sections (name and version), or the key names of SECTION,\n"
     "            one a line\n"
     "  get       print the value of KEY\n"
     "  set       set KEY to VALUE, adding the section and the key when absent\n"
     "  del       delete KEY, or the whole section when no KEY is given\n"
     "  verify    list the sections whose stored sum differs from their keys, and the\n"
     "            lines the store cannot read or signs that FILE was cut short or\n"
     "            edited; exit 1 when there is one\n"
     "  fix-sums  rewrite every section's sum from its keys\n"
     "  export    print the whole file as JSON (the document of show --json)\n"
     "  import    read such a JSON document from standard input and set every key of\n"
     "            it, adding sections and keys as needed; FILE is written only when\n"
     "            every section and key is accepted, otherwise the refusals are listed\n"
     "            and FILE is left as it was\n"
     "\n"
     "set, del, fix-sums and import write the file back with a sum line in every\n"
     "section; a section whose stored sum differs keeps that sum (and so stays\n"
     "detectable) until fix-sums. The system section S-y-S-t-E-m is kept by the store\n"
     "and cannot be written. FILE - reads standard input (show, list, verify, export).\n"
     "set and import create FILE when it does not exist. They, del and fix-sums refuse a\n"
     "FILE holding lines the store cannot read (text without \"=\" or \"[\", keys before\n"
     "the first section) or showing damage (a last line without line feed, a section\n"
     "count that disagrees, a section missing its sum line): writing it would drop those\n"
     "lines or seal the damage under fresh sums. show and verify name them and exit 1.\n"
     "\n"
     "Limits and refused characters (the store's own):\n"
     "  section name  1 to 71 characters; no blank, tab or any of = [ ] < > # @ ?\n"
     "  version       0 to 20 characters; no blank, tab or any of ] < > # @ ?\n"
     "  key name      1 to 60 characters; no blank, tab or any of = [ < > # @ ?;\n"
     "                not CSUM (the name of the sum line)\n"
     "  value         1 to 2500 characters, not only blanks; no line break, carriage\n"
     "                return or any of [ < > # @ ?\n"
     "A value that starts with blanks or \"=\", or holds runs of blanks, reads back\n"
     "with those dropped or shrunk to one. Values are printed with control characters\n"
     "and bytes that are not UTF-8 escaped (\\xNN, \\t); --json gives them exactly.\n"
     "\n"
     "Options:\n"
     "  --version V  the section's version; without it the first section of that name\n"
     "               is used, whatever its version, and set creates one with an empty\n"
     "               version\n"
     "  --seed N     seed of the integrity sums, and with --codec of the codec too: a\n"
     "               whole number from 0 to 2^64-1, decimal or hexadecimal after 0x.\n"
     "               The sums use its low 32 bits, so seeds that agree there give the\n"
     "               same sums. Without it the library's default seed serves both\n"
     "  --codec      the file's lines are encoded with the library's default codec\n"
     "  --force      write FILE even so (set, del, fix-sums, import): the lines the\n"
     "               store cannot read are dropped and damage gets fresh sums\n"
     "  --json       print one JSON document instead (show, list, get, verify)\n"
     "\n"
     "JSON (stable; strings that are not UTF-8 are given with U+FFFD, and a field\n"
     "NAME_hex beside them holds the exact bytes in hexadecimal):\n"
     "  show, export  {\"file\", \"sections\": [{\"name\", \"version\", \"sum_state\":\n"
     "                \"none\"|\"matches\"|\"differs\", \"stored_sum\" (null when none),\n"
     "                \"computed_sum\", \"num_keys\", \"duplicate\" (an earlier section has\n"
     "                the same name and version; its keys cannot be read), \"keys\":\n"
     "                [{\"name\", \"value\"}]}]} with sections and keys in file order\n"
     "                (export leaves out \"file\")\n"
     "  list          {\"file\", \"sections\": [{\"name\", \"version\"}]}, or with SECTION\n"
     "                {\"file\", \"section\": {\"name\", \"version\"}, \"keys\": [{\"name\"}]}\n"
     "  get           {\"file\", \"section\": {\"name\", \"version\"}, \"key\", \"value\"}\n"
     "  verify        {\"file\", \"sections\", \"without_sum\", \"sum_differs\",\n"
     "                \"differing\": [sections as in show, without keys], \"findings\":\n"
     "                [texts naming unreadable lines and signs of damage]}\n"
     "  import reads \"sections\" with \"name\", \"version\" and \"keys\" (\"name\", \"value\")\n"
     "  and ignores the rest.\n"
     "\n"
     "Failures are printed as \"kvxtool: FILE: where: why: \" and the store's message\n"
     "(label, identifier, text); a file that does not load names the line.\n",
     runData},
    {"msg", "print the catalogue text of a message identifier", "kvxtool msg ID...\n",
     "Prints the catalogue text of each identifier, one line each, as the library's\n"
     "catalogues hold it (conversions such as %s left in place); with several\n"
     "identifiers each line starts with the identifier and \": \". An identifier is a\n"
     "catalogue prefix and a message number: QEL0121 (general utilities), LVI0006 (data\n"
     "files). Exit 1 when an identifier names no message.\n",
     runMsg},
    {"trace", "read trace files; mask operation names, or find the name behind one",
     "kvxtool trace show FILE [--level L] [--pid P] [--since TIME] [--until TIME]\n"
     "                   [--grep TEXT] [--json]\n"
     "kvxtool trace tail FILE [-n N] [--follow] [--json]\n"
     "kvxtool trace stat FILE\n"
     "kvxtool trace unmask NAME...|HEX...\n",
     "  show    print the records of the trace file FILE and of its numbered siblings\n"
     "          (FILE.00 ... FILE.99, which rotation moved aside), oldest first, one\n"
     "          record per block: time, level, thread, operation and line, then the\n"
     "          message indented. Masked operation names of the library's own\n"
     "          operations are shown unmasked.\n"
     "          --level L     error (records of an error number) or info (the others)\n"
     "          --pid P       records whose Process field shows P (the library writes\n"
     "                        the writing thread's identifier there, low 32 bits)\n"
     "          --since TIME, --until TIME\n"
     "                        YYYY-MM-DD[ HH:MM[:SS]], or HH:MM[:SS] of today, local\n"
     "                        time; records carry no year: each is taken in the year\n"
     "                        that puts it before its file was last written\n"
     "          --grep TEXT   records whose operation, name or message holds TEXT\n"
     "          --json        one JSON object a line: {\"file\", \"level\", \"time\",\n"
     "                        \"thread\", \"name\", \"operation\" (null when unknown),\n"
     "                        \"line\", then \"message\", or \"error_number\" and\n"
     "                        \"error_name\"}; level \"unparsed\" for text that does not\n"
     "                        follow the record layout (\"file\", \"level\", \"message\")\n"
     "  tail    the last N records (default 10); --follow then prints new records as\n"
     "          they are written, across rotations, until interrupted\n"
     "  stat    the files with their sizes against the library's default size cap\n"
     "          (a program may set another), the number of records by level, the\n"
     "          oldest and the newest record's time\n"
     "  unmask  for each NAME prints the name field a trace record shows for that\n"
     "          operation: the masked form (16 hexadecimal digits) or, for a\n"
     "          client-facing operation, the name itself. For each HEX (16\n"
     "          hexadecimal digits, as found in a trace file) prints the known\n"
     "          operation whose masked form it is; exit 1 when none is.\n"
     "Record texts are printed with control characters escaped (\\xNN).\n",
     runTrace},
    {"lock", "show, hold, list or clean named inter-process locks",
     "kvxtool lock status NAME|--file PATH|--data-file PATH\n"
     "kvxtool lock hold NAME|--file PATH|--data-file PATH [SECONDS]\n"
     "kvxtool lock list [--json] [NAME...]\n"
     "kvxtool lock clean [--dry-run] [NAME...]\n",
     "  status  prints the lock's name, its semaphore key and whether it is held; with\n"
     "          --file, the lock of that file (as the trace-file lock is derived); with\n"
     "          --data-file, the lock of that data file's identity (device and inode, as\n"
     "          the data commands take it, shared by every name of the file)\n"
     "  hold    takes the lock (one try; exit 1 when it is busy), holds it for SECONDS\n"
     "          (default 10) and releases it; an interrupt or termination signal ends\n"
     "          the wait early. A line \"held ...\" on standard output tells that the\n"
     "          lock is held.\n"
     "  list    lists the semaphore sets of named locks on this machine (one semaphore,\n"
     "          or two where waiters poll; key below 0x1000000, permissions 0666): key,\n"
     "          set id, held or free, the holder's process id and whether it is alive,\n"
     "          the processes waiting, and the lock name where it is known (the\n"
     "          library's own, or one of NAME...).\n"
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
  std::fprintf(stream, "usage: kvxtool COMMAND [ARGUMENTS] (kvxtool COMMAND --help)\n"
                       "       kvxtool --version\n\nCommands:\n");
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
  // A flag given a value ("--codec=yes") would be read as a boolean; refuse it first.
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      break;
    }
    for (const OptionSpec &spec : options) {
      std::string withValue = std::string("--") + spec.name + "=";
      if (!spec.takesValue && arg.substr(0, withValue.size()) == withValue) {
        usageError(command, "option --" + std::string(spec.name) + " takes no value");
        return false;
      }
    }
  }
  CLI::App app;
  app.set_help_flag();
  app.allow_extras(true);
  app.positionals_at_end(false);
  app.add_option("arguments", out.positional);
  CLI::Option *help = app.add_flag("-h,--help");
  std::vector<std::pair<const OptionSpec *, CLI::Option *>> added;
  for (const OptionSpec &spec : options) {
    std::string names = std::string("--") + spec.name;
    if (spec.shortName != '\0') {
      names = std::string("-") + spec.shortName + "," + names;
    }
    CLI::Option *option = spec.takesValue ? app.add_option(names) : app.add_flag(names);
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
    if (text.find("required") != std::string::npos) {
      text = text.substr(0, text.find(':')) + " needs a value";
      text = "option " + text;
    }
    usageError(command, text);
    return false;
  }
  for (const std::string &left : app.remaining()) {
    if (left != "--") {
      usageError(command, "unknown option " + left);
      return false;
    }
  }
  for (const auto &[spec, option] : added) {
    if (option->count() > 1) {
      usageError(command, "option --" + std::string(spec->name) + " given more than once");
      return false;
    }
    if (option->count() == 1) {
      out.options.emplace_back(spec->name,
                               spec->takesValue ? option->results().front() : std::string());
    }
  }
  out.help = help->count() > 0;
  return true;
}

bool allowOnly(const Command &command, const Arguments &args, const std::string &action,
               std::initializer_list<const char *> allowed) {
  for (const auto &option : args.options) {
    bool found = false;
    for (const char *name : allowed) {
      found = found || option.first == name;
    }
    if (!found) {
      usageError(command, "'" + action + "' takes no option --" + option.first);
      return false;
    }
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
  std::fprintf(stderr, "kvxtool %s: %s\n", command.name, forPeople(text).c_str());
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
  // The text names files and echoes input: escaped like everything else shown to people.
  std::fprintf(stderr, "kvxtool %s: %s\n", command.name, forPeople(text).c_str());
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
    std::fprintf(stream, "%s\n", forPeople(piece).c_str());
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

namespace {

int gOutputError = 0; // errno of the first failed write to standard output

} // namespace

bool kvxtool::flushOutput() {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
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
  if (argc < 2) {
    printTopUsage(stderr);
    return kExitUsage;
  }
  std::string_view name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    return printTopUsage(stdout);
  }
  if (name == "--version") {
    std::printf("kvxtool %s\n", KVXTOOL_VERSION);
    return kExitOk;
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

} // namespace

// The option parser and the JSON library report through exceptions; none leaves here.
int main(int argc, char **argv) {
  int status = kvxtool::kExitFailed;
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
    return kvxtool::kExitFailed;
  }
  return status;
}
