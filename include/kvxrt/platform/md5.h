/* SPDX-License-Identifier: MIT */
/** @file
    Former path of kvxrt/base/md5.h, kept for programs that include it by this name. */
#ifndef KVXRT_PLATFORM_MD5_H
#define KVXRT_PLATFORM_MD5_H

#include "kvxrt/base/md5.h"

#endif /* KVXRT_PLATFORM_MD5_H */
