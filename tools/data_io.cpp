// SPDX-License-Identifier: MIT
// kvxtool data: the rules of names and values as the store applies them, told in words, and
// the import of a JSON document into an open file.
#include "data_io.h"

#include <cstring>
#include <exception>

#include <nlohmann/json.hpp>

#include "kvxrt/vmsg.h"
#include "text_out.h"

namespace kvxtool {

namespace {

using json = nlohmann::ordered_json;

struct FieldRule {
  const char *what;
  size_t limit;
  const char *refused; // besides whitespace, which no field but a value may hold
  bool whitespaceAllowed;
};

// The store's checks when adding or setting (see the datafile header).
FieldRule ruleOf(DataField field) {
  switch (field) {
  case DataField::sectionName:
    return {"section name", LVI_MAX_SECTION_NAME, "=[]<>#@?", false};
  case DataField::version:
    return {"version", LVI_MAX_VERSION, "]<>#@?", false};
  case DataField::keyName:
    return {"key name", LVI_MAX_KEY_NAME, "=[<>#@?", false};
  case DataField::value:
    break;
  }
  return {"value", LVI_MAX_VALUE, "[<>#@?\r\n", true};
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string characterName(char c) {
  switch (c) {
  case ' ':
    return "a blank";
  case '\t':
    return "a tab";
  case '\n':
    return "a line feed";
  case '\r':
    return "a carriage return";
  default:
    break;
  }
  if (static_cast<unsigned char>(c) < 0x20) {
    return "a control character";
  }
  return std::string("the character '") + c + "'";
}

// Reads the messages the store left in the handle, so that each refusal reads its own.
void dropMessages(int32_t lib) {
  char line[VMSG_BUF_SIZE];
  while (lviGetMessage(&lib, line, sizeof line) == 0) {
  }
}

class Importer {
public:
  Importer(lviFile *file, int32_t lib, std::vector<std::string> &refusals)
      : file_(file), lib_(lib), refusals_(refusals) {}

  void run(const json &document) {
    const auto sections = document.is_object() ? document.find("sections") : document.end();
    if (!document.is_object() || sections == document.end() || !sections->is_array()) {
      refuse("the document", "is not an object with a \"sections\" array");
      return;
    }
    size_t index = 0;
    for (const json &section : *sections) {
      importSection(section, index++);
    }
  }

private:
  void refuse(const std::string &where, const std::string &why, int32_t status = 0) {
    std::string text = where + ": " + why;
    if (status != 0) {
      text += ": " + storeText(status);
    }
    refusals_.push_back(text);
  }

  void importSection(const json &section, size_t index) {
    const std::string where = "section " + std::to_string(index + 1);
    std::string name;
    std::string version;
    std::string why;
    if (!section.is_object()) {
      refuse(where, "is not an object");
      return;
    }
    if (!getText(section, "name", name, why) || !getText(section, "version", version, why)) {
      refuse(where, why);
      return;
    }
    const std::string label = sectionLabel(name, version);
    // The store takes C strings: a NUL would cut the name short and put the keys elsewhere.
    if (name.find('\0') != std::string::npos || version.find('\0') != std::string::npos) {
      refuse(label, "holds a NUL byte, which the store cannot keep");
      return;
    }
    if (name == LVI_SYSTEM_SECTION) {
      refuse(label, "the system section is kept by the store and cannot be written");
      return;
    }
    lviSectionInfo info{};
    dropMessages(lib_);
    int32_t status = lviGetSection(file_, name.c_str(), version.c_str(), &info);
    if (status == LVI_ERR_NOT_FOUND) {
      status = lviAddSection(file_, name.c_str(), version.c_str(), &info);
    }
    if (status != 0) {
      std::string reason = whyRefused(DataField::sectionName, name);
      if (reason.empty()) {
        reason = whyRefused(DataField::version, version);
      }
      refuse(label, reason.empty() ? "refused by the store" : reason, status);
      return;
    }
    const auto keys = section.find("keys");
    if (keys == section.end()) {
      return;
    }
    if (!keys->is_array()) {
      refuse(label, "\"keys\" is not an array");
      return;
    }
    size_t keyIndex = 0;
    for (const json &key : *keys) {
      importKey(info, label, key, keyIndex++);
    }
  }

  void importKey(lviSectionInfo &info, const std::string &label, const json &key, size_t index) {
    std::string name;
    std::string value;
    std::string why;
    if (!key.is_object()) {
      refuse(label + " key " + std::to_string(index + 1), "is not an object");
      return;
    }
    if (!getText(key, "name", name, why) || !getText(key, "value", value, why)) {
      refuse(label + " key " + std::to_string(index + 1), why);
      return;
    }
    const std::string where = label + " " + forPeople(name);
    if (name == LVI_CSUM_KEY) {
      refuse(where, "CSUM is the name of the sum line, not a key", LVI_ERR_PARAM);
      return;
    }
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      refuse(where, "holds a NUL byte, which the store cannot keep");
      return;
    }
    dropMessages(lib_);
    int32_t status = lviSetKeyValue(file_, &info, name.c_str(), value.c_str());
    if (status == LVI_ERR_NOT_FOUND) {
      status = lviAddKey(file_, &info, name.c_str(), value.c_str());
    }
    if (status != 0) {
      std::string reason = whyRefused(DataField::keyName, name);
      if (reason.empty()) {
        reason = whyRefused(DataField::value, value);
      }
      refuse(where, reason.empty() ? "refused by the store" : reason, status);
    }
  }

  lviFile *file_;
  int32_t lib_;
  std::vector<std::string> &refusals_;
};

} // namespace

std::string storeText(int32_t status) {
  char line[VMSG_BUF_SIZE];
  vmsgFormat(lviErrorTable, status, VMSG_ERROR, line, static_cast<int>(sizeof line));
  std::string text = line;
  while (!text.empty() && text.back() == ' ') {
    text.pop_back();
  }
  return text;
}

std::string whyRefused(DataField field, std::string_view text) {
  const FieldRule rule = ruleOf(field);
  const std::string what = rule.what;
  if (text.size() > rule.limit) {
    return what + " is " + std::to_string(text.size()) + " characters long, over the limit of " +
           std::to_string(rule.limit);
  }
  const bool emptyRefused = field != DataField::version;
  bool onlyBlanks = true;
  for (char c : text) {
    onlyBlanks = onlyBlanks && isBlank(c);
  }
  if (emptyRefused && (text.empty() || (field == DataField::value && onlyBlanks))) {
    return what + " is empty";
  }
  for (char c : text) {
    if ((!rule.whitespaceAllowed && isBlank(c)) ||
        (c != '\0' && std::strchr(rule.refused, c) != nullptr)) {
      return what + " holds " + characterName(c);
    }
  }
  return "";
}

std::string sectionLabel(std::string_view name, std::string_view version) {
  std::string label = "[";
  appendForPeople(label, name);
  if (!version.empty()) {
    label += ' ';
    appendForPeople(label, version);
  }
  label += ']';
  return label;
}

bool importJson(lviFile *file, int32_t lib, std::string_view text,
                std::vector<std::string> &refusals) {
  const size_t before = refusals.size();
  try {
    const json document = json::parse(text.begin(), text.end());
    Importer(file, lib, refusals).run(document);
  } catch (const json::exception &error) {
    refusals.push_back(std::string("the input is not JSON: ") + error.what());
  } catch (const std::exception &error) {
    refusals.push_back(std::string("the import failed: ") + error.what());
  }
  return refusals.size() == before;
}

} // namespace kvxtool
