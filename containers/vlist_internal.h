// What the tests observe of the list's per-thread cache of released nodes.
#ifndef KVXRT_CONTAINERS_VLIST_INTERNAL_H
#define KVXRT_CONTAINERS_VLIST_INTERNAL_H

#include <cstdint>

namespace kvxrt {

// Nodes the calling thread keeps for reuse, and the most it keeps.
uint32_t vlistCachedNodes();
uint32_t vlistCacheCapacity();

} // namespace kvxrt

#endif // KVXRT_CONTAINERS_VLIST_INTERNAL_H
