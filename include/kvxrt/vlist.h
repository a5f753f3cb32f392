#ifndef KVXRT_VLIST_H
#define KVXRT_VLIST_H

#include "kvxrt/api.h"

KVXRT_BEGIN_DECLS

KVXRT_END_DECLS

#endif /* KVXRT_VLIST_H */
