/* SPDX-License-Identifier: MIT */
/** @file
   @defgroup kvxrt_platform Platform services
   Platform services: allocation and locks, digests, utilities, sockets, queries and file helpers.
   Each has its page, listed below; this header includes the headers of all of them. */
#ifndef KVXRT_PLATFORM_H
#define KVXRT_PLATFORM_H

#include "kvxrt/base/lock.h"
#include "kvxrt/base/md5.h"
#include "kvxrt/base/util.h"
#include "kvxrt/platform/file.h"
#include "kvxrt/platform/net.h"
#include "kvxrt/platform/query.h"

#endif /* KVXRT_PLATFORM_H */
