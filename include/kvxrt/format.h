#ifndef KVXRT_FORMAT_H
#define KVXRT_FORMAT_H

#include "kvxrt/api.h"

KVXRT_BEGIN_DECLS

KVXRT_END_DECLS

#endif /* KVXRT_FORMAT_H */
