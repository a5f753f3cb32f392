#ifndef KVXRT_TRACE_H
#define KVXRT_TRACE_H

#include "kvxrt/api.h"

KVXRT_BEGIN_DECLS

KVXRT_END_DECLS

#endif /* KVXRT_TRACE_H */
