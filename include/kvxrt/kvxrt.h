/* SPDX-License-Identifier: MIT */
/** @file
    Every public header of kvxrt but kvxrt/testing.h, the hooks for tests. */
#ifndef KVXRT_KVXRT_H
#define KVXRT_KVXRT_H

#include "kvxrt/datafile.h"
#include "kvxrt/format.h"
#include "kvxrt/platform.h"
#include "kvxrt/text.h"
#include "kvxrt/trace.h"
#include "kvxrt/version.h"
#include "kvxrt/vlist.h"
#include "kvxrt/vmsg.h"

#endif /* KVXRT_KVXRT_H */
