// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

#include "kvxrt/platform/net.h"
#include "platform/net_state.h"

// Records the names handed to the resolver, then resolves them for real, so that the tests
// see exactly what the wrappers look up. Defined in the program, it takes the place of the
// C library's entry for the library code linked into it.
namespace {
// Copy of the last name passed to gethostbyname from anywhere in the process, kept as a
// std::string so it outlives the caller's buffer, which the wrapper under test rewrites.
std::string gLookedUp;
// Counts resolver calls, so a test can tell whether a wrapper reached the resolver at all, for
// example that a null name is refused before any lookup.
int gLookups = 0;
} // namespace

// Records the name, or "(null)" for a null pointer, counts the call, then resolves through
// gethostbyname2 with AF_INET, so every entry returned holds IPv4 addresses.
extern "C" struct hostent *gethostbyname(const char *name) {
  gLookedUp = name != nullptr ? name : "(null)";
  ++gLookups;
  // gethostbyname2 is a separate entry point, so this call does not come back into the override.
  return gethostbyname2(name, AF_INET);
}

namespace {

// Every wrapper initialises the network layer when it is the process's first network call.
TEST(NetInit, EveryWrapperInitialisesFirst) {
  // Each case pairs a label for the trace with a capture-free lambda, which converts to the plain
  // function pointer held here.
  struct Case {
    const char *name;
    void (*call)();
  };
  // Where the signature allows, arguments are invalid (descriptor -1, null pointers, zero
  // lengths); only the initialisation side effect is checked, never the wrappers' results.
  const Case cases[] = {
      {"vInetAddr", [] { vInetAddr("127.0.0.1"); }},
      {"vInetNtoa", [] { vInetNtoa(in_addr{}); }},
      {"vSocket", [] { vSocket(-1, SOCK_DGRAM, 0); }},
      {"vSelect",
       [] {
         // A zeroed timeout makes select return at once rather than wait with no descriptors to
         // watch.
         timeval timeout{};
         vSelect(0, nullptr, nullptr, nullptr, &timeout);
       }},
      {"vSetSockOpt", [] { vSetSockOpt(-1, SOL_SOCKET, SO_REUSEADDR, nullptr, 0); }},
      {"vBind", [] { vBind(-1, nullptr, 0); }},
      {"vSendTo", [] { vSendTo(-1, nullptr, 0, 0, nullptr, 0); }},
      {"vRecvFrom", [] { vRecvFrom(-1, nullptr, 0, 0, nullptr, nullptr); }},
      {"vListen", [] { vListen(-1, 1); }},
      {"vHtons", [] { vHtons(1); }},
      {"vHtonl", [] { vHtonl(1); }},
      {"vNtohl", [] { vNtohl(1); }},
      {"vGetHostNameRaw",
       [] {
         std::array<char, 256> name{};
         vGetHostNameRaw(name.data(), name.size());
       }},
      {"vGetHostByAddr", [] { vGetHostByAddr(nullptr, 0, 0); }},
      {"vGetHostByName", [] { vGetHostByName(nullptr); }},
  };
  // Resetting before every case makes each wrapper, in turn, the process's first network call;
  // without the reset only the first case would prove anything.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the recorded state, so the next wrapper call has to initialise again.
    kvxrt::net::forgetInitialisation();
    ASSERT_FALSE(kvxrt::net::initialised());
    c.call();
    EXPECT_TRUE(kvxrt::net::initialised());
  }
}

// The wrappers reverse bytes whatever the host's byte order: 0x1234 comes back as 0x3412.
TEST(ByteOrder, SwapsUnconditionally) {
  EXPECT_EQ(vHtons(0x1234), 0x3412);
  EXPECT_EQ(vHtons(0x00FF), 0xFF00);

  struct Case {
    std::array<uint8_t, 4> memory;
    std::array<uint8_t, 4> swapped;
  };
  const Case cases[] = {
      {{0x11, 0x22, 0x33, 0x44}, {0x44, 0x33, 0x22, 0x11}},
      {{0x00, 0x00, 0x00, 0xFF}, {0xFF, 0x00, 0x00, 0x00}},
      {{0x7F, 0x00, 0x00, 0x01}, {0x01, 0x00, 0x00, 0x7F}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.memory));
    // The input is built from bytes in memory and the output compared as bytes, so each case reads
    // the same on a host of either byte order.
    uint32_t value = 0;
    std::memcpy(&value, c.memory.data(), 4);
    uint32_t swapped = vHtonl(value);
    std::array<uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &swapped, 4);
    EXPECT_EQ(bytes, c.swapped);
    // vNtohl undoes vHtonl: the bytes 44 33 22 11 turn back into the value first stored from 11 22
    // 33 44.
    EXPECT_EQ(vNtohl(swapped), value);
  }
}

TEST(Addresses, DottedTextBothWays) {
  // Called twice, because repeating the initialisation must also report 0.
  EXPECT_EQ(vNetInit(), 0);
  EXPECT_EQ(vNetInit(), 0);

  uint32_t loopback = vInetAddr("127.0.0.1");
  std::array<uint8_t, 4> bytes{};
  std::memcpy(bytes.data(), &loopback, 4);
  EXPECT_EQ(bytes, (std::array<uint8_t, 4>{127, 0, 0, 1})); // network order in memory
  // Text that is not a dotted address and a null pointer give the same INADDR_NONE, so a caller
  // cannot tell them apart by the result.
  EXPECT_EQ(vInetAddr("not an address"), INADDR_NONE);
  EXPECT_EQ(vInetAddr(nullptr), INADDR_NONE);

  struct in_addr address {};
  address.s_addr = loopback;
  // Round trip: the network-order value from vInetAddr converts back to the same text.
  EXPECT_STREQ(vInetNtoa(address), "127.0.0.1");
}

TEST(HostNames, RawHostNameIsTheSystems) {
  std::array<char, 256> expected{};
  std::array<char, 256> name{};
  ASSERT_EQ(gethostname(expected.data(), expected.size()), 0);
  EXPECT_EQ(vGetHostNameRaw(name.data(), name.size()), 0);
  EXPECT_STREQ(name.data(), expected.data());
}

TEST(HostNames, LookupIsAsciiAndRewritesTheCallersText) {
  struct Case {
    const char *name;
    std::string text;
    std::string lookedUp;
    std::string textAfter;
    bool resolves; // to 127.0.0.1, from the hosts file
  };
  // Every name but localhost holds a '?' after the rewrite, which resolvers refuse as a host
  // name without asking a name server.
  const std::string longName = std::string(126, 'a') + "\xE9" + std::string(73, 'b');
  // Same 200 bytes as longName with the high byte at index 126 replaced by '?'. Its first 127
  // characters, which end with that '?', are what the resolver is expected to receive.
  const std::string longAscii = std::string(126, 'a') + "?" + std::string(73, 'b');
  const Case cases[] = {
      {"localhost", "localhost", "localhost", "localhost", true},
      {"byte 0xE9 becomes ?", "loc\xE9lhost", "loc?lhost", "loc?lhost", false},
      {"every high byte", "\xE9\x80\xFF", "???", "???", false},
      {"cut to 127 characters, rewritten whole", longName, longAscii.substr(0, 127), longAscii,
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    // Snapshot of the counter, so each case proves exactly one resolver call.
    int lookups = gLookups;
    struct hostent *host = vGetHostByName(text.data());
    EXPECT_EQ(gLookups, lookups + 1);
    EXPECT_EQ(gLookedUp, c.lookedUp);
    // The wrapper writes its rewritten text back into the caller's buffer, which is why the case's
    // string is copied into text first.
    EXPECT_EQ(text, c.textAfter);
    if (!c.resolves) {
      EXPECT_EQ(host, nullptr);
      continue;
    }
    ASSERT_NE(host, nullptr);
    ASSERT_EQ(host->h_addrtype, AF_INET);
    ASSERT_NE(host->h_addr_list[0], nullptr);
    // Only the first address byte is checked, against the loopback network's 127.
    EXPECT_EQ(static_cast<uint8_t>(host->h_addr_list[0][0]), 127);
  }
  int lookups = gLookups;
  // A null name gives null without reaching the resolver, as the unchanged counter shows.
  EXPECT_EQ(vGetHostByName(nullptr), nullptr);
  EXPECT_EQ(gLookups, lookups);
}

TEST(HostNames, ReverseLookupOfLoopback) {
  // The address goes in as dotted text with zero length and type, and an AF_INET entry is expected
  // back.
  struct hostent *host = vGetHostByAddr("127.0.0.1", 0, 0);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->h_addrtype, AF_INET);
  EXPECT_EQ(vGetHostByAddr(nullptr, 0, 0), nullptr);
}

// A socket closed at the end of its scope.
class Socket {
public:
  // Takes ownership of fd; a negative value from a failed vSocket is held but never closed.
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  // Copying is deleted so that two objects never close the same descriptor.
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;
  int fd() const { return fd_; }

private:
  int fd_;
};

// networkPort is stored as given, so callers pass a value already in network order, such as one
// read back by getsockname, or 0 to let bind choose.
sockaddr_in loopbackAddress(uint16_t networkPort) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = networkPort;
  address.sin_addr.s_addr = vInetAddr("127.0.0.1");
  return address;
}

// Binds fd to 127.0.0.1 on a port the system picks, and returns that port (network order).
uint16_t bindLoopback(int fd) {
  sockaddr_in address = loopbackAddress(0);
  EXPECT_EQ(vBind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  // After binding to port 0, getsockname reads back the port the system chose.
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length), 0);
  return address.sin_port;
}

TEST(Sockets, DatagramOverLoopback) {
  Socket receiver(vSocket(AF_INET, SOCK_DGRAM, 0));
  Socket sender(vSocket(AF_INET, SOCK_DGRAM, 0));
  ASSERT_GE(receiver.fd(), 0);
  ASSERT_GE(sender.fd(), 0);
  int on = 1;
  // Exercises vSetSockOpt on a real socket; the option value is a plain int flag.
  EXPECT_EQ(vSetSockOpt(receiver.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)), 0);
  uint16_t port = bindLoopback(receiver.fd());
  // The sender is bound too, so its port is known and can be compared with the source address that
  // vRecvFrom reports.
  uint16_t senderPort = bindLoopback(sender.fd());

  const char message[] = "kvxrt datagram";
  sockaddr_in to = loopbackAddress(port);
  // sizeof(message) counts the terminating NUL, so the received buffer can be compared as a C
  // string.
  EXPECT_EQ(vSendTo(sender.fd(), message, sizeof(message), 0, reinterpret_cast<sockaddr *>(&to),
                    sizeof(to)),
            static_cast<ssize_t>(sizeof(message)));

  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(receiver.fd(), &readable);
  timeval timeout{10, 0}; // a bound, not a measurement
  // nfds is the highest descriptor plus one. A result of 1 means only the receiver became readable
  // within the 10-second bound.
  ASSERT_EQ(vSelect(receiver.fd() + 1, &readable, nullptr, nullptr, &timeout), 1);
  EXPECT_TRUE(FD_ISSET(receiver.fd(), &readable));

  std::array<char, 64> buffer{};
  sockaddr_in from{};
  socklen_t fromLength = sizeof(from);
  ASSERT_EQ(vRecvFrom(receiver.fd(), buffer.data(), buffer.size(), 0,
                      reinterpret_cast<sockaddr *>(&from), &fromLength),
            static_cast<ssize_t>(sizeof(message)));
  EXPECT_STREQ(buffer.data(), message);
  EXPECT_STREQ(vInetNtoa(from.sin_addr), "127.0.0.1");
  // Both ports are in network order, so they compare directly.
  EXPECT_EQ(from.sin_port, senderPort);
}

TEST(Sockets, ListenPassesTheSystemsAnswer) {
  Socket stream(vSocket(AF_INET, SOCK_STREAM, 0));
  ASSERT_GE(stream.fd(), 0);
  bindLoopback(stream.fd());
  EXPECT_EQ(vListen(stream.fd(), 4), 0);

  Socket datagram(vSocket(AF_INET, SOCK_DGRAM, 0));
  ASSERT_GE(datagram.fd(), 0);
  EXPECT_EQ(vListen(datagram.fd(), 4), -1); // datagram sockets do not listen
  // An invalid address family passes the system's -1 straight back.
  EXPECT_EQ(vSocket(-1, SOCK_DGRAM, 0), -1);
}

} // namespace
