// SPDX-License-Identifier: MIT
// fmt_snprintf beside the formatters a user would otherwise pick: the platform's snprintf,
// stb_sprintf's stbsp_snprintf and fmt::format_to_n, on one mix of seven formats. Every
// formatter runs the same cases with the same arguments; each case is measured alone and the
// whole mix is measured as one iteration of seven calls.
//
// Instruction counts: `format_peers_bench --count=<formatter>:<case>:<calls>` makes <calls>
// calls of one case (or of the mix) inside kvxbenchCountedCalls and exits; run it under
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect=kvxbenchCountedCalls
// and divide the total by the number of calls (bench/run.sh does this).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/bench_main.h"
#include "kvxrt/format.h"

#if KVXRT_BENCH_HAVE_STB
#define STB_SPRINTF_IMPLEMENTATION
#include <stb_sprintf.h>
#endif

#if KVXRT_BENCH_HAVE_FMT
#include <fmt/format.h>
#endif

// The formats reach the printf-style formatters through a variable so that the compiler
// cannot rewrite a call into something cheaper than the formatter it stands for.
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#endif

namespace {

constexpr int32_t kSize = 256;
constexpr int32_t kSmall = 16;

enum Case {
  smallDecimal,
  zeroPaddedHex,
  paddedText,
  keyValue,
  largestUnsigned,
  longTemplate,
  truncated,
  caseCount
};

constexpr const char *kCaseNames[caseCount] = {"d_small", "08x",        "pad_s_d",   "s_eq_s_nl",
                                               "u_max",   "template60", "truncate16"};

struct Formats {
  const char *smallDecimal = "%d";
  const char *zeroPaddedHex = "%08x";
  const char *paddedText = "%-10s|%5d";
  const char *keyValue = "%s=%s\n";
  const char *largestUnsigned = "%u";
  // 60 characters of template with four conversions.
  const char *longTemplate = "session %08x of user %-8s opened from %s on port %5d: all ok\n";
  const char *truncated = "%s: %d bytes written to %s";
};

const char *const kKey = "configuration.option";   // 20 characters
const char *const kValue = "/usr/local/share/kvx"; // 20 characters

// A printf-style formatter: Call::call(buffer, size, format, args...).
template <class Call> struct PrintfStyle {
  static int run(int c, char *big, char *small, unsigned i, const Formats &f) {
    switch (c) {
    case smallDecimal:
      return Call::call(big, kSize, f.smallDecimal, static_cast<int>(i & 1023));
    case zeroPaddedHex:
      return Call::call(big, kSize, f.zeroPaddedHex, 0x9e3779b9u + i * 0x61c88647u);
    case paddedText:
      return Call::call(big, kSize, f.paddedText, "name", static_cast<int>(i & 4095) - 2048);
    case keyValue:
      return Call::call(big, kSize, f.keyValue, kKey, kValue);
    case largestUnsigned:
      return Call::call(big, kSize, f.largestUnsigned, 4294967295u);
    case longTemplate:
      return Call::call(big, kSize, f.longTemplate, 0xc0ffee00u + i, "operator", "10.1.2.3",
                        4000 + static_cast<int>(i & 1023));
    case truncated:
      return Call::call(small, kSmall, f.truncated, "writer", 1000 + static_cast<int>(i & 1023),
                        "/tmp/output.dat");
    default:
      return -1;
    }
  }
};

struct KvxCall {
  template <class... A> static int call(char *buffer, int32_t size, const char *format, A... a) {
    return fmt_snprintf(buffer, size, format, a...);
  }
};
struct PlatformCall {
  template <class... A> static int call(char *buffer, int32_t size, const char *format, A... a) {
    return std::snprintf(buffer, static_cast<size_t>(size), format, a...);
  }
};
using Kvx = PrintfStyle<KvxCall>;
using Platform = PrintfStyle<PlatformCall>;

#if KVXRT_BENCH_HAVE_STB
struct StbCall {
  template <class... A> static int call(char *buffer, int32_t size, const char *format, A... a) {
    return stbsp_snprintf(buffer, size, format, a...);
  }
};
using Stb = PrintfStyle<StbCall>;
#endif

#if KVXRT_BENCH_HAVE_FMT
// fmt::format_to_n with the same bound and a terminator, so that it leaves what the others
// leave: at most size - 1 characters and a NUL.
template <class... A>
int fmtBounded(char *buffer, int32_t size, fmt::format_string<A...> format, A &&...a) {
  auto r = fmt::format_to_n(buffer, static_cast<size_t>(size - 1), format, static_cast<A &&>(a)...);
  *r.out = '\0';
  return static_cast<int>(r.size);
}

struct Fmt {
  static int run(int c, char *big, char *small, unsigned i, const Formats &) {
    switch (c) {
    case smallDecimal:
      return fmtBounded(big, kSize, "{}", static_cast<int>(i & 1023));
    case zeroPaddedHex:
      return fmtBounded(big, kSize, "{:08x}", 0x9e3779b9u + i * 0x61c88647u);
    case paddedText:
      return fmtBounded(big, kSize, "{:<10}|{:>5}", "name", static_cast<int>(i & 4095) - 2048);
    case keyValue:
      return fmtBounded(big, kSize, "{}={}\n", kKey, kValue);
    case largestUnsigned:
      return fmtBounded(big, kSize, "{}", 4294967295u);
    case longTemplate:
      return fmtBounded(big, kSize,
                        "session {:08x} of user {:<8} opened from {} on port {:>5}: all ok\n",
                        0xc0ffee00u + i, "operator", "10.1.2.3", 4000 + static_cast<int>(i & 1023));
    case truncated:
      return fmtBounded(small, kSmall, "{}: {} bytes written to {}", "writer",
                        1000 + static_cast<int>(i & 1023), "/tmp/output.dat");
    default:
      return -1;
    }
  }
};
#endif

Formats opaqueFormats() {
  Formats f;
  benchmark::DoNotOptimize(f);
  return f;
}

template <class F> void oneCase(benchmark::State &state, int c) {
  char big[kSize];
  char small[kSmall];
  const Formats f = opaqueFormats();
  unsigned i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(F::run(c, big, small, i++, f));
    benchmark::ClobberMemory();
  }
}

// One iteration formats every case once; the counter gives the time of one call.
template <class F> void mix(benchmark::State &state) {
  char big[kSize];
  char small[kSmall];
  const Formats f = opaqueFormats();
  unsigned i = 0;
  for (auto _ : state) {
    for (int c = 0; c < caseCount; ++c) {
      benchmark::DoNotOptimize(F::run(c, big, small, i, f));
      benchmark::ClobberMemory();
    }
    ++i;
  }
  state.counters["ns_per_call"] =
      benchmark::Counter(static_cast<double>(state.iterations() * caseCount),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

[[maybe_unused]] void missing(benchmark::State &state, const char *why) {
  state.SkipWithError(why);
}

template <class F> void registerFormatter(const char *name) {
  for (int c = 0; c < caseCount; ++c) {
    benchmark::RegisterBenchmark((std::string("format/") + name + "/" + kCaseNames[c]).c_str(),
                                 oneCase<F>, c);
  }
  benchmark::RegisterBenchmark((std::string("format/") + name + "/mix").c_str(), mix<F>);
}

[[maybe_unused]] void registerMissing(const char *name, const char *why) {
  for (int c = 0; c < caseCount; ++c) {
    benchmark::RegisterBenchmark((std::string("format/") + name + "/" + kCaseNames[c]).c_str(),
                                 missing, why);
  }
  benchmark::RegisterBenchmark((std::string("format/") + name + "/mix").c_str(), missing, why);
}

template <class F> long countedLoop(int c, long calls) {
  char big[kSize];
  char small[kSmall];
  const Formats f = opaqueFormats();
  long sum = 0;
  if (c == caseCount) {
    for (long n = 0; n < calls / caseCount; ++n) {
      for (int k = 0; k < caseCount; ++k) {
        sum += F::run(k, big, small, static_cast<unsigned>(n), f);
        benchmark::ClobberMemory();
      }
    }
  } else {
    for (long n = 0; n < calls; ++n) {
      sum += F::run(c, big, small, static_cast<unsigned>(n), f);
      benchmark::ClobberMemory();
    }
  }
  return sum;
}

} // namespace

// The only function whose instructions callgrind collects in --count mode. Returns 0 with the
// sum of the results in *sum (kept so the calls cannot be dropped), -1 for an unknown formatter.
extern "C" __attribute__((noinline)) int kvxbenchCountedCalls(const char *formatter, int c,
                                                              long calls, long *sum) {
  if (std::strcmp(formatter, "kvxrt") == 0) {
    *sum = countedLoop<Kvx>(c, calls);
    return 0;
  }
  if (std::strcmp(formatter, "snprintf") == 0) {
    *sum = countedLoop<Platform>(c, calls);
    return 0;
  }
#if KVXRT_BENCH_HAVE_STB
  if (std::strcmp(formatter, "stb") == 0) {
    *sum = countedLoop<Stb>(c, calls);
    return 0;
  }
#endif
#if KVXRT_BENCH_HAVE_FMT
  if (std::strcmp(formatter, "fmt") == 0) {
    *sum = countedLoop<Fmt>(c, calls);
    return 0;
  }
#endif
  return -1;
}

namespace {

// --count=<formatter>:<case>:<calls>; returns the exit status.
int countMode(const char *option) {
  char formatter[32] = {};
  char caseName[32] = {};
  long calls = 0;
  if (std::sscanf(option, "%31[^:]:%31[^:]:%ld", formatter, caseName, &calls) != 3 || calls <= 0) {
    std::fprintf(stderr, "usage: --count=<kvxrt|snprintf|stb|fmt>:<case|mix>:<calls>\n");
    return 2;
  }
  int c = std::strcmp(caseName, "mix") == 0 ? caseCount : -1;
  for (int k = 0; k < caseCount; ++k) {
    if (std::strcmp(caseName, kCaseNames[k]) == 0)
      c = k;
  }
  if (c < 0) {
    std::fprintf(stderr, "unknown case %s\n", caseName);
    return 2;
  }
  long sum = 0;
  if (kvxbenchCountedCalls(formatter, c, calls, &sum) != 0) {
    std::fprintf(stderr, "formatter %s not built in\n", formatter);
    return 3;
  }
  std::printf("%s %s %ld calls (sum of results %ld)\n", formatter, caseName,
              c == caseCount ? calls / caseCount * caseCount : calls, sum);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  for (int a = 1; a < argc; ++a) {
    if (std::strncmp(argv[a], "--count=", 8) == 0)
      return countMode(argv[a] + 8);
  }
  registerFormatter<Kvx>("kvxrt");
  registerFormatter<Platform>("snprintf");
#if KVXRT_BENCH_HAVE_STB
  registerFormatter<Stb>("stb");
#else
  registerMissing("stb", "stb_sprintf not found at configure time (run bench/setup.sh)");
#endif
#if KVXRT_BENCH_HAVE_FMT
  registerFormatter<Fmt>("fmt");
#else
  registerMissing("fmt", "fmt not found at configure time (run bench/setup.sh)");
#endif
  return runRegisteredBenchmarks(argc, argv);
}
