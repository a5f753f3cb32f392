// SPDX-License-Identifier: MIT
// The bounded formatter with format text and arguments drawn from the input.
//
// The format is scanned by the documented grammar to learn which arguments each conversion
// takes; arguments of the matching types are built from the input and passed through a real
// variadic call. Each input is formatted into buffers of 1 to 64 bytes followed by guard
// bytes, into an ample buffer, and through fmt_vsprintf, and compared with a model of the
// documented rendering.
//
// Input: byte 0 the buffer size (1..64), then the format text up to a NUL, then the bytes
// from which arguments are drawn.
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kvxrt/format.h"

using fuzzsupport::cutTo;
using fuzzsupport::ExactText;
using fuzzsupport::GuardedBuffer;
using fuzzsupport::InputReader;

namespace {

constexpr size_t kMaxArgs = 8;
constexpr uint32_t kMaxWidth = 1024;
constexpr int kMaxDumpBytes = 341;

// One variadic argument: an int or a pointer.
struct Arg {
  bool isPointer;
  int value;
  const void *pointer;
};

// Storage for the texts and byte blocks the pointers designate.
struct ArgStore {
  std::vector<std::unique_ptr<char[]>> blocks;

  const char *text(const std::string &bytes) {
    auto block = std::make_unique<char[]>(bytes.size() + 1);
    std::memcpy(block.get(), bytes.c_str(), bytes.size() + 1);
    blocks.push_back(std::move(block));
    return blocks.back().get();
  }
  const void *dump(InputReader &input) {
    // Always kMaxDumpBytes long, so that any count reads inside it.
    auto block = std::make_unique<char[]>(kMaxDumpBytes);
    std::string bytes = input.bytes(kMaxDumpBytes);
    for (int i = 0; i < kMaxDumpBytes; ++i) {
      block[i] = bytes.empty() ? static_cast<char>(i * 7) : bytes[i % bytes.size()];
    }
    blocks.push_back(std::move(block));
    return blocks.back().get();
  }
};

// A width or precision from the arguments: mostly small, sometimes out of range.
int starValue(InputReader &input) {
  return input.i16();
}

// Scans the format as the formatter does and builds the argument list. A conversion that
// would need more than kMaxArgs arguments ends the format before its '%'.
std::vector<Arg> buildArgs(std::string &format, InputReader &input, ArgStore &store) {
  std::vector<Arg> args;
  auto intArg = [&](int value) { args.push_back({false, value, nullptr}); };
  auto pointerArg = [&](const void *p) { args.push_back({true, 0, p}); };
  size_t i = 0;
  while (i < format.size()) {
    if (format[i] != '%') {
      ++i;
      continue;
    }
    const size_t start = i++;
    if (i < format.size() && format[i] == '%') {
      ++i;
      continue;
    }
    size_t needed = 0;
    std::vector<char> kinds; // 'i' star int, per conversion below
    if (i < format.size() && format[i] == '-') {
      ++i;
    }
    if (i < format.size() && format[i] == '*') {
      kinds.push_back('*');
      ++i;
    } else {
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        ++i;
      }
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      if (i < format.size() && format[i] == '*') {
        kinds.push_back('*');
        ++i;
      } else {
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
          ++i;
        }
      }
    }
    if (i < format.size() && format[i] == 'l') {
      ++i;
    }
    if (i >= format.size()) {
      needed = kinds.size();
    } else {
      char conversion = format[i++];
      switch (conversion) {
      case 'd':
      case 'D':
      case 'u':
      case 'U':
      case 'o':
      case 'O':
      case 'x':
      case 'X':
        kinds.push_back('n');
        break;
      case 'c':
        kinds.push_back('c');
        break;
      case 's':
        kinds.push_back('s');
        break;
      case 'h':
      case 'H':
        kinds.push_back('h');
        kinds.push_back('#');
        break;
      default:
        break;
      }
      needed = kinds.size();
    }
    if (args.size() + needed > kMaxArgs) {
      format.resize(start);
      break;
    }
    for (char kind : kinds) {
      switch (kind) {
      case '*':
        intArg(starValue(input));
        break;
      case 'n':
        intArg(input.i32());
        break;
      case 'c':
        intArg(static_cast<int8_t>(input.byte()));
        break;
      case 's': {
        uint8_t length = input.byte();
        pointerArg(length == 255 ? nullptr : store.text(input.bytes(length)));
        break;
      }
      case 'h':
        pointerArg(input.byte() == 255 ? nullptr : store.dump(input));
        break;
      case '#':
        intArg(input.i16());
        break;
      default:
        break;
      }
    }
  }
  return args;
}

// Calls `call` with the arguments as a real variadic argument list of matching types.
template <typename Call, typename... A>
int callWithArgs(const Call &call, const std::vector<Arg> &args, size_t i, A... a) {
  if constexpr (sizeof...(A) >= kMaxArgs) {
    return call(a...);
  } else {
    if (i == args.size()) {
      return call(a...);
    }
    if (args[i].isPointer) {
      return callWithArgs(call, args, i + 1, a..., args[i].pointer);
    }
    return callWithArgs(call, args, i + 1, a..., args[i].value);
  }
}

int viaVsprintf(char *buffer, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int result = fmt_vsprintf(buffer, format, args);
  va_end(args);
  return result;
}

// The documented rendering, unbounded.
std::string model(const std::string &format, const std::vector<Arg> &args) {
  std::string out;
  size_t next = 0;
  auto takeInt = [&] { return args[next++].value; };
  auto takePointer = [&] { return args[next++].pointer; };
  auto clamp = [](int v) {
    return v < 0 || static_cast<uint32_t>(v) > kMaxWidth ? 0u : uint32_t(v);
  };
  const char *f = format.c_str();
  for (;;) {
    char c = *f++;
    if (c == '\0') {
      return out;
    }
    if (c != '%') {
      out += c;
      continue;
    }
    c = *f++;
    if (c == '%') {
      out += '%';
      continue;
    }
    bool left = false;
    if (c == '-') {
      left = true;
      c = *f++;
    }
    char pad = c == '0' ? '0' : ' ';
    uint64_t width = 0;
    if (c == '*') {
      width = clamp(takeInt());
      c = *f++;
    } else {
      while (c >= '0' && c <= '9') {
        width = width > kMaxWidth ? width : width * 10 + uint64_t(c - '0');
        c = *f++;
      }
      width = width > kMaxWidth ? 0 : width;
    }
    uint64_t precision = 0;
    if (c == '.') {
      c = *f++;
      if (c == '*') {
        precision = clamp(takeInt());
        c = *f++;
      } else {
        while (c >= '0' && c <= '9') {
          precision = precision > kMaxWidth ? precision : precision * 10 + uint64_t(c - '0');
          c = *f++;
        }
        precision = precision > kMaxWidth ? 0 : precision;
      }
    }
    if (c == 'l') {
      c = *f++;
    }
    if (c == '\0') {
      out += '%';
      return out;
    }
    std::string text;
    bool negative = false;
    switch (c) {
    case 'd':
    case 'D': {
      int v = takeInt();
      uint32_t magnitude = static_cast<uint32_t>(v);
      if (v < 0) {
        negative = true;
        magnitude = 0u - magnitude;
      }
      text = std::to_string(magnitude);
      break;
    }
    case 'u':
    case 'U':
      text = std::to_string(static_cast<uint32_t>(takeInt()));
      break;
    case 'o':
    case 'O':
    case 'x':
    case 'X': {
      uint32_t v = static_cast<uint32_t>(takeInt());
      const unsigned shift = (c == 'o' || c == 'O') ? 3 : 4;
      do {
        text.insert(text.begin(), "0123456789abcdef"[v & ((1u << shift) - 1)]);
        v >>= shift;
      } while (v != 0);
      break;
    }
    case 'h':
    case 'H': {
      auto bytes = static_cast<const unsigned char *>(takePointer());
      int count = takeInt();
      for (int i = 0; bytes != nullptr && i < count && i < kMaxDumpBytes; ++i) {
        text += "0123456789abcdef"[bytes[i] >> 4];
        text += "0123456789abcdef"[bytes[i] & 15];
        text += ' ';
      }
      break;
    }
    case 'c': {
      char byte = static_cast<char>(takeInt());
      if (byte != '\0') {
        text = std::string(1, byte);
      }
      pad = ' ';
      break;
    }
    case 's': {
      auto s = static_cast<const char *>(takePointer());
      text = s == nullptr ? "" : s;
      if (precision != 0 && text.size() > precision) {
        text.resize(precision);
      }
      pad = ' ';
      break;
    }
    default:
      out += c;
      continue;
    }
    const size_t used = text.size() + (negative ? 1 : 0);
    const size_t padCount = width > used ? width - used : 0;
    if (negative && pad == '0') {
      out += '-';
    }
    if (!left) {
      out.append(padCount, pad);
    }
    if (negative && pad != '0') {
      out += '-';
    }
    out += text;
    if (left) {
      out.append(padCount, pad);
    }
  }
}

// Checks one bounded call against the expected full output.
void checkBounded(int result, const GuardedBuffer &buffer, const std::string &expected) {
  FUZZ_CHECK(buffer.guardIntact());
  FUZZ_CHECK(buffer.terminated());
  const size_t size = buffer.size();
  if (expected.size() <= size - 1) {
    FUZZ_CHECK(result == static_cast<int>(expected.size()));
    FUZZ_CHECK(buffer.text() == expected);
  } else {
    FUZZ_CHECK(result == -1);
    FUZZ_CHECK(buffer.text() == cutTo(expected, size));
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  InputReader input(data, size);
  const int32_t bufferSize = input.byte() % 64 + 1;
  std::string format = input.text();
  ArgStore store;
  const std::vector<Arg> args = buildArgs(format, input, store);
  ExactText formatCopy(format);
  const char *f = formatCopy.data();
  const std::string expected = model(format, args);

  GuardedBuffer small(static_cast<size_t>(bufferSize));
  int result = callWithArgs(
      [&](auto... a) { return fmt_snprintf(small.data(), bufferSize, f, a...); }, args, 0);
  checkBounded(result, small, expected);

  // Every conversion is bounded by 1024 characters, so this buffer always has room.
  const size_t ample = format.size() + kMaxArgs * (kMaxWidth + 8) + 1;
  GuardedBuffer whole(ample);
  result = callWithArgs(
      [&](auto... a) { return fmt_snprintf(whole.data(), static_cast<int32_t>(ample), f, a...); },
      args, 0);
  checkBounded(result, whole, expected);

  GuardedBuffer scratch(FMT_SCRATCH_SIZE);
  result = callWithArgs([&](auto... a) { return viaVsprintf(scratch.data(), f, a...); }, args, 0);
  checkBounded(result, scratch, expected);
  return 0;
}
