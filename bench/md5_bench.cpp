// SPDX-License-Identifier: MIT
// The library's MD5 beside OpenSSL's MD5() at 64 bytes, 1 KiB and 1 MiB. Both digest the same
// buffer; throughput is reported as bytes per second.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench_main.h"
#include "kvxrt/base/md5.h"

#if KVXRT_BENCH_HAVE_OPENSSL
// MD5() is deprecated in OpenSSL 3 in favour of EVP, but it is still the call a user reaching
// for "OpenSSL's MD5" makes, and it runs the same assembly core as EVP without the dispatch.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#endif

namespace {

std::vector<uint8_t> input(size_t size) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = 2463534242u;
  for (auto &b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return bytes;
}

void kvxrtMd5(benchmark::State &state) {
  const auto data = input(static_cast<size_t>(state.range(0)));
  uint8_t digest[PTM_MD5_DIGEST_SIZE];
  for (auto _ : state) {
    ptmMd5(data.data(), data.size(), digest);
    benchmark::DoNotOptimize(digest);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void opensslMd5(benchmark::State &state) {
#if KVXRT_BENCH_HAVE_OPENSSL
  const auto data = input(static_cast<size_t>(state.range(0)));
  unsigned char digest[MD5_DIGEST_LENGTH];
  for (auto _ : state) {
    MD5(data.data(), data.size(), digest);
    benchmark::DoNotOptimize(digest);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
#else
  state.SkipWithError("OpenSSL not found at configure time (run bench/setup.sh)");
#endif
}

} // namespace

BENCHMARK(kvxrtMd5)->Name("md5/kvxrt")->Arg(64)->Arg(1024)->Arg(1 << 20);
BENCHMARK(opensslMd5)->Name("md5/openssl")->Arg(64)->Arg(1024)->Arg(1 << 20);

// --count=<kvxrt|openssl>:<bytes>:<calls>: digests <calls> times a buffer of <bytes> inside
// kvxbenchDigests, for callgrind's --toggle-collect (instructions per byte).
extern "C" __attribute__((noinline)) int kvxbenchDigests(int openssl, const uint8_t *data,
                                                         size_t size, long calls, uint8_t *digest) {
  for (long n = 0; n < calls; ++n) {
    if (openssl == 0) {
      ptmMd5(data, size, digest);
    } else {
#if KVXRT_BENCH_HAVE_OPENSSL
      MD5(data, size, digest);
#else
      return -1;
#endif
    }
    benchmark::ClobberMemory();
  }
  return 0;
}

int main(int argc, char **argv) {
  for (int a = 1; a < argc; ++a) {
    if (std::strncmp(argv[a], "--count=", 8) != 0)
      continue;
    char which[16] = {};
    long bytes = 0;
    long calls = 0;
    if (std::sscanf(argv[a] + 8, "%15[^:]:%ld:%ld", which, &bytes, &calls) != 3 || bytes < 0 ||
        calls < 1) {
      std::fprintf(stderr, "usage: --count=<kvxrt|openssl>:<bytes>:<calls>\n");
      return 2;
    }
    const auto data = input(static_cast<size_t>(bytes));
    uint8_t digest[PTM_MD5_DIGEST_SIZE];
    const int openssl = std::strcmp(which, "openssl") == 0 ? 1 : 0;
    if (kvxbenchDigests(openssl, data.data(), data.size(), calls, digest) != 0) {
      std::fprintf(stderr, "OpenSSL not built in\n");
      return 3;
    }
    std::printf("%s: %ld digests of %ld bytes\n", openssl ? "openssl" : "kvxrt", calls, bytes);
    return 0;
  }
  return runRegisteredBenchmarks(argc, argv);
}
