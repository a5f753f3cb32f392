// SPDX-License-Identifier: MIT
// kvxtool: the table of subcommands, their actions and options. The parser, --help, the
// manual page and the completion scripts are all made from it, so that none of them can say
// what another does not.
#include "kvxtool.h"

namespace kvxtool {

namespace {

// ---- data ------------------------------------------------------------------------------------

constexpr OptionDef kDataOptions[] = {
    {"section-version", "", "V",
     "the section's version; without it the first section of that name is used,\n"
     "whatever its version, and set creates one with an empty version",
     nullptr, nullptr},
    {"version", "", "V",
     "the same as --section-version V when a value follows; --version alone (last,\n"
     "or before another option) prints the tool's version",
     "section-version", nullptr},
    {"seed", "", "N",
     "seed of the integrity sums, and with --codec of the codec too: a whole number\n"
     "from 0 to 2^64-1, decimal or hexadecimal after 0x. The sums use its low 32\n"
     "bits, so seeds that agree there give the same sums. Without it the library's\n"
     "default seed serves both",
     nullptr, nullptr},
    {"codec", "", nullptr, "the file's lines are encoded with the library's default codec", nullptr,
     nullptr},
    {"json", "", nullptr,
     "print one JSON document instead (the bytes exactly; kvxtool data --help gives\n"
     "its form)",
     nullptr, nullptr},
    {"raw", "", nullptr, "print the value as stored, byte for byte, then a line feed (no escaping)",
     nullptr, nullptr},
    {"force", "", nullptr,
     "write FILE even so: the lines the store cannot read are dropped and damage gets\n"
     "fresh sums",
     nullptr, nullptr},
};

constexpr const char *kDataNew[] = {"seed", "codec"};
constexpr const char *kDataRead[] = {"json", "seed", "codec"};
constexpr const char *kDataList[] = {"section-version", "version", "json", "seed", "codec"};
constexpr const char *kDataGet[] = {"section-version", "version", "json", "raw", "seed", "codec"};
constexpr const char *kDataWrite[] = {"section-version", "version", "force", "seed", "codec"};
constexpr const char *kDataPlain[] = {"seed", "codec"};
constexpr const char *kDataRewrite[] = {"force", "seed", "codec"};

constexpr ActionDef kDataActions[] = {
    {"new", "FILE", "create FILE holding no section (refused when FILE exists)", kDataNew,
     "kvxtool data new app.dat"},
    {"show", "FILE",
     "print every section with its sum state (no sum, sum matches, sum differs) and\n"
     "its keys; a section with the same name and version as an earlier one is marked\n"
     "\"duplicate\" (lookups reach the earlier one only)",
     kDataRead, "kvxtool data show app.dat"},
    {"list", "FILE [SECTION]",
     "print the sections (name and version), or the key names of SECTION, one a line", kDataList,
     "kvxtool data list app.dat Main"},
    {"get", "FILE SECTION KEY",
     "print the value of KEY; control characters and bytes that are not UTF-8 are\n"
     "escaped (\\xNN, \\t) unless --raw or --json is given",
     kDataGet, "kvxtool data get app.dat Main Color --raw"},
    {"set", "FILE SECTION KEY VALUE",
     "set KEY to VALUE, adding the section and the key when absent", kDataWrite,
     "kvxtool data set app.dat Main Color blue --section-version 2"},
    {"del", "FILE SECTION [KEY]", "delete KEY, or the whole section when no KEY is given",
     kDataWrite, "kvxtool data del app.dat Main Color"},
    {"verify", "FILE",
     "list the sections whose stored sum differs from their keys, and the lines the\n"
     "store cannot read or signs that FILE was cut short or edited; exit 1 when there\n"
     "is one",
     kDataRead, "kvxtool data verify app.dat"},
    {"fix-sums", "FILE", "rewrite every section's sum from its keys", kDataRewrite,
     "kvxtool data fix-sums app.dat"},
    {"export", "FILE", "print the whole file as JSON (the document of show --json)", kDataPlain,
     "kvxtool data export app.dat > app.json"},
    {"import", "FILE < JSON",
     "read such a JSON document from standard input and set every key of it, adding\n"
     "sections and keys as needed; FILE is written only when every section and key\n"
     "is accepted, otherwise the refusals are listed and FILE is left as it was. The\n"
     "document is read as it arrives (at most 256 MiB)",
     kDataRewrite, "kvxtool data import copy.dat < app.json"},
};

constexpr const char *kDataNotes =
    "set, del, fix-sums and import write the file back with a sum line in every\n"
    "section; a section whose stored sum differs keeps that sum (and so stays\n"
    "detectable) until fix-sums. The system section S-y-S-t-E-m is kept by the store\n"
    "and cannot be written. FILE - reads standard input (show, list, get, verify,\n"
    "export).\n"
    "set and import create FILE when it does not exist. They, del and fix-sums refuse a\n"
    "FILE holding lines the store cannot read (text without \"=\" or \"[\", keys before\n"
    "the first section) or showing damage (a last line without line feed, a section\n"
    "count that disagrees, a section missing its sum line): writing it would drop those\n"
    "lines or seal the damage under fresh sums (--force writes it anyway). show and\n"
    "verify name them and exit 1.\n"
    "\n"
    "Limits and refused characters (the store's own):\n"
    "  section name  1 to 71 characters; no blank, tab or any of = [ ] < > # @ ?\n"
    "  version       0 to 20 characters; no blank, tab or any of ] < > # @ ?\n"
    "  key name      1 to 60 characters; no blank, tab or any of = [ < > # @ ?;\n"
    "                not CSUM (the name of the sum line)\n"
    "  value         1 to 2500 characters, not only blanks; no line break, carriage\n"
    "                return or any of [ < > # @ ?\n"
    "A value that starts or ends with blanks, or holds runs of blanks, reads back\n"
    "with those dropped or shrunk to one (set warns). A value that starts with \"=\" or\n"
    "a tab, ends with a tab, or holds a tab after other whitespace is refused: reading\n"
    "would drop that character, and the section's sum would no longer match.\n"
    "Values are printed with control characters and bytes that are not UTF-8\n"
    "escaped (\\xNN, \\t); --raw gives the bytes as stored, --json gives them exactly.\n"
    "\n"
    "JSON (stable; strings that are not UTF-8 are given with U+FFFD, and a field\n"
    "NAME_hex beside them holds the exact bytes in hexadecimal):\n"
    "  show, export  {\"file\", \"sections\": [{\"name\", \"version\", \"sum_state\":\n"
    "                \"none\"|\"matches\"|\"differs\", \"stored_sum\" (null when none),\n"
    "                \"computed_sum\", \"num_keys\", \"duplicate\" (an earlier section has\n"
    "                the same name and version), \"keys\": [{\"name\", \"value\"}]}]}\n"
    "                with sections and keys in file order (export leaves out \"file\")\n"
    "  list          {\"file\", \"sections\": [{\"name\", \"version\"}]}, or with SECTION\n"
    "                {\"file\", \"section\": {\"name\", \"version\"}, \"keys\": [{\"name\"}]}\n"
    "  get           {\"file\", \"section\": {\"name\", \"version\"}, \"key\", \"value\"}\n"
    "  verify        {\"file\", \"sections\", \"without_sum\", \"sum_differs\",\n"
    "                \"differing\": [sections as in show, without keys], \"findings\":\n"
    "                [texts naming unreadable lines and signs of damage]}\n"
    "  import reads \"sections\" with \"name\", \"version\" and \"keys\" (\"name\", \"value\")\n"
    "  and ignores the rest.\n"
    "\n"
    "Failures are printed as \"kvxtool: FILE: where: why (ID)\"; ID, such as LVI0007,\n"
    "is the store's message, which `kvxtool msg ID` prints. A file that does not load\n"
    "names the line.\n";

// ---- trace -----------------------------------------------------------------------------------

constexpr OptionDef kTraceOptions[] = {
    {"level", "", "L",
     "error (records of an error number), info (the other records), note (the\n"
     "writer's notes, such as \"# Switched Trace-Log file to ...\") or unparsed (text\n"
     "that does not follow the record layout)",
     nullptr, "error info note unparsed"},
    {"thread", "", "T",
     "records whose Process field shows T: the writing thread's identifier (low 32\n"
     "bits), which is not a process id",
     nullptr, nullptr},
    {"pid", "", "T",
     "the same as --thread T (kept for old scripts: the field holds a thread\n"
     "identifier, not a process id)",
     "thread", nullptr},
    {"since", "", "TIME",
     "records written at TIME or later; TIME is YYYY-MM-DD[ HH:MM[:SS]],\n"
     "HH:MM[:SS] of today, now, today, yesterday, tomorrow, or N UNIT ago (UNIT:\n"
     "s, sec, min, h, hour, d, day, w, week, also in the plural), local time.\n"
     "Records carry no year: each is taken in the year that puts it before its\n"
     "file was last written",
     nullptr, nullptr},
    {"until", "", "TIME", "records written at TIME or earlier (TIME as for --since)", nullptr,
     nullptr},
    {"grep", "", "RE",
     "records whose operation, name, message or error name matches the extended\n"
     "regular expression RE (POSIX, as grep -E)",
     nullptr, nullptr},
    {"ignore-case", "i", nullptr, "--grep ignores case", nullptr, nullptr},
    {"json", "", nullptr,
     "one JSON object a line: {\"file\", \"level\", \"time\" (ISO 8601 with the year\n"
     "and the local offset, null when unknown), \"time_text\" (the record's own time\n"
     "text), \"thread\", \"name\", \"operation\" (null when unknown), \"line\", then\n"
     "\"message\", or \"error_number\" and \"error_name\"}; levels \"note\" and\n"
     "\"unparsed\" have \"file\", \"level\" and \"message\" only",
     nullptr, nullptr},
    {"lines", "n", "N", "the last N records (default 10)", nullptr, nullptr},
    {"follow", "fF", nullptr,
     "then print new records as they are written, across rotations, until\n"
     "interrupted; a file that does not exist yet is waited for (-f and -F alike)",
     nullptr, nullptr},
    {"names", "", "FILE",
     "operation names to know beside the library's own, one a line (a client's own\n"
     "traced operations)",
     nullptr, nullptr},
};

constexpr const char *kTraceShow[] = {"level", "thread", "pid",         "since",
                                      "until", "grep",   "ignore-case", "json"};
constexpr const char *kTraceTail[] = {"lines", "follow", "json"};
constexpr const char *kTraceUnmask[] = {"names"};

constexpr ActionDef kTraceActions[] = {
    {"show", "FILE",
     "print the records of the trace file FILE and of its numbered siblings (FILE.00\n"
     "... FILE.99, which rotation moved aside), oldest first, one record per block:\n"
     "time, level, thread, operation and line, then the message indented. Masked\n"
     "operation names of known operations are shown unmasked; the writer's notes and\n"
     "text outside records are shown too. FILE - reads standard input. Exit 1 when\n"
     "a filter is given and no record of a non-empty trace passes it",
     kTraceShow, "kvxtool trace show app.trc --level error --since '1 hour ago'"},
    {"tail", "FILE", "print the last N records; with --follow go on with new ones", kTraceTail,
     "kvxtool trace tail app.trc -n 20 -f"},
    {"stat",
     "FILE",
     "the files with their sizes against the library's default size cap (a program\n"
     "may set another), the number of records by level, the oldest and the newest\n"
     "record's time",
     {},
     "kvxtool trace stat app.trc"},
    {"unmask", "NAME...|HEX...",
     "for each NAME print the name field a trace record shows for that operation:\n"
     "the masked form (16 hexadecimal digits) or, for a client-facing operation, the\n"
     "name itself. For each HEX (16 hexadecimal digits, as found in a trace file)\n"
     "print the known operation whose masked form it is; exit 1 when none is. Every\n"
     "operation the library traces is known, and those of --names FILE",
     kTraceUnmask, "kvxtool trace unmask 0123456789ABCDEF --names my-operations.txt"},
};

constexpr const char *kTraceNotes = "Record texts are printed with control characters escaped "
                                    "(\\xNN).\n";

// ---- lock ------------------------------------------------------------------------------------

constexpr OptionDef kLockOptions[] = {
    {"file", "", "PATH", "the lock of that file (as the trace-file lock is derived)", nullptr,
     nullptr},
    {"data-file", "", "PATH",
     "the lock of that data file's identity (device and inode, as the data commands\n"
     "take it, shared by every name of the file)",
     nullptr, nullptr},
    {"json", "", nullptr,
     "a JSON array of objects with the members key, id, name (null when unknown),\n"
     "held, holder (0 when free), holder_alive, waiters",
     nullptr, nullptr},
    {"dry-run", "", nullptr, "print what would be removed without removing anything", nullptr,
     nullptr},
};

constexpr const char *kLockFile[] = {"file", "data-file"};
constexpr const char *kLockList[] = {"json"};
constexpr const char *kLockClean[] = {"dry-run"};

constexpr ActionDef kLockActions[] = {
    {"status", "NAME|--file PATH|--data-file PATH",
     "print the lock's name, its semaphore key and whether it is held, and by whom;\n"
     "a holder that is gone is said to be",
     kLockFile, "kvxtool lock status --file app.dat"},
    {"hold", "NAME|--file PATH|--data-file PATH [SECONDS]",
     "take the lock (one try; exit 1 when it is busy), hold it for SECONDS (default\n"
     "10) and release it; an interrupt or termination signal ends the wait early. A\n"
     "line \"held ...\" on standard output tells that the lock is held",
     kLockFile, "kvxtool lock hold my-lock 30"},
    {"list", "[NAME...]",
     "list the semaphore sets of named locks on this machine (one semaphore, or two\n"
     "where waiters poll; key below 0x1000000, permissions 0666): key, set id, held\n"
     "or free, the holder's process id and whether it is alive, the processes\n"
     "waiting, and the lock name where it is known (the library's own, or one of\n"
     "NAME...)",
     kLockList, "kvxtool lock list --json"},
    {"clean", "[NAME...]",
     "remove the sets that nobody waits on and whose last process is gone: a set\n"
     "held by a process that no longer exists, or a free set left behind. A set held\n"
     "by a live process is never removed. One line per set removed",
     kLockClean, "kvxtool lock clean --dry-run"},
};

// ---- path, msg, help, completion -------------------------------------------------------------

constexpr ActionDef kPathActions[] = {
    {"canon",
     "NAME...",
     "print the canonical path of each NAME: absolute, with the symbolic links and\n"
     "\"..\" of its directory resolved; a name whose directory does not exist is\n"
     "printed as it is",
     {},
     "kvxtool path canon ../lib"},
    {"which",
     "PROGRAM...",
     "print the absolute path of the first executable PROGRAM along PATH; exit 1 when\n"
     "one is not found",
     {},
     "kvxtool path which sh"},
};

constexpr OptionDef kHelpOptions[] = {
    {"man", "", nullptr, "print the manual page kvxtool(1) in roff instead", nullptr, nullptr},
};
constexpr const char *kHelpOwn[] = {"man"};

constexpr ActionDef kCompletionActions[] = {
    {"bash", "", "print the bash completion script", {}, "source <(kvxtool completion bash)"},
    {"zsh",
     "",
     "print the zsh completion function (_kvxtool)",
     {},
     "kvxtool completion zsh > ~/.zfunc/_kvxtool"},
};

constexpr Command kCommands[] = {
    {"data",
     "work on sectioned data files",
     kDataActions,
     kDataOptions,
     nullptr,
     {},
     kDataNotes,
     runData},
    {"msg",
     "print the catalogue text of a message identifier",
     {},
     {},
     "ID...",
     {},
     "Prints the catalogue text of each identifier, one line each, as the library's\n"
     "catalogues hold it (conversions such as %s left in place); with several\n"
     "identifiers each line starts with the identifier and \": \". An identifier is a\n"
     "catalogue prefix and a message number: QEL0121 (general utilities), LVI0006 (data\n"
     "files), as the tool's failures end with. Exit 1 when an identifier names no\n"
     "message.\n",
     runMsg},
    {"trace",
     "read trace files; mask operation names, or find the name behind one",
     kTraceActions,
     kTraceOptions,
     nullptr,
     {},
     kTraceNotes,
     runTrace},
    {"lock",
     "show, hold, list or clean named inter-process locks",
     kLockActions,
     kLockOptions,
     nullptr,
     {},
     "",
     runLock},
    {"path",
     "canonical paths and programs along PATH",
     kPathActions,
     {},
     nullptr,
     {},
     "Names are at most 255 characters long.\n",
     runPath},
    {"help",
     "the help of a command or an action, or the manual page",
     {},
     kHelpOptions,
     "[COMMAND [ACTION]]",
     kHelpOwn,
     "kvxtool help data get is kvxtool data get --help.\n",
     runHelp},
    {"completion",
     "print a completion script for bash or zsh",
     kCompletionActions,
     {},
     nullptr,
     {},
     "Installed by cmake --install under share/bash-completion/completions/kvxtool and\n"
     "share/zsh/site-functions/_kvxtool.\n",
     runCompletion},
};

} // namespace

std::span<const Command> commands() {
  return kCommands;
}

} // namespace kvxtool
