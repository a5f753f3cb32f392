/* Platform services: allocation and locks, digests, utilities, sockets, queries and file helpers.
 */
#ifndef KVXRT_PLATFORM_H
#define KVXRT_PLATFORM_H

#include "kvxrt/base/lock.h"
#include "kvxrt/base/md5.h"
#include "kvxrt/base/util.h"
#include "kvxrt/platform/file.h"
#include "kvxrt/platform/net.h"
#include "kvxrt/platform/query.h"

#endif /* KVXRT_PLATFORM_H */
