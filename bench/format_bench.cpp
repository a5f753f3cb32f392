// SPDX-License-Identifier: MIT
// fmt_snprintf against the platform's snprintf on the same mix of formats. Each format is a
// template instantiated once per formatter, so both run exactly the same calls.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>

#include "kvxrt/format.h"

// The formats reach the platform's snprintf through a variable so that the compiler cannot
// rewrite the call into something cheaper than the formatter it is compared with.
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#endif

namespace {

struct Kvx {
  // Forwards the argument pack unchanged, so each benchmark body makes the same call with the same
  // argument types for both formatters.
  template <class... A> static int call(char *buffer, int32_t size, const char *format, A... a) {
    return fmt_snprintf(buffer, size, format, a...);
  }
};

struct Platform {
  template <class... A> static int call(char *buffer, int32_t size, const char *format, A... a) {
    // The int32_t size is cast to size_t here because std::snprintf takes an unsigned size.
    return std::snprintf(buffer, static_cast<size_t>(size), format, a...);
  }
};

// Passing the pointer through DoNotOptimize makes the compiler treat it as possibly changed, so
// the format string is no longer a known constant at the call site.
const char *opaque(const char *format) {
  benchmark::DoNotOptimize(format);
  return format;
}

// 256 bytes leaves room for every expanded output below; only truncated uses a smaller buffer.
constexpr int32_t kSize = 256;

template <class F> void smallDecimal(benchmark::State &state) {
  char buffer[kSize];
  const char *format = opaque("%d");
  unsigned i = 0;
  for (auto _ : state) {
    // Masking with 1023 keeps the values between 0 and 1023, so the output varies between one and
    // four digits.
    benchmark::DoNotOptimize(F::call(buffer, kSize, format, static_cast<int>(i++ & 1023)));
    // Makes the writes to buffer count as observable, so the formatting work cannot be dropped.
    benchmark::ClobberMemory();
  }
}

template <class F> void zeroPaddedHex(benchmark::State &state) {
  char buffer[kSize];
  const char *format = opaque("%08x");
  unsigned value = 0x9e3779b9u;
  for (auto _ : state) {
    benchmark::DoNotOptimize(F::call(buffer, kSize, format, value));
    // The addition wraps modulo 2^32, so the eight hex digits keep changing and the zero padding
    // sometimes applies.
    value += 0x61c88647u;
    benchmark::ClobberMemory();
  }
}

template <class F> void paddedTextAndNumber(benchmark::State &state) {
  char buffer[kSize];
  const char *format = opaque("%-10s|%5d");
  int i = 0;
  for (auto _ : state) {
    // The values run from -2048 to 2047, so %5d sees both signs; "-2048" exactly fills the width.
    benchmark::DoNotOptimize(F::call(buffer, kSize, format, "name", (i++ & 4095) - 2048));
    benchmark::ClobberMemory();
  }
}

template <class F> void keyValue(benchmark::State &state) {
  char buffer[kSize];
  const char *format = opaque("%s=%s\n");
  const char *key = "configuration.option";
  const char *value = "/usr/local/share/kvx";
  for (auto _ : state) {
    benchmark::DoNotOptimize(F::call(buffer, kSize, format, key, value));
    benchmark::ClobberMemory();
  }
}

template <class F> void largestUnsigned(benchmark::State &state) {
  char buffer[kSize];
  const char *format = opaque("%u");
  for (auto _ : state) {
    // The largest 32-bit unsigned value gives the longest %u output, ten digits.
    benchmark::DoNotOptimize(F::call(buffer, kSize, format, 4294967295u));
    benchmark::ClobberMemory();
  }
}

// 60 characters of template with four conversions.
template <class F> void longTemplate(benchmark::State &state) {
  char buffer[kSize];
  const char *format = opaque("session %08x of user %-8s opened from %s on port %5d: all ok\n");
  unsigned i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        F::call(buffer, kSize, format, 0xc0ffee00u + i, "operator", "10.1.2.3", 4000 + (i & 1023)));
    // i is incremented after the call so the hex value and the port in one call come from the same
    // i.
    ++i;
    benchmark::ClobberMemory();
  }
}

template <class F> void truncated(benchmark::State &state) {
  // The full output is always 45 characters because the number is always four digits (1000 to
  // 2023). For std::snprintf, the 16-byte buffer keeps 15 of them plus a NUL, and the call returns
  // 45.
  char buffer[16];
  const char *format = opaque("%s: %d bytes written to %s");
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        F::call(buffer, sizeof buffer, format, "writer", 1000 + (i++ & 1023), "/tmp/output.dat"));
    benchmark::ClobberMemory();
  }
}

} // namespace

// Each case is registered once per formatter, so both run the same body.
BENCHMARK_TEMPLATE(smallDecimal, Kvx);
BENCHMARK_TEMPLATE(smallDecimal, Platform);
BENCHMARK_TEMPLATE(zeroPaddedHex, Kvx);
BENCHMARK_TEMPLATE(zeroPaddedHex, Platform);
BENCHMARK_TEMPLATE(paddedTextAndNumber, Kvx);
BENCHMARK_TEMPLATE(paddedTextAndNumber, Platform);
BENCHMARK_TEMPLATE(keyValue, Kvx);
BENCHMARK_TEMPLATE(keyValue, Platform);
BENCHMARK_TEMPLATE(largestUnsigned, Kvx);
BENCHMARK_TEMPLATE(largestUnsigned, Platform);
BENCHMARK_TEMPLATE(longTemplate, Kvx);
BENCHMARK_TEMPLATE(longTemplate, Platform);
BENCHMARK_TEMPLATE(truncated, Kvx);
BENCHMARK_TEMPLATE(truncated, Platform);
