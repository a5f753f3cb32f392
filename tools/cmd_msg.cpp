// SPDX-License-Identifier: MIT
// kvxtool msg: the catalogue text of a message identifier such as QEL0121 or LVI0006.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "kvxrt/datafile.h"
#include "kvxrt/vmsg.h"
#include "kvxtool.h"

namespace kvxtool {

namespace {

// The library's catalogues; element 0 of each is its identifier prefix.
const char *const *const kCatalogues[] = {vmsgUtilTable, lviErrorTable};

// Splits "QEL0121" into its prefix and number. Letters may be given in either case.
bool parseIdentifier(const std::string &id, std::string &prefix, int &number) {
  size_t letters = 0;
  while (letters < id.size() && std::isalpha(static_cast<unsigned char>(id[letters])) != 0) {
    ++letters;
  }
  size_t digits = id.size() - letters;
  if (letters == 0 || digits == 0 || digits > 9) {
    return false;
  }
  number = 0;
  for (size_t i = letters; i < id.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(id[i])) == 0) {
      return false;
    }
    number = number * 10 + (id[i] - '0');
  }
  prefix = id.substr(0, letters);
  for (char &c : prefix) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return true;
}

// The text a reporter would store for message `number` of the catalogue: element
// number % 100 when that lies in 2..highest and holds a text; otherwise null.
const char *catalogueText(const char *const *catalogue, int number) {
  int index = number % 100;
  int highest = std::atoi(catalogue[1]);
  if (index < 2 || index > highest) {
    return nullptr;
  }
  const char *text = catalogue[index];
  return text != nullptr && *text != '\0' ? text : nullptr;
}

int runMsg(const Command &command, const Arguments &args) {
  std::vector<std::pair<std::string, int>> ids;
  for (const std::string &id : args.positional) {
    std::string prefix;
    int number = 0;
    if (!parseIdentifier(id, prefix, number)) {
      return usageError(command, "'" + id + "' is not an identifier such as QEL0121");
    }
    ids.emplace_back(prefix, number);
  }
  int status = kExitOk;
  for (size_t i = 0; i < ids.size(); ++i) {
    const char *text = nullptr;
    for (const char *const *catalogue : kCatalogues) {
      if (ids[i].first == catalogue[0]) {
        text = catalogueText(catalogue, ids[i].second);
      }
    }
    if (text == nullptr) {
      status = failure(command, args.positional[i] + ": no such message", kExitNotFound);
    } else if (ids.size() == 1) {
      std::printf("%s\n", text);
    } else {
      // With several identifiers each line says which it answers.
      std::printf("%s%04d: %s\n", ids[i].first.c_str(), ids[i].second, text);
    }
  }
  return status;
}

} // namespace

constinit const Command kMsgCommand = {
    .name = "msg",
    .summary = "print the catalogue text of a message identifier",
    .operands = "ID...",
    .help = "Prints the catalogue text of each identifier, one line each, as the library's\n"
            "catalogues hold it (conversions such as %s left in place); with several\n"
            "identifiers each line starts with the identifier and \": \". An identifier is a\n"
            "catalogue prefix and a message number: QEL0121 (general utilities), LVI0006 (data\n"
            "files), as the tool's failures end with. Exit 1 when an identifier names no\n"
            "message.\n",
    .first = "identifier",
    .run = runMsg};

} // namespace kvxtool
