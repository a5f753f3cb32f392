// SPDX-License-Identifier: MIT
// kvxtool help and kvxtool completion: the help of a command or an action, the manual page
// kvxtool(1) and the bash and zsh completion scripts, each made from the commands' tables
// that the option parser reads.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kvxtool.h"

namespace kvxtool {

namespace {

// ---- the manual page -------------------------------------------------------------------------

// Text for roff: a backslash and a leading period or apostrophe lose their meaning, and
// hyphens stay hyphens (so that option names can be searched and copied).
std::string roff(std::string_view text) {
  // The first character of the text counts as the start of a line, so ".TH x" becomes "\&.TH x"; a
  // backslash becomes "\e" and "a-b" becomes "a\-b".
  std::string out;
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && (c == '.' || c == '\'')) {
      out += "\\&";
    }
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    // Only the character right after a newline is at a line start, so a period in the middle of a
    // line is left alone.
    lineStart = c == '\n';
  }
  return out;
}

// A summary as a sentence of the page: escaped, with a final period.
std::string sentence(std::string_view text) {
  std::string out = roff(text);
  // Empty text stays empty rather than becoming a lone period; "print x" becomes "print x." and
  // "ends." is kept as it is.
  if (!out.empty() && out.back() != '.') {
    out += '.';
  }
  return out;
}

// Each option becomes a tagged paragraph: the bold long name, then the value name as a second
// quoted argument of .B. The argument starts with a space because .B joins its arguments without
// one, so "--names" with value FILE shows as "--names FILE".
void manOptions(std::string &page, const std::vector<const OptionDef *> &options) {
  for (const OptionDef *option : options) {
    page += ".TP\n.B \\-\\-" + roff(option->name);
    if (option->value != nullptr) {
      page += " \" " + roff(option->value) + "\"";
    }
    page += "\n";
    page += sentence(option->help) + "\n";
    // shortNames is a string of single letters, each its own short form; an empty string adds no
    // line.
    for (const char *letter = option->shortNames; *letter != '\0'; ++letter) {
      page += "Short form: \\fB\\-" + std::string(1, *letter) + "\\fR.\n";
    }
  }
}

std::string manualPage() {
  std::string page;
  // The date field is left empty, and the version is joined to the literal at compile time from
  // KVXTOOL_VERSION.
  page += ".TH KVXTOOL 1 \"\" \"kvxtool " KVXTOOL_VERSION "\" \"User Commands\"\n";
  page += ".nh\n.ad l\n.SH NAME\nkvxtool \\- work on sectioned data files, trace files and named "
          "locks\n";
  page += ".SH SYNOPSIS\n.nf\n";
  // A command without actions gets one usage line built with a null action; a command with actions
  // gets one line per action and none for itself.
  for (const Command *command : commands()) {
    if (command->actions.empty()) {
      page += roff(usageLine(*command, nullptr)) + "\n";
    }
    for (const ActionDef &action : command->actions) {
      page += roff(usageLine(*command, &action)) + "\n";
    }
  }
  page += "kvxtool \\-\\-version\nkvxtool COMMAND [ACTION] \\-\\-help\n.fi\n";
  page += ".SH DESCRIPTION\n"
          "kvxtool carries the kvxrt runtime library to the command line: it reads and "
          "changes sectioned data files through the store's own operations, reads the "
          "library's trace files, shows and cleans its named inter\\-process locks, and "
          "prints the text behind a message identifier.\n"
          ".PP\nOptions may stand anywhere after the command; \\fB\\-\\-\\fR ends them. "
          "\\fB\\-\\-help\\fR (or \\fB\\-h\\fR) prints the help of the command, or of the "
          "action named before it. \\fB\\-\\-version\\fR alone, at any level, prints the "
          "tool's version.\n";
  page += ".SH COMMANDS\n";
  for (const Command *about : commands()) {
    const Command &command = *about;
    // The command summary always gets a period, unlike action and option texts, which go through
    // sentence() and get one only when it is missing.
    page += ".SS \"kvxtool " + roff(command.name) + "\"\n" + roff(command.summary) + ".\n";
    if (command.actions.empty()) {
      // For a command without actions, its usage line and its options for the null action stand in
      // for the per-action entries below.
      page += ".PP\n.B " + roff(usageLine(command, nullptr)) + "\n";
      manOptions(page, optionsOf(command, nullptr));
    }
    for (const ActionDef &action : command.actions) {
      page += ".TP\n.B " + roff(command.name) + " " + roff(action.name);
      // An empty operands string means the action takes none, so no second argument is written.
      // Otherwise it is quoted with a leading space, as the value name is in manOptions.
      if (*action.operands != '\0') {
        page += " \" " + roff(action.operands) + "\"";
      }
      // Appended piece by piece: "\n" + a temporary string makes g++ 12 at -O3 warn of an
      // overlapping copy that cannot happen.
      page += '\n';
      page += sentence(action.summary);
      page += '\n';
      // Collects a comma-separated list of only the names of the options this action accepts;
      // their descriptions come once, in the command's options block below.
      std::string taken;
      for (const OptionDef *option : optionsOf(command, &action)) {
        taken +=
            std::string(taken.empty() ? "" : ", ") + "\\fB\\-\\-" + roff(option->name) + "\\fR";
      }
      if (!taken.empty()) {
        page += ".br\nOptions: " + taken + ".\n";
      }
      page += ".br\nExample: \\fB" + roff(action.example) + "\\fR\n";
    }
    // A command with actions describes its whole option table once, after all its actions, and
    // only when that table is not empty.
    if (!command.actions.empty() && !command.options.empty()) {
      page += ".PP\nOptions of \\fBkvxtool " + roff(command.name) + "\\fR:\n";
      std::vector<const OptionDef *> all;
      for (const OptionDef &option : command.options) {
        all.push_back(&option);
      }
      manOptions(page, all);
    }
    // The help text is copied in no-fill mode. ".fi" is appended directly, so it only starts a
    // line of its own when the help ends in a newline.
    if (command.help != nullptr && *command.help != '\0') {
      page += ".PP\n.nf\n" + roff(command.help) + ".fi\n";
    }
  }
  page += ".SH \"EXIT STATUS\"\n"
          "The same in every command. A failure is told on standard error, as "
          "\\fIkvxtool: FILE: where: why (ID)\\fR where the library gave a reason; "
          "\\fBkvxtool msg\\fR \\fIID\\fR prints the library's message.\n";
  for (const ExitStatusDef &exit : exitStatuses()) {
    // A meaning may span lines; newlines become spaces so that it stays one input line after its
    // .TP tag.
    std::string meaning = exit.meaning;
    std::replace(meaning.begin(), meaning.end(), '\n', ' ');
    page += ".TP\n.B " + std::to_string(exit.status) + "\n" + roff(meaning) + "\n";
  }
  page += ".SH ENVIRONMENT\n"
          ".TP\n.B KVXTOOL_TRACE_NAMES\nnames a file of operation names, one a line, that "
          "\\fBtrace show\\fR, \\fBtail\\fR and \\fBunmask\\fR know when \\fB\\-\\-names\\fR "
          "is not given; unset or empty: none\n";
  page += ".SH FILES\n"
          ".TP\n.I FILE.00 ... FILE.99\nthe numbered siblings of a trace file FILE, which "
          "rotation moved aside; \\fBtrace show\\fR, \\fBtail\\fR and \\fBstat\\fR read them "
          "with FILE\n"
          ".TP\n.I share/bash\\-completion/completions/kvxtool\nthe bash completion script "
          "(\\fBkvxtool completion bash\\fR)\n"
          ".TP\n.I share/zsh/site\\-functions/_kvxtool\nthe zsh completion function "
          "(\\fBkvxtool completion zsh\\fR)\n";
  page += ".SH EXAMPLES\n.nf\n";
  // Lists every action's example in table order; commands without actions add nothing here.
  for (const Command *command : commands()) {
    for (const ActionDef &action : command->actions) {
      page += roff(action.example) + "\n";
    }
  }
  page += ".fi\n.SH \"SEE ALSO\"\n.BR tail (1),\n.BR grep (1),\n.BR regex (7)\n";
  return page;
}

// ---- completion ------------------------------------------------------------------------------

std::string joinNames(const std::vector<std::string> &names) {
  // Joins with single spaces; an empty vector gives an empty string.
  std::string out;
  for (const std::string &name : names) {
    out += (out.empty() ? "" : " ") + name;
  }
  return out;
}

// Gives the long form of each option, then its short forms, and always ends with --help. An option
// "names" with short letter "n" gives "--names -n --help".
std::vector<std::string> optionWords(const std::vector<const OptionDef *> &options) {
  std::vector<std::string> words;
  for (const OptionDef *option : options) {
    words.push_back(std::string("--") + option->name);
    for (const char *letter = option->shortNames; *letter != '\0'; ++letter) {
      words.push_back(std::string("-") + *letter);
    }
  }
  words.emplace_back("--help");
  return words;
}

// How the bash script and the zsh function spell what they both do.
struct Shell {
  const char *offer;        // offers the words that follow as the completions of this word
  const char *offerEnd;     // ends that
  const char *offerFiles;   // offers file names
  const char *offerNothing; // offers nothing
  const char *atAction;     // the test that the word completed is the action
  const char *action;       // the action word
  const char *setOptions;   // sets the options offered to the words that follow
  // Closes what setOptions opens.
  const char *setOptionsEnd;
};

// bash filters the offered words against $cur with compgen. Word 0 is the program and word 1 the
// command, so the action is word 2.
constexpr Shell kBash = {"COMPREPLY=($(compgen -W \"",
                         "\" -- \"$cur\"))",
                         "COMPREPLY=($(compgen -f -- \"$cur\"))",
                         "COMPREPLY=()",
                         "COMP_CWORD == 2",
                         "$action",
                         "options=\"",
                         "\""};
// zsh's words array counts from 1, so the action is words[3] and is completed when CURRENT is 3.
// ":" is the shell's no-op, so nothing is offered, and compadd needs no closing text.
constexpr Shell kZsh = {"compadd -- ", "",          "_files", ":", "CURRENT == 3",
                        "${words[3]}", "options=(", ")"};

std::string offer(const Shell &shell, const std::string &words) {
  // The words are inserted as given; for bash they land inside the double quotes of compgen -W.
  return shell.offer + words + shell.offerEnd;
}

// The case arms that answer the word after an option taking a value: its choices, a file
// name, or nothing.
std::string valueArms(const Command &command, const char *indent, const Shell &shell) {
  // Only options that take a value get an arm. Each arm ends with return, so the rest of the
  // function does not run for that word. An option "names" with value FILE and short letter "n"
  // gives "--names|-n) _files; return ;;" for zsh.
  std::string arms;
  for (const OptionDef &option : command.options) {
    if (option.value == nullptr) {
      continue;
    }
    std::string pattern = std::string("--") + option.name;
    for (const char *letter = option.shortNames; *letter != '\0'; ++letter) {
      pattern += std::string("|-") + *letter;
    }
    std::string answer;
    if (option.choices != nullptr) {
      answer = offer(shell, option.choices);
    } else if (std::strcmp(option.value, "FILE") == 0 || std::strcmp(option.value, "PATH") == 0) {
      answer = shell.offerFiles;
    } else {
      answer = shell.offerNothing;
    }
    arms += std::string(indent) + pattern + ") " + answer + "; return ;;\n";
  }
  return arms;
}

std::vector<std::string> commandWords() {
  std::vector<std::string> words;
  for (const Command *command : commands()) {
    words.emplace_back(command->name);
  }
  words.emplace_back("--help");
  words.emplace_back("--version");
  return words;
}

// How many operands after FILE name a section and a key of that file ("FILE SECTION [KEY]"
// gives 2), which completion offers from the file itself.
int fileNameOperands(const ActionDef &action) {
  // "FILE SECTION [KEY]": after "FILE " the rest is "SECTION [KEY]". SECTION matches, leaving
  // "[KEY]"; "[" followed by KEY matches too, giving 2. KEY counts only after SECTION, so "FILE
  // KEY" gives 0.
  std::string_view rest = action.operands;
  if (rest.substr(0, 5) != "FILE ") {
    return 0;
  }
  rest.remove_prefix(5);
  int count = 0;
  for (const std::string_view word : {"SECTION", "KEY"}) {
    if (rest.starts_with(word) || (rest.starts_with("[") && rest.substr(1).starts_with(word))) {
      ++count;
      const size_t next = rest.find(' ');
      // With no space left, the rest becomes empty and any further word fails to match, ending the
      // count.
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    } else {
      break;
    }
  }
  return count;
}

// The arms of the case over the command word: for each command, what follows an option that
// takes a value, then its actions, or the options of the action or of the command.
std::string commandArms(const Shell &shell) {
  // Each arm first checks whether the previous word is a value-taking option, then chooses what
  // options and section/key count apply.
  std::string script;
  for (const Command *command : commands()) {
    script += std::string("  ") + command->name + ")\n";
    script += "    case $prev in\n" + valueArms(*command, "    ", shell) + "    esac\n";
    if (!command->actions.empty()) {
      std::vector<std::string> actions;
      for (const ActionDef &action : command->actions) {
        actions.emplace_back(action.name);
      }
      // At the action position only the action names are offered and the function returns. At
      // later positions the action word selects its options and names.
      script += std::string("    if (( ") + shell.atAction + " )); then\n      " +
                offer(shell, joinNames(actions)) + "\n      return\n    fi\n    case " +
                shell.action + " in\n";
      for (const ActionDef &action : command->actions) {
        script += std::string("    ") + action.name + ") " + shell.setOptions +
                  joinNames(optionWords(optionsOf(*command, &action))) + shell.setOptionsEnd;
        // names tells the script's trailing block how many words after FILE are completed from the
        // file's own listing.
        if (const int names = fileNameOperands(action); names > 0) {
          script += "; names=" + std::to_string(names);
        }
        script += " ;;\n";
      }
      script += "    esac\n";
    } else {
      // A command without actions has one option set that applies at every position.
      script += std::string("    ") + shell.setOptions +
                joinNames(optionWords(optionsOf(*command, nullptr))) + shell.setOptionsEnd + "\n";
    }
    script += "    ;;\n";
  }
  return script;
}

std::string bashScript() {
  // Order in the script: the command word, then the per-command case, then section and key
  // completion, then options when the word starts with "-" and file names otherwise. The tool's
  // own list action is run on word 3, the operand right after the action, with stdin from
  // /dev/null and errors discarded. Listing the file keeps the first field of each line for
  // section names, and listing a section gives keys as whole lines.
  return "# bash completion for kvxtool; made by `kvxtool completion bash` from the option table\n"
         "_kvxtool() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=\"\"\n"
         "  (( COMP_CWORD > 0 )) && prev=${COMP_WORDS[COMP_CWORD-1]}\n"
         "  COMPREPLY=()\n"
         "  if (( COMP_CWORD == 1 )); then\n"
         "    " +
         offer(kBash, joinNames(commandWords())) +
         "\n"
         "    return\n"
         "  fi\n"
         "  local command=${COMP_WORDS[1]} action=\"\" options=\"\" names=0\n"
         "  (( COMP_CWORD > 2 )) && action=${COMP_WORDS[2]}\n"
         "  case $command in\n" +
         commandArms(kBash) +
         "  esac\n"
         "  # A section and a key of the file named before them, as the file's listing gives\n"
         "  # them (not for FILE -, which would read the terminal).\n"
         "  if [[ $cur != -* && ${COMP_WORDS[3]} != - ]] &&\n"
         "     (( names > 0 && COMP_CWORD > 3 && COMP_CWORD - 3 <= names )); then\n"
         "    local listed\n"
         "    if (( COMP_CWORD == 4 )); then\n"
         "      listed=$(\"${COMP_WORDS[0]}\" \"$command\" list \"${COMP_WORDS[3]}\" 2>/dev/null "
         "</dev/null | cut -d' ' -f1)\n"
         "    else\n"
         "      listed=$(\"${COMP_WORDS[0]}\" \"$command\" list \"${COMP_WORDS[3]}\" "
         "\"${COMP_WORDS[4]}\" 2>/dev/null </dev/null)\n"
         "    fi\n"
         "    COMPREPLY=($(compgen -W \"$listed\" -- \"$cur\"))\n"
         "    return\n"
         "  fi\n"
         "  if [[ $cur == -* ]]; then\n"
         "    COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
         "  else\n"
         "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "  fi\n"
         "}\n"
         "complete -o filenames -F _kvxtool kvxtool\n";
}

std::string zshScript() {
  // Same structure as the bash script, with every index one higher because words counts from 1.
  // (f) splits the listing into lines, and "%% *" cuts each line at its first space to keep only
  // the section name.
  return "#compdef kvxtool\n"
         "# zsh completion for kvxtool; made by `kvxtool completion zsh` from the option table\n"
         "_kvxtool() {\n"
         "  local -a options\n"
         "  local names=0\n"
         "  if (( CURRENT == 2 )); then\n"
         "    " +
         offer(kZsh, joinNames(commandWords())) +
         "\n"
         "    return\n"
         "  fi\n"
         "  local prev=${words[CURRENT-1]}\n"
         "  case ${words[2]} in\n" +
         commandArms(kZsh) +
         "  esac\n"
         "  # A section and a key of the file named before them, as the file's listing gives\n"
         "  # them (not for FILE -, which would read the terminal).\n"
         "  if [[ $PREFIX != -* && ${words[4]} != - ]] &&\n"
         "     (( names > 0 && CURRENT > 4 && CURRENT - 4 <= names )); then\n"
         "    local -a listed\n"
         "    if (( CURRENT == 5 )); then\n"
         "      listed=(${${(f)\"$(${words[1]} ${words[2]} list ${words[4]} 2>/dev/null "
         "</dev/null)\"}%% *})\n"
         "    else\n"
         "      listed=(${(f)\"$(${words[1]} ${words[2]} list ${words[4]} ${words[5]} "
         "2>/dev/null </dev/null)\"})\n"
         "    fi\n"
         "    compadd -- $listed\n"
         "    return\n"
         "  fi\n"
         "  if [[ $PREFIX == -* ]]; then\n"
         "    compadd -- $options\n"
         "  else\n"
         "    _files\n"
         "  fi\n"
         "}\n"
         "_kvxtool \"$@\"\n";
}

int runHelp(const Command &command, const Arguments &args) {
  // --man prints the whole manual and accepts no command after it.
  if (args.has("man")) {
    if (!args.positional.empty()) {
      return usageError(command, "--man takes no command");
    }
    std::fputs(manualPage().c_str(), stdout);
    return kExitOk;
  }
  if (args.positional.empty()) {
    return printTopUsage(stdout);
  }
  const Command *about = findCommand(args.positional[0]);
  // An unknown command is reported before too many operands, even when both apply.
  if (about == nullptr || args.positional.size() > 2) {
    return usageError(command, about == nullptr ? "unknown command '" + args.positional[0] + "'"
                                                : "help takes a command and an action");
  }
  // One operand gives the command's help, two give the action's. So "help data get" prints the
  // same as "data get --help".
  if (args.positional.size() == 1) {
    return printHelp(*about);
  }
  const ActionDef *action = findAction(*about, args.positional[1]);
  if (action == nullptr) {
    return unknownAction(*about, args.positional[1]);
  }
  return printActionHelp(*about, *action);
}

// Prints the completion script that `script` makes.
int printScript(const Command &command, const Arguments &args, std::string (*script)()) {
  // More than one positional word is a usage error, and the script is only built after that check.
  if (args.positional.size() > 1) {
    return usageError(command, "completion takes one shell");
  }
  std::fputs(script().c_str(), stdout);
  return kExitOk;
}

int completeBash(const Command &command, const Arguments &args) {
  return printScript(command, args, bashScript);
}

int completeZsh(const Command &command, const Arguments &args) {
  return printScript(command, args, zshScript);
}

// The one option of help, man, which runHelp tests with args.has("man").
constexpr OptionDef kHelpOptions[] = {
    {"man", "", nullptr, "print the manual page kvxtool(1) in roff instead", nullptr, nullptr},
};
constexpr const char *kHelpOwn[] = {"man"};

// Both actions have empty operands, so neither completes sections or keys. Their examples appear
// after each action and in the EXAMPLES section of the manual.
constexpr ActionDef kCompletionActions[] = {
    {"bash",
     "",
     "print the bash completion script",
     {},
     "source <(kvxtool completion bash)",
     completeBash},
    {"zsh",
     "",
     "print the zsh completion function (_kvxtool)",
     {},
     "kvxtool completion zsh > ~/.zfunc/_kvxtool",
     completeZsh},
};

} // namespace

// help has no actions, so the manual gives it one usage line and describes its man option right
// under it.
constinit const Command kHelpCommand = {
    .name = "help",
    .summary = "the help of a command or an action, or the manual page",
    .options = kHelpOptions,
    .operands = "[COMMAND [ACTION]]",
    .ownOptions = kHelpOwn,
    .help = "kvxtool help data get is kvxtool data get --help.\n",
    .first = "command",
    .run = runHelp};

constinit const Command kCompletionCommand = {
    .name = "completion",
    .summary = "print a completion script for bash or zsh",
    .actions = kCompletionActions,
    .help = "Installed by cmake --install under share/bash-completion/completions/kvxtool and\n"
            "share/zsh/site-functions/_kvxtool.\n",
    .first = "shell"};

} // namespace kvxtool
