#ifndef KVXRT_VMSG_H
#define KVXRT_VMSG_H

#include "kvxrt/api.h"

KVXRT_BEGIN_DECLS

KVXRT_END_DECLS

#endif /* KVXRT_VMSG_H */
