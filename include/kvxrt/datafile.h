#ifndef KVXRT_DATAFILE_H
#define KVXRT_DATAFILE_H

#include "kvxrt/api.h"

KVXRT_BEGIN_DECLS

KVXRT_END_DECLS

#endif /* KVXRT_DATAFILE_H */
