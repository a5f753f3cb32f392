// SPDX-License-Identifier: MIT
// kvxtool data: the store's refusals of names and values told in words, and the import of a
// JSON document into an open file.
#include "data_io.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <istream>
#include <streambuf>

#include <nlohmann/json.hpp>

#include "kvxrt/vmsg.h"
#include "text_out.h"

namespace kvxtool {

namespace {

using json = nlohmann::ordered_json;

// The field as the store names it (LVI_FIELD_*) and as people read it.
int32_t fieldCode(DataField field) {
  switch (field) {
  case DataField::sectionName:
    return LVI_FIELD_SECTION_NAME;
  case DataField::version:
    return LVI_FIELD_VERSION;
  case DataField::keyName:
    return LVI_FIELD_KEY_NAME;
  case DataField::value:
    break;
  }
  return LVI_FIELD_VALUE;
}

const char *fieldName(DataField field) {
  switch (field) {
  case DataField::sectionName:
    return "section name";
  case DataField::version:
    return "version";
  case DataField::keyName:
    return "key name";
  case DataField::value:
    break;
  }
  return "value";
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

// Applies sections and keys to the file through the store's operations, collecting refusals.
class Importer {
public:
  Importer(lviFile *file, int32_t lib, std::vector<std::string> &refusals)
      : file_(file), lib_(lib), refusals_(refusals) {}

  void refuse(const std::string &where, const std::string &why, int32_t status = 0) {
    refusals_.push_back(where + ": " + storeReason(why, status));
  }

  // Finds or adds the section that `header` (an object with "name" and "version", or their
  // _hex forms) names. False, with the refusal added, when there is none to take keys.
  bool openSection(const json &header, size_t index, lviSectionInfo &info, std::string &label) {
    const std::string where = "section " + std::to_string(index + 1);
    std::string name;
    std::string version;
    std::string why;
    if (!getText(header, "name", name, why) || !getText(header, "version", version, why)) {
      refuse(where, why);
      return false;
    }
    label = sectionLabel(name, version);
    // The store takes C strings: a NUL would cut the name short and put the keys elsewhere.
    if (name.find('\0') != std::string::npos || version.find('\0') != std::string::npos) {
      refuse(label, "holds a NUL byte, which the store cannot keep");
      return false;
    }
    if (name == LVI_SYSTEM_SECTION) {
      refuse(label, "the system section is kept by the store and cannot be written");
      return false;
    }
    info = lviSectionInfo{};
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
      return false;
    }
    return true;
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

  // A section left out on purpose, told beside the refusals.
  void note(const std::string &text) {
    if (notes_ != nullptr) {
      notes_->push_back(text);
    }
  }
  void setNotes(std::vector<std::string> *notes) { notes_ = notes; }

private:
  lviFile *file_;
  int32_t lib_;
  std::vector<std::string> &refusals_;
  std::vector<std::string> *notes_ = nullptr;
};

// Reads the document as it arrives and applies each section as soon as its keys come, so that
// memory holds one key (or, when a section's keys come before its name and version, that
// section's keys) rather than the whole document and its parse tree. A section's "name",
// "version" and their _hex forms are taken before its "keys"; one of them after the keys
// is refused, as are "sections" or a section's "keys" given twice.
class StreamingImport : public nlohmann::json_sax<json> {
public:
  explicit StreamingImport(Importer &importer) : importer_(importer) {}

  bool sawSections() const { return sawSections_; }
  bool stopped() const { return stopped_; }

  bool null() override { return scalar(json(nullptr)); }
  bool boolean(bool value) override { return scalar(json(value)); }
  bool number_integer(number_integer_t value) override { return scalar(json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(json(value)); }
  bool number_float(number_float_t value, const string_t &) override { return scalar(json(value)); }
  bool string(string_t &value) override { return scalar(json(std::move(value))); }
  bool binary(binary_t &) override { return scalar(json(nullptr)); }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool key(string_t &name) override {
    if (skipDepth_ > 0) {
      return true;
    }
    if (!capture_.empty()) {
      captureKey_ = name;
      return true;
    }
    member_ = name;
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string &,
                   const nlohmann::detail::exception &error) override {
    parseError_ = error.what();
    return false;
  }

  const std::string &parseError() const { return parseError_; }

private:
  // Where the parser is, outside captured and skipped values.
  enum class Level { before, root, sections, section, keys, done };

  // A value that is not a container, at the current place.
  bool scalar(json value) {
    if (skipDepth_ > 0) {
      return true;
    }
    if (!capture_.empty()) {
      addCaptured(std::move(value));
      return true;
    }
    return place(std::move(value), false, false);
  }

  // A container starts.
  bool open(bool object) {
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
    }
    if (!capture_.empty()) {
      capture_.push_back(addCaptured(object ? json::object() : json::array()));
      return true;
    }
    return place(object ? json::object() : json::array(), true, object);
  }

  // A container ends.
  bool close() {
    if (skipDepth_ > 0) {
      --skipDepth_;
      return true;
    }
    if (!capture_.empty()) {
      capture_.pop_back();
      if (capture_.empty()) {
        return captured();
      }
      return true;
    }
    switch (level_) {
    case Level::root:
      level_ = Level::done;
      if (!sawSections_) {
        return stop("the document", "is not an object with a \"sections\" array");
      }
      return true;
    case Level::sections:
      level_ = Level::root;
      return true;
    case Level::keys:
      level_ = Level::section;
      return true;
    case Level::section:
      level_ = Level::sections;
      return endSection();
    default:
      return true;
    }
  }

  // A value (a scalar, or a container that starts) at the current place.
  bool place(json value, bool container, bool object) {
    switch (level_) {
    case Level::before:
      if (!object) {
        return stop("the document", "is not an object with a \"sections\" array");
      }
      level_ = Level::root;
      return true;
    case Level::root:
      if (member_ != "sections") {
        return skip(container);
      }
      if (sawSections_) {
        return stop("the document", "holds \"sections\" twice");
      }
      if (!container || object) {
        return stop("the document", "is not an object with a \"sections\" array");
      }
      sawSections_ = true;
      level_ = Level::sections;
      return true;
    case Level::sections:
      ++sectionIndex_;
      if (!object) {
        importer_.refuse("section " + std::to_string(sectionIndex_), "is not an object");
        return skip(container);
      }
      startSection();
      return true;
    case Level::section:
      return sectionMember(std::move(value), container, object);
    case Level::keys:
      return startCapture(std::move(value), container);
    default:
      return skip(container);
    }
  }

  bool sectionMember(json value, bool container, bool object) {
    if (member_ == "keys") {
      if (keysSeen_) {
        refuseSection("holds \"keys\" twice");
        return skip(container);
      }
      keysSeen_ = true;
      if (!container || object) {
        keysNotArray_ = true;
        return skip(container);
      }
      // The section is opened now when its name and version came first; otherwise its keys
      // wait for the section's end.
      if (!opened_ && !refused_ && hasHeader() && !duplicate()) {
        openNow();
      }
      level_ = Level::keys;
      return true;
    }
    static constexpr const char *kHeader[] = {"name", "name_hex", "version", "version_hex",
                                              "duplicate"};
    for (const char *name : kHeader) {
      if (member_ == name) {
        if (opened_) {
          refuseSection("\"" + member_ + "\" follows \"keys\": give the name and version first");
          return skip(container);
        }
        capturingHeader_ = true;
        return startCapture(std::move(value), container);
      }
    }
    return skip(container);
  }

  // Takes the value (a whole subtree when it is a container) into capture_, then captured().
  bool startCapture(json value, bool container) {
    if (!container) {
      captureRoot_ = std::move(value);
      return captured();
    }
    captureRoot_ = std::move(value);
    capture_.push_back(&captureRoot_);
    return true;
  }

  json *addCaptured(json value) {
    json &parent = *capture_.back();
    if (parent.is_object()) {
      json &slot = parent[captureKey_];
      slot = std::move(value);
      return &slot;
    }
    parent.push_back(std::move(value));
    return &parent.back();
  }

  // A captured value is complete: a member of the section's header, or a key.
  bool captured() {
    if (capturingHeader_) {
      capturingHeader_ = false;
      header_[member_] = std::move(captureRoot_);
      return true;
    }
    const size_t index = keyIndex_++;
    if (opened_) {
      importer_.importKey(info_, label_, captureRoot_, index);
    } else if (!refused_) {
      waiting_.push_back(std::move(captureRoot_));
    }
    captureRoot_ = json();
    return true;
  }

  void startSection() {
    level_ = Level::section;
    header_ = json::object();
    waiting_.clear();
    keyIndex_ = 0;
    opened_ = false;
    refused_ = false;
    keysSeen_ = false;
    keysNotArray_ = false;
  }

  bool hasHeader() const {
    return (header_.contains("name") || header_.contains("name_hex")) &&
           (header_.contains("version") || header_.contains("version_hex"));
  }

  bool duplicate() const {
    const auto found = header_.find("duplicate");
    return found != header_.end() && found->is_boolean() && found->get<bool>();
  }

  void openNow() {
    opened_ = importer_.openSection(header_, sectionIndex_ - 1, info_, label_);
    refused_ = !opened_;
  }

  void refuseSection(const std::string &why) {
    importer_.refuse(opened_ ? label_ : "section " + std::to_string(sectionIndex_), why);
  }

  bool endSection() {
    if (!opened_ && !refused_ && duplicate()) {
      // Its keys would land in the earlier section of the same name and version, the one
      // that lookups reach: the store keeps a duplicate only as a file holds it.
      std::string name;
      std::string version;
      std::string why;
      getText(header_, "name", name, why);
      getText(header_, "version", version, why);
      importer_.note(sectionLabel(name, version) +
                     ": left out: a duplicate of an earlier "
                     "section (the store adds no second section of a name and version)");
      waiting_.clear();
      return true;
    }
    if (!opened_ && !refused_) {
      openNow();
    }
    if (opened_) {
      if (keysNotArray_) {
        importer_.refuse(label_, "\"keys\" is not an array");
      }
      for (size_t i = 0; i < waiting_.size(); ++i) {
        importer_.importKey(info_, label_, waiting_[i], i);
      }
    }
    waiting_.clear();
    return true;
  }

  bool skip(bool container) {
    if (container) {
      skipDepth_ = 1;
    }
    return true;
  }

  // Refuses the whole document and stops the parse.
  bool stop(const std::string &where, const std::string &why) {
    importer_.refuse(where, why);
    stopped_ = true;
    return false;
  }

  Importer &importer_;
  Level level_ = Level::before;
  std::string member_;     // the member whose value comes next, outside captures
  std::string captureKey_; // the same inside a captured object
  std::vector<json *> capture_;
  json captureRoot_;
  bool capturingHeader_ = false;
  int skipDepth_ = 0;
  bool sawSections_ = false;
  bool stopped_ = false;
  std::string parseError_;
  // The section being read.
  size_t sectionIndex_ = 0; // 1-based once the first starts
  json header_ = json::object();
  std::vector<json> waiting_;
  size_t keyIndex_ = 0;
  bool opened_ = false;
  bool refused_ = false;
  bool keysSeen_ = false;
  bool keysNotArray_ = false;
  lviSectionInfo info_{};
  std::string label_;
};

// A stream buffer over another that gives at most `limit` bytes, then ends the input and
// remembers that there was more.
class LimitedInput : public std::streambuf {
public:
  LimitedInput(std::streambuf *source, uint64_t limit) : source_(source), limit_(limit) {}
  bool exceeded() const { return exceeded_; }

protected:
  int_type underflow() override {
    if (gptr() < egptr()) {
      return traits_type::to_int_type(*gptr());
    }
    if (taken_ >= limit_) {
      exceeded_ = source_->sgetc() != traits_type::eof();
      return traits_type::eof();
    }
    const std::streamsize want =
        static_cast<std::streamsize>(std::min<uint64_t>(sizeof buffer_, limit_ - taken_));
    const std::streamsize got = source_->sgetn(buffer_, want);
    if (got <= 0) {
      return traits_type::eof();
    }
    taken_ += static_cast<uint64_t>(got);
    setg(buffer_, buffer_, buffer_ + got);
    return traits_type::to_int_type(*gptr());
  }

private:
  std::streambuf *source_;
  uint64_t limit_;
  uint64_t taken_ = 0;
  bool exceeded_ = false;
  char buffer_[65536];
};

// Runs the streaming import over an input the parser reads; the common end of both entries.
template <typename Parse>
bool runImport(lviFile *file, int32_t lib, std::vector<std::string> &refusals, Parse parse,
               const LimitedInput *limited, uint64_t limit, std::vector<std::string> *notes) {
  const size_t before = refusals.size();
  try {
    Importer importer(file, lib, refusals);
    importer.setNotes(notes);
    StreamingImport handler(importer);
    const bool parsed = parse(handler);
    if (limited != nullptr && limited->exceeded() && !handler.stopped()) {
      // Even when what was read parsed: the input goes on past the limit.
      refusals.push_back("the input is over the limit of " + std::to_string(limit) + " bytes");
    } else if (!parsed && !handler.stopped()) {
      refusals.push_back("the input is not JSON: " + handler.parseError());
    }
  } catch (const std::exception &error) {
    refusals.push_back(std::string("the import failed: ") + error.what());
  }
  return refusals.size() == before;
}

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

std::string storeReason(const std::string &why, int32_t status, const std::string &told) {
  if (status == 0) {
    return why;
  }
  // The catalogue's line reads "Label   (ID): text"; its text often starts with the label
  // again ("Error : "). A message the store told itself says more than the catalogue (why a
  // save was refused, who held a lock): it is kept beside the tool's reason.
  const std::string catalogue = storeText(status);
  const bool toldMore = !told.empty() && told != catalogue;
  const std::string line = toldMore ? told : catalogue;
  const size_t open = line.find('(');
  const size_t close = line.find("): ", open);
  if (open == std::string::npos || close == std::string::npos) {
    return why.empty() ? line : why;
  }
  const std::string id = line.substr(open + 1, close - open - 1);
  std::string text = line.substr(close + 3);
  for (const char *label : {"Error : ", "Warning : ", "Info : "}) {
    if (text.rfind(label, 0) == 0) {
      text.erase(0, std::strlen(label));
    }
  }
  if (why.empty()) {
    return text + " (" + id + ")";
  }
  return toldMore ? why + ": " + text + " (" + id + ")" : why + " (" + id + ")";
}

std::string whyRefused(DataField field, std::string_view text) {
  lviRefusal refusal{};
  lviExplainRefusal(fieldCode(field), std::string(text).c_str(), &refusal);
  const std::string what = fieldName(field);
  const auto character = static_cast<char>(refusal.character);
  switch (refusal.reason) {
  case LVI_REFUSE_LENGTH:
    return what + " is " + std::to_string(refusal.length) + " characters long, over the limit of " +
           std::to_string(refusal.limit);
  case LVI_REFUSE_EMPTY:
    return what + " is empty";
  case LVI_REFUSE_CHARACTER:
    return what + " holds " + characterName(character);
  case LVI_REFUSE_LEADING:
    return "value starts with " + characterName(character) +
           ", which reading drops (only blanks may lead a value)";
  case LVI_REFUSE_TRAILING:
    return "value ends with " + characterName(character) +
           ", which reading drops (only blanks may end a value)";
  case LVI_REFUSE_RUN:
    return "value holds " + characterName(character) +
           " after other whitespace, which reading drops (a run of whitespace reads back "
           "as its first character)";
  default:
    return "";
  }
}

std::string listedCharacters(const char *set) {
  std::string listed;
  for (const char *c = set; *c != '\0'; ++c) {
    if (std::strchr(LVI_WHITESPACE, *c) == nullptr) {
      listed += listed.empty() ? "" : " ";
      listed += *c;
    }
  }
  return listed;
}

void appendSectionLabel(std::string &out, std::string_view name, std::string_view version) {
  out += '[';
  appendForPeople(out, name);
  if (!version.empty()) {
    out += ' ';
    appendForPeople(out, version);
  }
  out += ']';
}

std::string sectionLabel(std::string_view name, std::string_view version) {
  std::string label;
  appendSectionLabel(label, name, version);
  return label;
}

bool importJson(lviFile *file, int32_t lib, std::string_view text,
                std::vector<std::string> &refusals, std::vector<std::string> *notes) {
  return runImport(
      file, lib, refusals,
      [&text](StreamingImport &handler) {
        return json::sax_parse(text.begin(), text.end(), &handler);
      },
      nullptr, 0, notes);
}

bool importJson(lviFile *file, int32_t lib, std::istream &in, uint64_t limit,
                std::vector<std::string> &refusals, std::vector<std::string> *notes) {
  LimitedInput limited(in.rdbuf(), limit);
  std::istream bounded(&limited);
  return runImport(
      file, lib, refusals,
      [&bounded](StreamingImport &handler) { return json::sax_parse(bounded, &handler); }, &limited,
      limit, notes);
}

} // namespace kvxtool
