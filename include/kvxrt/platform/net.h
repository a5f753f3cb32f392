/* SPDX-License-Identifier: MIT */
/** @file
   @defgroup kvxrt_net Socket wrappers
   @ingroup kvxrt_platform
   Socket wrappers: the library reaches the network only through these. Each wrapper makes
   sure, once per process, that the network layer is initialised (vNetInit), then passes its
   arguments to the BSD socket or resolver call of the same name unchanged and returns that
   call's result, with errno as the call left it.

   Statuses: those of the wrapped calls (-1 and errno on failure, null for the resolver);
   vNetInit returns 0.
   @{ */
#ifndef KVXRT_PLATFORM_NET_H
#define KVXRT_PLATFORM_NET_H

#include <stddef.h>
#include <stdint.h>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "kvxrt/api.h"

KVXRT_BEGIN_DECLS

/** Capacity of the buffer in which vGetHostByName prepares a name (at most 127 characters). */
#define VNET_HOST_NAME_CAPACITY 128

/** Initialises the network layer for this process. On POSIX systems nothing needs starting:
   it records that the layer is initialised and returns 0. Idempotent. */
KVXRT_API int vNetInit(void);

/** inet_addr(text): the address in network order, or INADDR_NONE (all ones) when text is not
   a valid dotted address. Returns (uint32_t)-1 also when it had to initialise and the
   initialisation returned -2 (never on POSIX systems). */
KVXRT_API uint32_t vInetAddr(const char *text);

/** inet_ntoa(address): dotted text in the C library's static storage (not thread-safe). */
KVXRT_API char *vInetNtoa(struct in_addr address);

/** socket(domain, type, protocol). */
KVXRT_API int vSocket(int domain, int type, int protocol);

/** select(count, readable, writable, failed, timeout). */
KVXRT_API int vSelect(int count, fd_set *readable, fd_set *writable, fd_set *failed,
                      struct timeval *timeout);

/** setsockopt(fd, level, option, value, length). */
KVXRT_API int vSetSockOpt(int fd, int level, int option, const void *value, socklen_t length);

/** bind(fd, address, length). */
KVXRT_API int vBind(int fd, const struct sockaddr *address, socklen_t length);

/** sendto(fd, data, size, flags, to, toLength). */
KVXRT_API ssize_t vSendTo(int fd, const void *data, size_t size, int flags,
                          const struct sockaddr *to, socklen_t toLength);

/** recvfrom(fd, buffer, size, flags, from, fromLength). */
KVXRT_API ssize_t vRecvFrom(int fd, void *buffer, size_t size, int flags, struct sockaddr *from,
                            socklen_t *fromLength);

/** listen(fd, backlog). */
KVXRT_API int vListen(int fd, int backlog);

/** @{ */
/** Byte-order conversions. They swap the bytes unconditionally, which is network order on the
   little-endian processors the library runs on. */
KVXRT_API uint16_t vHtons(uint16_t value); /**< 0x1234 -> 0x3412 */
KVXRT_API uint32_t vHtonl(uint32_t value); /**< 0x11223344 -> 0x44332211 */
KVXRT_API uint32_t vNtohl(uint32_t value); /**< the same swap */
/** @} */

/** gethostname(name, size). Returns -1 also when it had to initialise and the initialisation
   did not return 0. */
KVXRT_API int vGetHostNameRaw(char *name, size_t size);

/** Looks up the IPv4 address written as dotted text (converted with inet_addr) with
   gethostbyaddr in family AF_INET. The two ints are accepted and ignored. Returns the
   resolver's record (static storage, not thread-safe) or null; null for a null text. */
KVXRT_API struct hostent *vGetHostByAddr(const char *dottedAddress, int unusedLength,
                                         int unusedType);

/** Looks up name with gethostbyname. The name is first made ASCII: every byte with the high
   bit set is replaced by '?' IN THE CALLER'S TEXT as well, and at most
   VNET_HOST_NAME_CAPACITY - 1 characters of it are looked up. Returns the resolver's record
   (static storage, not thread-safe) or null; null for a null name. */
KVXRT_API struct hostent *vGetHostByName(char *name);

/** @} */

KVXRT_END_DECLS

#endif /* KVXRT_PLATFORM_NET_H */
