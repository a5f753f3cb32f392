/* SPDX-License-Identifier: MIT */
/** @file
    Former path of kvxrt/base/lock.h, kept for programs that include it by this name. */
#ifndef KVXRT_PLATFORM_LOCK_H
#define KVXRT_PLATFORM_LOCK_H

#include "kvxrt/base/lock.h"

#endif /* KVXRT_PLATFORM_LOCK_H */
