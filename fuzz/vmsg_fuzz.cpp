// SPDX-License-Identifier: MIT
// Word wrap and the one-shot message formatter on arbitrary text.
//
// Input: byte 0 chooses the operation.
//   even: vmsgWrap. Two bytes give the destination size (1..3000), the rest is the source.
//   odd:  vmsgFormat and vmsgAdd. A catalogue built from the input (three texts whose only
//         conversions are %s with optional flag, width and precision), the utility catalogue
//         or none; the message number, severity, buffer size and four text arguments.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kvxrt/vmsg.h"

using fuzzsupport::cutTo;
using fuzzsupport::ExactText;
using fuzzsupport::GuardedBuffer;
using fuzzsupport::InputReader;

namespace {

constexpr int kTextArgs = 4;

std::string withoutBlanks(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '\n') {
      out += c;
    }
  }
  return out;
}

// Wraps into a destination that is always large enough.
std::string wrapAll(const std::string &source) {
  size_t colon = source.find(':');
  size_t indent = colon == std::string::npos ? 0 : colon + 2;
  // Every source character costs at most a newline, an indent and a blank besides itself.
  size_t size = (source.size() + 2) * (indent + 3) + 64;
  GuardedBuffer out(size);
  ExactText copy(source);
  FUZZ_CHECK(vmsgWrap(copy.data(), out.data(), static_cast<int>(size)) == 0);
  FUZZ_CHECK(out.guardIntact());
  FUZZ_CHECK(out.terminated());
  FUZZ_CHECK(out.text().size() < size - 1);
  return out.text();
}

void fuzzWrap(InputReader &input) {
  const int size = input.u16() % 3000 + 1;
  const std::string source = input.rest().c_str();
  const std::string whole = wrapAll(source);

  // Nothing lost or invented but blanks and newlines; the head through the first colon
  // leads, and every continuation line starts with the hanging indent.
  FUZZ_CHECK(withoutBlanks(whole) == withoutBlanks(source));
  const size_t colon = source.find(':');
  if (colon != std::string::npos) {
    const std::string head = source.substr(0, colon + 1) + " ";
    FUZZ_CHECK(whole.compare(0, head.size(), head) == 0);
    const std::string indent(colon + 2, ' ');
    for (size_t at = whole.find('\n', head.size()); at != std::string::npos;
         at = whole.find('\n', at + 1)) {
      FUZZ_CHECK(whole.compare(at + 1, indent.size(), indent) == 0);
    }
  }

  // A bounded destination receives the same text, cut.
  ExactText copy(source);
  GuardedBuffer out(static_cast<size_t>(size));
  FUZZ_CHECK(vmsgWrap(copy.data(), out.data(), size) == 0);
  FUZZ_CHECK(copy.str() == source);
  FUZZ_CHECK(out.guardIntact());
  FUZZ_CHECK(out.terminated());
  FUZZ_CHECK(out.text() == cutTo(whole, static_cast<size_t>(size)));
}

// Makes a printf format whose conversions are only %s, with optional '-', width and
// precision of up to three digits each, at most kTextArgs of them; every other '%' is
// escaped.
std::string textOnlyFormat(const std::string &text) {
  std::string out;
  int conversions = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    size_t j = i + 1;
    auto digits = [&] {
      for (int k = 0; k < 3 && j < text.size() && text[j] >= '0' && text[j] <= '9'; ++k) {
        ++j;
      }
    };
    if (j < text.size() && text[j] == '-') {
      ++j;
    }
    digits();
    if (j < text.size() && text[j] == '.') {
      ++j;
      digits();
    }
    if (j < text.size() && text[j] == 's' && conversions < kTextArgs) {
      out.append(text, i, j + 1 - i);
      ++conversions;
      i = j;
    } else {
      out += "%%";
    }
  }
  return out;
}

// Whether a catalogue text takes only text arguments (%s, %%), so that the fuzzer's texts
// are valid arguments for it.
bool takesOnlyTexts(const char *format) {
  int conversions = 0;
  for (const char *p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      continue;
    }
    ++p;
    if (*p == '%') {
      continue;
    }
    while (*p == '-' || (*p >= '0' && *p <= '9') || *p == '.') {
      ++p;
    }
    if (*p != 's' || ++conversions > kTextArgs) {
      return false;
    }
  }
  return true;
}

// The text of `number` in the catalogue by the documented rules, or null for a number
// without text.
const char *selectFormat(const char *const *catalogue, int number) {
  if (catalogue == nullptr) {
    return nullptr;
  }
  const int index = number % 100;
  const int highest = std::atoi(catalogue[1]);
  if (index < 2 || index > highest) {
    return nullptr;
  }
  return catalogue[index];
}

std::string expandLine(const char *const *catalogue, int number, uint32_t severity,
                       const std::vector<std::string> &texts) {
  char prefix[VMSG_BUF_SIZE];
  vmsgMakePrefix(catalogue, number, severity, prefix, sizeof prefix);
  const char *format = selectFormat(catalogue, number);
  if (format == nullptr) {
    return std::string(prefix) + "Error encountered.";
  }
  std::vector<char> body(VMSG_BUF_SIZE * 4);
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
  std::snprintf(body.data(), body.size(), format, texts[0].c_str(), texts[1].c_str(),
                texts[2].c_str(), texts[3].c_str());
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic pop
#endif
  return std::string(prefix) + body.data();
}

void fuzzFormat(InputReader &input) {
  const uint8_t which = input.byte();
  const int number = input.i16();
  const uint32_t severity = input.byte() % 6;
  const int size = input.u16() % 3000 + 1;
  const std::string format2 = textOnlyFormat(input.text());
  const std::string format3 = textOnlyFormat(input.text());
  const std::string format4 = textOnlyFormat(input.text());
  std::vector<std::string> texts;
  for (int i = 0; i < kTextArgs; ++i) {
    texts.push_back(input.text());
  }
  // An empty text would close the catalogue early: it stands for a number without text.
  auto orNull = [](const std::string &f) { return f.empty() ? nullptr : f.c_str(); };
  const char *fuzzTable[] = {"FZZ", "4", orNull(format2), orNull(format3), orNull(format4), ""};

  const char *const *catalogue = fuzzTable;
  if (which % 3 == 1) {
    const char *format = selectFormat(vmsgUtilTable, number);
    if (format == nullptr || takesOnlyTexts(format)) {
      catalogue = vmsgUtilTable;
    }
  } else if (which % 3 == 2) {
    catalogue = nullptr;
  }
  std::vector<ExactText> args(texts.begin(), texts.end());

  const std::string line = expandLine(catalogue, number, severity, texts);
  GuardedBuffer buffer(static_cast<size_t>(size));
  FUZZ_CHECK(vmsgFormat(catalogue, number, severity, buffer.data(), size, args[0].data(),
                        args[1].data(), args[2].data(), args[3].data()) == 0);
  FUZZ_CHECK(buffer.guardIntact());
  FUZZ_CHECK(buffer.terminated());
  const std::string wrapped = cutTo(wrapAll(cutTo(line, static_cast<size_t>(size))), VMSG_BUF_SIZE);
  FUZZ_CHECK(buffer.text() == cutTo(wrapped, static_cast<size_t>(size)));

  // The same message appended to a context reads back as the unwrapped line.
  vmsgContext context{};
  vmsgAdd(&context, catalogue, number, severity, args[0].data(), args[1].data(), args[2].data(),
          args[3].data());
  int count = 0;
  FUZZ_CHECK(vmsgGetCount(&context, &count) == 0 && count == 1);
  uint32_t held = 0;
  FUZZ_CHECK(vmsgGetSeverity(&context, &held) == 0 && held == severity);
  GuardedBuffer text(VMSG_BUF_SIZE);
  FUZZ_CHECK(vmsgGetText(&context, 0, text.data(), VMSG_BUF_SIZE) == 0);
  FUZZ_CHECK(text.guardIntact());
  FUZZ_CHECK(text.text() == cutTo(line, VMSG_BUF_SIZE));
  vmsgClear(&context);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  InputReader input(data, size);
  if (input.byte() % 2 == 0) {
    fuzzWrap(input);
  } else {
    fuzzFormat(input);
  }
  return 0;
}
