/* Platform services: allocation and locks, digests, utilities, sockets, queries and file helpers. */
#ifndef KVXRT_PLATFORM_H
#define KVXRT_PLATFORM_H

#include "kvxrt/platform/lock.h"
#include "kvxrt/platform/md5.h"
#include "kvxrt/platform/util.h"
#include "kvxrt/platform/net.h"
#include "kvxrt/platform/query.h"
#include "kvxrt/platform/file.h"

#endif /* KVXRT_PLATFORM_H */
