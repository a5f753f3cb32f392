// SPDX-License-Identifier: MIT
// What the library's own modules and tests use of the list beyond its public routines: the
// per-thread cache of released nodes, and nodes that live inside their owner's records.
#ifndef KVXRT_CONTAINERS_VLIST_INTERNAL_H
#define KVXRT_CONTAINERS_VLIST_INTERNAL_H

#include <cstdint>

#include "kvxrt/vlist.h"

namespace kvxrt {

// Nodes the calling thread keeps for reuse, and the most it keeps.
uint32_t vlistCachedNodes();
uint32_t vlistCacheCapacity();

// Nodes owned by the caller: a module that keeps a list's node inside the element's own record
// (one allocation per element instead of two) links and unlinks it with these, and releases
// the record itself. Such a list must never be given to a routine that frees nodes
// (vlistDelete, vlistMakeEmpty, vlistFree of a non-empty list and the like).

// Appends `node` (its elt already set) after the last node and moves the cursor onto it, as
// vlistAppend does. Inline: a load links every key it reads.
inline void vlistLinkTail(vlist *list, vlistNode *node) {
  vlistNode *const tail = list->tail;
  node->prev = tail;
  node->next = nullptr;
  if (tail == nullptr) {
    list->head = node;
  } else {
    tail->next = node;
  }
  list->tail = node;
  list->current = node;
  ++list->numElt;
}
// Unlinks the node under the cursor and hands it back, the cursor moving on as vlistDelete
// moves it; null when the list is empty. Neither the element routine nor any release is
// called.
vlistNode *vlistUnlinkCurrent(vlist *list);

} // namespace kvxrt

#endif // KVXRT_CONTAINERS_VLIST_INTERNAL_H
