#ifndef KVXRT_TEXT_H
#define KVXRT_TEXT_H

#include "kvxrt/api.h"

KVXRT_BEGIN_DECLS

KVXRT_END_DECLS

#endif /* KVXRT_TEXT_H */
