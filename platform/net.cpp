// SPDX-License-Identifier: MIT
// Socket wrappers: initialise the network layer once, then pass through to the system.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>

#include "kvxrt/platform/net.h"
#include "kvxrt/text.h"
#include "platform/net_state.h"

namespace {

// Set by the first initialisation. Setting it twice is harmless: initialising is idempotent.
std::atomic<int> winsockInitialized{0};
// What every initialisation returns. POSIX systems need no start-up, so it stays 0.
constexpr int kNetInitResult = 0;

// Initialises when nobody has yet. Returns true when it had to, with the result in *result.
bool initialiseOnce(int *result) {
  if (winsockInitialized.load(std::memory_order_relaxed) != 0) {
    return false;
  }
  *result = vNetInit();
  return true;
}

void ensureNet() {
  int ignored = 0;
  initialiseOnce(&ignored);
}

uint32_t swap32(uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) |
         (value << 24);
}

} // namespace

namespace kvxrt::net {

bool initialised() {
  return winsockInitialized.load(std::memory_order_relaxed) != 0;
}

void forgetInitialisation() {
  winsockInitialized.store(0, std::memory_order_relaxed);
}

} // namespace kvxrt::net

extern "C" {

int vNetInit(void) {
  winsockInitialized.store(1, std::memory_order_relaxed);
  return kNetInitResult;
}

uint32_t vInetAddr(const char *text) {
  int result = 0;
  if (initialiseOnce(&result) && result == -2) {
    return static_cast<uint32_t>(-1);
  }
  if (text == nullptr) {
    return INADDR_NONE;
  }
  return static_cast<uint32_t>(inet_addr(text));
}

char *vInetNtoa(struct in_addr address) {
  ensureNet();
  return inet_ntoa(address);
}

int vSocket(int domain, int type, int protocol) {
  ensureNet();
  return socket(domain, type, protocol);
}

int vSelect(int count, fd_set *readable, fd_set *writable, fd_set *failed,
            struct timeval *timeout) {
  ensureNet();
  return select(count, readable, writable, failed, timeout);
}

int vSetSockOpt(int fd, int level, int option, const void *value, socklen_t length) {
  ensureNet();
  return setsockopt(fd, level, option, value, length);
}

int vBind(int fd, const struct sockaddr *address, socklen_t length) {
  ensureNet();
  return bind(fd, address, length);
}

ssize_t vSendTo(int fd, const void *data, size_t size, int flags, const struct sockaddr *to,
                socklen_t toLength) {
  ensureNet();
  return sendto(fd, data, size, flags, to, toLength);
}

ssize_t vRecvFrom(int fd, void *buffer, size_t size, int flags, struct sockaddr *from,
                  socklen_t *fromLength) {
  ensureNet();
  return recvfrom(fd, buffer, size, flags, from, fromLength);
}

int vListen(int fd, int backlog) {
  ensureNet();
  return listen(fd, backlog);
}

uint16_t vHtons(uint16_t value) {
  ensureNet();
  return static_cast<uint16_t>((value >> 8) | (value << 8));
}

uint32_t vHtonl(uint32_t value) {
  ensureNet();
  return swap32(value);
}

uint32_t vNtohl(uint32_t value) {
  ensureNet();
  return swap32(value);
}

int vGetHostNameRaw(char *name, size_t size) {
  int result = 0;
  if (initialiseOnce(&result) && result != 0) {
    return -1;
  }
  return gethostname(name, size);
}

struct hostent *vGetHostByAddr(const char *dottedAddress, int /*unusedLength*/,
                               int /*unusedType*/) {
  ensureNet();
  if (dottedAddress == nullptr) {
    return nullptr;
  }
  in_addr_t address = inet_addr(dottedAddress);
  return gethostbyaddr(&address, sizeof(address), AF_INET);
}

struct hostent *vGetHostByName(char *name) {
  ensureNet();
  if (name == nullptr) {
    return nullptr;
  }
  // The resolver takes ASCII; the caller's text is made ASCII as well.
  std::array<char, VNET_HOST_NAME_CAPACITY> ascii{};
  vTextToAscii(name, ascii.data(), ascii.size());
  return gethostbyname(ascii.data());
}

} // extern "C"
