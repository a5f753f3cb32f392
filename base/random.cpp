// SPDX-License-Identifier: MIT
// Random bytes: the platform's random device, a pool of its bytes, and a digest-based
// fallback generator for when the device cannot deliver.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "base/random.h"
#include "kvxrt/base/md5.h"
#include "kvxrt/base/util.h"

namespace {

using kvxrt::random::kHashSize;
using kvxrt::random::kPoolSize;

// The device path is kept masked so that it does not stand in the binary as plain text;
// byte i is stored XOR (0x5A ^ 7i).
constexpr std::array<unsigned char, 12> kMaskedDevice = {117, 57, 49, 57, 105, 12,
                                                         2,   10, 12, 1,  115, 122};
constexpr unsigned char deviceMask(size_t i) {
  return static_cast<unsigned char>(0x5A ^ ((i * 7) & 0xFF));
}

template <size_t N>
constexpr bool unmasksTo(const std::array<unsigned char, N> &masked, std::string_view plain) {
  if (plain.size() != N) {
    return false;
  }
  for (size_t i = 0; i < N; ++i) {
    if (static_cast<char>(masked[i] ^ deviceMask(i)) != plain[i]) {
      return false;
    }
  }
  return true;
}
static_assert(unmasksTo(kMaskedDevice, "/dev/urandom"));

constexpr size_t kPathCapacity = 256;

// Process-wide state. Unguarded by design: concurrent callers may receive the same bytes.
std::array<uint8_t, kPoolSize> gPool{};
std::atomic<int32_t> gNextByte{kPoolSize + 1}; // above the last index: fill on first use
std::atomic<pid_t> gPoolOwner{0};              // process that filled the pool
std::atomic<unsigned long> gPoolFills{0};
std::array<uint8_t, kHashSize> gLastHash{};
std::atomic<bool> gRandSeeded{false};
std::array<char, kPathCapacity> gDeviceOverride{};

void devicePath(std::array<char, kPathCapacity> &path) {
  if (gDeviceOverride[0] != '\0') {
    path = gDeviceOverride;
    return;
  }
  path.fill('\0');
  for (size_t i = 0; i < kMaskedDevice.size(); ++i) {
    path[i] = static_cast<char>(kMaskedDevice[i] ^ deviceMask(i));
  }
}

// Reads exactly count bytes from the random device; anything less is a failure.
bool readDevice(uint8_t *buffer, size_t count) {
  std::array<char, kPathCapacity> path{};
  devicePath(path);
  int fd = open(path.data(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  size_t done = 0;
  while (done < count) {
    ssize_t got = read(fd, buffer + done, count - done);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    done += static_cast<size_t>(got);
  }
  close(fd);
  return done == count;
}

// The first eight characters of value written with "%08lx".
void hexPrefix(uint64_t value, uint8_t out[8]) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::array<char, 16> digits{};
  size_t length = 0;
  do {
    digits[length++] = kDigits[value & 15];
    value >>= 4;
  } while (value != 0);
  while (length < 8) {
    digits[length++] = '0';
  }
  for (size_t i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(digits[length - 1 - i]);
  }
}

void addBytes(uint8_t *state, const uint8_t *text, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    state[i] = static_cast<uint8_t>(state[i] + text[i]);
  }
}

} // namespace

namespace kvxrt::random {

int fallbackBytes(uint8_t *buffer, int32_t count) {
  if (buffer == nullptr || count < 0) {
    return -2;
  }
  if (count == 0) {
    return 0;
  }
  std::array<uint8_t, kHashSize> state{};
  hexPrefix(static_cast<uint64_t>(getpid()), state.data());
  hexPrefix(ptmThreadId32(), state.data() + 8);
  ptmMd5(state.data(), state.size(), state.data());

  int32_t emitted = 0;
  while (emitted < count) {
    // Stir in the clock before every block, chain the previous block, and digest.
    std::array<uint8_t, 8> text{};
    hexPrefix(ptmMicroseconds(), text.data());
    addBytes(state.data(), text.data(), text.size());
    hexPrefix(static_cast<uint64_t>(std::time(nullptr)), text.data());
    addBytes(state.data() + 8, text.data(), text.size());
    for (int i = 0; i < kHashSize; ++i) {
      state[i] ^= gLastHash[i];
    }
    ptmMd5(state.data(), state.size(), state.data());

    int32_t take = count - emitted < kHashSize ? count - emitted : kHashSize;
    std::memcpy(buffer + emitted, state.data(), static_cast<size_t>(take));
    emitted += take;
    gLastHash = state;
  }
  return 0;
}

int32_t nonNegative(uint32_t value) {
  // Negating in unsigned arithmetic keeps 0x80000000 defined: it maps to itself.
  if ((value & 0x80000000u) != 0) {
    value = 0u - value;
  }
  return static_cast<int32_t>(value);
}

int32_t poolIndex() {
  return gNextByte.load(std::memory_order_relaxed);
}

unsigned long poolFills() {
  return gPoolFills.load(std::memory_order_relaxed);
}

void lastHash(uint8_t out[kHashSize]) {
  std::memcpy(out, gLastHash.data(), gLastHash.size());
}

bool overrideDevice(const char *path) {
  if (path == nullptr) {
    gDeviceOverride.fill('\0');
    return true;
  }
  size_t length = strnlen(path, kPathCapacity);
  if (length >= kPathCapacity) {
    return false;
  }
  gDeviceOverride.fill('\0');
  std::memcpy(gDeviceOverride.data(), path, length);
  return true;
}

} // namespace kvxrt::random

extern "C" {

int ptmRandomBytes(void *buffer, int32_t count) {
  if (buffer == nullptr || count < 0) {
    return PTM_STATUS_NULL_ARGUMENT;
  }
  if (count == 0) {
    return 0;
  }
  auto *bytes = static_cast<uint8_t *>(buffer);
  if (readDevice(bytes, static_cast<size_t>(count))) {
    return 0;
  }
  return kvxrt::random::fallbackBytes(bytes, count);
}

int ptmRandomByte(uint8_t *byte) {
  if (byte == nullptr) {
    return PTM_STATUS_NULL_ARGUMENT;
  }
  // The index is read once, so a concurrent caller can never push this one out of bounds.
  int32_t index = gNextByte.load(std::memory_order_relaxed);
  pid_t self = getpid();
  // A forked child inherits the parent's pool; handing out the same bytes in both processes
  // would repeat them, so a pool filled by another process is filled again.
  if (index < 0 || index > kPoolSize - 1 || gPoolOwner.load(std::memory_order_relaxed) != self) {
    if (ptmRandomBytes(gPool.data(), kPoolSize) != 0) {
      return PTM_STATUS_NO_RANDOM;
    }
    gPoolOwner.store(self, std::memory_order_relaxed);
    gPoolFills.fetch_add(1, std::memory_order_relaxed);
    index = 0;
  }
  *byte = gPool[static_cast<size_t>(index)];
  gNextByte.store(index + 1, std::memory_order_relaxed);
  return 0;
}

int ptmFillRandom(void *buffer, int32_t count) {
  if (buffer == nullptr || count < 0) {
    return PTM_STATUS_NULL_ARGUMENT;
  }
  auto *bytes = static_cast<uint8_t *>(buffer);
  for (int32_t i = 0; i < count; ++i) {
    int status = ptmRandomByte(&bytes[i]);
    if (status != 0) {
      return status;
    }
  }
  return 0;
}

uint8_t ptmRandomByteOrRand(void) {
  uint8_t byte = 0;
  if (ptmRandomByte(&byte) == 0) {
    return byte;
  }
  if (!gRandSeeded.exchange(true, std::memory_order_relaxed)) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
  }
  int first = std::rand();
  int second = std::rand();
  return static_cast<uint8_t>((first & 0xFF) + ((second & 4) != 0 ? 32 : 0));
}

uint32_t ptmRandom32(void) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    value = (value << 8) | ptmRandomByteOrRand();
  }
  return value;
}

int32_t ptmRandom31(void) {
  return static_cast<int32_t>(ptmRandom32() & 0x7FFFFFFFu);
}

int32_t ptmRandomNonNegative(void) {
  return kvxrt::random::nonNegative(ptmRandom32());
}

} // extern "C"
