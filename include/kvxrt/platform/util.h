/* SPDX-License-Identifier: MIT */
/** @file
    Former path of kvxrt/base/util.h, kept for programs that include it by this name. */
#ifndef KVXRT_PLATFORM_UTIL_H
#define KVXRT_PLATFORM_UTIL_H

#include "kvxrt/base/util.h"

#endif /* KVXRT_PLATFORM_UTIL_H */
