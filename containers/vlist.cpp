// SPDX-License-Identifier: MIT
// Doubly-linked list with a cursor, driven by client routines.
#include "kvxrt/vlist.h"

#include <cstdint>
#include <cstdlib>

#include <pthread.h>
#include <unistd.h>

#include "base/features.h"
#if KVXRT_HAVE_CXA_THREAD_ATEXIT_IMPL
#include <sys/syscall.h>
#endif

#include "base/alloc_internal.h"
#include "containers/vlist_internal.h"
#include "kvxrt/base/lock.h"
#include "kvxrt/vmsg.h"

namespace {

constexpr int kMsgNoMemory = 121;
constexpr int kMsgUinfoNotDestroyed = 191;
constexpr int kMsgEltNotDestroyed = 192;

// Start values of vlistLocNextMatch.
constexpr int32_t kStartAfterMatch = 0;
constexpr int32_t kStartAfterEnd = VLIST_ERR_END;

// Released nodes are kept per thread, up to kCachedNodes of them, and handed out again by
// the insertions of that thread: a list that grows and shrinks then costs no malloc and free
// per node. Taking a kept node is still an allocation request, counted and subject to the
// failure hook like ptmMalloc. The nodes still kept are freed when the thread ends, and a
// node released after that is freed at once.
//
// The release at the thread's end is library code that must still be there when the thread
// ends, also when the library is a shared one that the program unloads (dlclose) while the
// thread lives. Where the C runtime offers it, the release is registered on the runtime's list
// of thread-exit routines, which knows the library it belongs to: the loader keeps a library
// with pending routines loaded until they have run, as it does for C++ thread_local objects.
// The initial thread ends with the process as a rule, so it registers nothing (it would keep
// the library loaded for good): the library's destructor releases the nodes of the thread
// that unloads the library or ends the process, the initial thread as a rule (one that leaves
// early through pthread_exit leaves its few kept nodes behind). Elsewhere a thread-specific
// key does it (needing nothing of the C++ runtime); the destructor deletes the key, so that
// threads alive at an unload keep their nodes rather than call unloaded code at their end.
constexpr uint32_t kCachedNodes = 16;

enum class CacheState : uint8_t { unused, active, ended };

struct NodeCache {
  vlistNode *top; // kept nodes, chained through next
  uint32_t room;  // nodes it may still take; 0 until the thread's release is registered
  CacheState state;
};

constinit thread_local NodeCache tNodes{nullptr, 0, CacheState::unused};

// Runs when a thread that kept nodes ends: frees them, and frees later releases at once.
void releaseKeptNodes(void *) {
  NodeCache &cache = tNodes;
  while (cache.top != nullptr) {
    vlistNode *node = cache.top;
    cache.top = node->next;
    std::free(node);
  }
  cache.room = 0;
  cache.state = CacheState::ended;
}

pthread_key_t gNodesKey;
pthread_once_t gNodesKeyOnce = PTHREAD_ONCE_INIT;
bool gNodesKeyMade = false;

void makeNodesKey() {
  gNodesKeyMade = pthread_key_create(&gNodesKey, releaseKeptNodes) == 0;
}

} // namespace

#if KVXRT_HAVE_CXA_THREAD_ATEXIT_IMPL
#define KVXRT_THREAD_EXIT_LIST 1
// The C runtime's registration of thread-exit routines (what thread_local destructors use),
// and this library's handle, by which the loader ties such routines to the library.
extern "C" int __cxa_thread_atexit_impl(void (*routine)(void *), void *arg, void *library)
    __attribute__((weak));
extern "C" void *__dso_handle __attribute__((visibility("hidden")));
#endif

namespace {

#if defined(KVXRT_THREAD_EXIT_LIST)
bool isInitialThread() {
  return static_cast<long>(getpid()) == syscall(SYS_gettid);
}
#endif

// Arranges for releaseKeptNodes to run when the calling thread ends: true when arranged.
bool releaseAtThreadEnd(NodeCache *cache) {
#if defined(KVXRT_THREAD_EXIT_LIST)
  if (__cxa_thread_atexit_impl != nullptr) {
    return isInitialThread() ||
           __cxa_thread_atexit_impl(releaseKeptNodes, nullptr, &__dso_handle) == 0;
  }
#endif
  pthread_once(&gNodesKeyOnce, makeNodesKey);
  // The key's value only has to be non-null for its destructor to run at the thread's end.
  return gNodesKeyMade && pthread_setspecific(gNodesKey, cache) == 0;
}

// Runs when the library is unloaded or the process ends, on the thread that does it: releases
// that thread's kept nodes (the other threads' are released at their end) and deletes the
// key, whose routine would no longer be there.
[[gnu::destructor]] void releaseKeptNodesAtUnload() {
  if (tNodes.state == CacheState::active) {
    releaseKeptNodes(nullptr);
  }
  if (gNodesKeyMade) {
    gNodesKeyMade = false;
    pthread_key_delete(gNodesKey);
  }
}

// A release that finds no room: either the first of the thread, which sets the cache up, or
// one the cache cannot take, which frees the node.
[[gnu::noinline]] void releaseNodeSlow(vlistNode *node) {
  NodeCache &cache = tNodes;
  if (cache.state == CacheState::unused) {
    if (releaseAtThreadEnd(&cache)) {
      cache.state = CacheState::active;
      cache.room = kCachedNodes - 1;
      node->next = cache.top;
      cache.top = node;
      return;
    }
    cache.state = CacheState::ended; // nothing would free kept nodes
  }
  std::free(node);
}

inline void releaseNode(vlistNode *node) {
  NodeCache &cache = tNodes;
  if (cache.room != 0) {
    --cache.room;
    node->next = cache.top;
    cache.top = node;
    return;
  }
  releaseNodeSlow(node);
}

vlistNode *noNode(vmsgContext *msgCtx) {
  vmsgAdd(msgCtx, vmsgUtilTable, kMsgNoMemory, VMSG_ERROR);
  return nullptr;
}

vlistNode *newNode(vmsgContext *msgCtx, void *elt) {
  NodeCache &cache = tNodes;
  vlistNode *node = cache.top;
  if (node != nullptr) {
    // A kept node is had on the allocator's terms: a refused request fails as ptmMalloc's
    // would and leaves the node kept.
    if (!kvxrt::allocGranted()) {
      return noNode(msgCtx);
    }
    cache.top = node->next;
    ++cache.room;
  } else {
    node = static_cast<vlistNode *>(ptmMalloc(sizeof(vlistNode)));
    if (node == nullptr) {
      return noNode(msgCtx);
    }
  }
  node->elt = elt;
  node->prev = nullptr;
  node->next = nullptr;
  return node;
}

// Destroys the element of a node that is no longer linked and releases the node.
inline void freeNode(vmsgContext *msgCtx, void *cbCtx, vlistNode *node, vlistDstroyRtn rtn) {
  if (rtn != nullptr && rtn(msgCtx, cbCtx, &node->elt) != 0) {
    vmsgAdd(msgCtx, vmsgUtilTable, kMsgEltNotDestroyed, VMSG_WARNING);
  }
  releaseNode(node);
}

// Links a fresh node into the list before (or after) the cursor and moves the cursor onto it.
void linkAtCursor(vlist *list, vlistNode *node, bool before) {
  vlistNode *cur = list->current;
  if (cur == nullptr) {
    list->head = list->tail = node;
  } else if (before) {
    node->prev = cur->prev;
    node->next = cur;
    cur->prev = node;
    if (node->prev != nullptr) {
      node->prev->next = node;
    } else {
      list->head = node;
    }
  } else {
    node->prev = cur;
    node->next = cur->next;
    cur->next = node;
    if (node->next != nullptr) {
      node->next->prev = node;
    } else {
      list->tail = node;
    }
  }
  ++list->numElt;
  list->current = node;
}

// Inserts next to `anchor` (the cursor, the head or the tail). The node is obtained before
// anything moves, so a failure leaves the list exactly as it was.
int32_t insert(vmsgContext *msgCtx, vlist *list, void *elt, vlistNode *anchor, bool before) {
  vlistNode *node = newNode(msgCtx, elt);
  if (node == nullptr) {
    return VLIST_ERR_NO_MEMORY;
  }
  list->current = anchor;
  linkAtCursor(list, node, before);
  return 0;
}

int32_t deleteHead(vmsgContext *msgCtx, void *cbCtx, vlist *list, vlistDstroyRtn rtn) {
  vlistNode *old = list->head;
  if (old == nullptr) {
    return VLIST_ERR_NOTHING;
  }
  vlistNode *next = old->next;
  if (next == nullptr) {
    list->head = list->tail = list->current = nullptr;
  } else {
    next->prev = nullptr;
    list->head = list->current = next;
  }
  --list->numElt;
  freeNode(msgCtx, cbCtx, old, rtn);
  return 0;
}

int32_t deleteTail(vmsgContext *msgCtx, void *cbCtx, vlist *list, vlistDstroyRtn rtn) {
  vlistNode *old = list->tail;
  if (old == nullptr) {
    return VLIST_ERR_NOTHING;
  }
  vlistNode *prev = old->prev;
  if (prev == nullptr) {
    list->head = list->tail = list->current = nullptr;
  } else {
    prev->next = nullptr;
    list->tail = list->current = prev;
  }
  --list->numElt;
  freeNode(msgCtx, cbCtx, old, rtn);
  return 0;
}

// Unlinks the node under the cursor and hands it back; the cursor moves on to the node that
// followed it, or to the new last node when it was the last. Null when the list is empty.
vlistNode *unlinkAtCursor(vlist *list) {
  vlistNode *cur = list->current;
  if (cur == nullptr) {
    return nullptr;
  }
  if (cur->prev != nullptr) {
    cur->prev->next = cur->next;
  } else {
    list->head = cur->next;
  }
  if (cur->next != nullptr) {
    cur->next->prev = cur->prev;
    list->current = cur->next;
  } else {
    list->tail = list->current = cur->prev;
  }
  --list->numElt;
  return cur;
}

int32_t deleteAtCursor(vmsgContext *msgCtx, void *cbCtx, vlist *list, vlistDstroyRtn rtn) {
  vlistNode *node = unlinkAtCursor(list);
  if (node == nullptr) {
    return VLIST_ERR_NOTHING;
  }
  freeNode(msgCtx, cbCtx, node, rtn);
  return 0;
}

void reset(vlist *list) {
  list->head = list->tail = list->current = nullptr;
  list->numElt = 0;
}

} // namespace

extern "C" {

int32_t vlistIsEmpty(vmsgContext *, void *, vlist *list) {
  if (list == nullptr) {
    return VLIST_ERR_NULL_LIST;
  }
  return list->head == nullptr ? 1 : 0;
}

int32_t vlistMoveToHead(vmsgContext *, void *, vlist *list) {
  if (list == nullptr) {
    return VLIST_ERR_NULL_LIST;
  }
  list->current = list->head;
  return 0;
}

int32_t vlistMoveToTail(vmsgContext *, void *, vlist *list) {
  if (list == nullptr) {
    return VLIST_ERR_NULL_LIST;
  }
  list->current = list->tail;
  return 0;
}

int32_t vlistMoveToNext(vmsgContext *, void *, vlist *list) {
  if (list == nullptr) {
    return VLIST_ERR_NULL_LIST;
  }
  if (list->current == nullptr || list->current->next == nullptr) {
    return VLIST_ERR_END;
  }
  list->current = list->current->next;
  return 0;
}

int32_t vlistMoveToPrev(vmsgContext *, void *, vlist *list) {
  if (list == nullptr) {
    return VLIST_ERR_NULL_LIST;
  }
  if (list->current == nullptr || list->current->prev == nullptr) {
    return VLIST_ERR_END;
  }
  list->current = list->current->prev;
  return 0;
}

int32_t vlistNew(vmsgContext *msgCtx, void *, vlist **listVar) {
  auto *list = static_cast<vlist *>(ptmCalloc(1, sizeof(vlist)));
  *listVar = list;
  if (list == nullptr) {
    vmsgAdd(msgCtx, vmsgUtilTable, kMsgNoMemory, VMSG_ERROR);
    return VLIST_ERR_NO_MEMORY;
  }
  return 0;
}

int32_t vlistSetRtnCreateUinfo(vmsgContext *, void *, vlist *list, vlistCreateRtn rtn) {
  if (list == nullptr) {
    return VLIST_ERR_NULL_LIST;
  }
  list->rtnCreateUinfo = rtn;
  return 0;
}

int32_t vlistSetRtnDstroyUinfo(vmsgContext *, void *, vlist *list, vlistDstroyRtn rtn) {
  if (list == nullptr) {
    return VLIST_ERR_NULL_LIST;
  }
  list->rtnDstroyUinfo = rtn;
  return 0;
}

int32_t vlistSetRtnCreateElt(vmsgContext *, void *, vlist *list, vlistCreateRtn rtn) {
  if (list == nullptr) {
    return VLIST_ERR_NULL_LIST;
  }
  list->rtnCreateElt = rtn;
  return 0;
}

int32_t vlistSetRtnDstroyElt(vmsgContext *, void *, vlist *list, vlistDstroyRtn rtn) {
  if (list == nullptr) {
    return VLIST_ERR_NULL_LIST;
  }
  list->rtnDstroyElt = rtn;
  return 0;
}

int32_t vlistSetRtnComparElt(vmsgContext *, void *, vlist *list, vlistComparRtn rtn) {
  if (list == nullptr) {
    return VLIST_ERR_NULL_LIST;
  }
  list->rtnComparElt = rtn;
  return 0;
}

int32_t vlistSetUserInfo(vmsgContext *, void *, vlist *list, void *userInfo) {
  if (list == nullptr) {
    return VLIST_ERR_NULL_LIST;
  }
  list->userInfo = userInfo;
  return 0;
}

int32_t vlistGetUserInfo(vmsgContext *, void *, vlist *list, void **userInfo) {
  if (list == nullptr) {
    return VLIST_ERR_NULL_LIST;
  }
  *userInfo = list->userInfo;
  return 0;
}

int32_t vlistGetNumElt(vmsgContext *, void *, vlist *list, uint32_t *numElt) {
  if (list == nullptr) {
    return VLIST_ERR_NULL_LIST;
  }
  *numElt = list->numElt;
  return 0;
}

int32_t vlistSetBoolean(vmsgContext *, void *, vlist *list, uint32_t value) {
  if (list == nullptr) {
    return VLIST_ERR_NULL_LIST;
  }
  list->boolean = value;
  return 0;
}

uint32_t vlistGetBoolean(vmsgContext *, void *, vlist *list) {
  if (list == nullptr) {
    return static_cast<uint32_t>(VLIST_ERR_NULL_LIST);
  }
  return list->boolean;
}

int32_t vlistGetElt(vmsgContext *, void *, vlist *list, void **elt) {
  if (list == nullptr) {
    return VLIST_ERR_NULL_LIST;
  }
  if (list->current == nullptr) {
    return VLIST_ERR_NOTHING;
  }
  *elt = list->current->elt;
  return 0;
}

int32_t vlistReplaceElt(vmsgContext *msgCtx, void *cbCtx, vlist *list, void *newElt,
                        int32_t destroyFlag) {
  if (list == nullptr) {
    return VLIST_ERR_NULL_LIST;
  }
  if (list->current == nullptr) {
    return VLIST_ERR_NOTHING;
  }
  if (destroyFlag == 1 && list->rtnDstroyElt != nullptr &&
      list->rtnDstroyElt(msgCtx, cbCtx, &list->current->elt) != 0) {
    vmsgAdd(msgCtx, vmsgUtilTable, kMsgEltNotDestroyed, VMSG_WARNING);
  }
  list->current->elt = newElt;
  return 0;
}

int32_t vlistInsertBefore(vmsgContext *msgCtx, void *, vlist *list, void *elt) {
  if (list == nullptr) {
    return VLIST_ERR_NULL_LIST;
  }
  return insert(msgCtx, list, elt, list->current, true);
}

int32_t vlistInsertAfter(vmsgContext *msgCtx, void *, vlist *list, void *elt) {
  if (list == nullptr) {
    return VLIST_ERR_NULL_LIST;
  }
  return insert(msgCtx, list, elt, list->current, false);
}

int32_t vlistPrepend(vmsgContext *msgCtx, void *, vlist *list, void *elt) {
  if (list == nullptr) {
    return VLIST_ERR_NULL_LIST;
  }
  return insert(msgCtx, list, elt, list->head, true);
}

int32_t vlistAppend(vmsgContext *msgCtx, void *, vlist *list, void *elt) {
  if (list == nullptr) {
    return VLIST_ERR_NULL_LIST;
  }
  return insert(msgCtx, list, elt, list->tail, false);
}

int32_t vlistNodeFree(vmsgContext *msgCtx, void *cbCtx, vlistNode *node, vlistDstroyRtn rtn) {
  if (node == nullptr) {
    return 0;
  }
  freeNode(msgCtx, cbCtx, node, rtn);
  return 0;
}

int32_t vlistDeleteHead(vmsgContext *msgCtx, void *cbCtx, vlist *list) {
  if (list == nullptr) {
    return VLIST_ERR_NULL_LIST;
  }
  return deleteHead(msgCtx, cbCtx, list, list->rtnDstroyElt);
}

int32_t vlistDeleteTail(vmsgContext *msgCtx, void *cbCtx, vlist *list) {
  if (list == nullptr) {
    return VLIST_ERR_NULL_LIST;
  }
  return deleteTail(msgCtx, cbCtx, list, list->rtnDstroyElt);
}

int32_t vlistDelete(vmsgContext *msgCtx, void *cbCtx, vlist *list) {
  if (list == nullptr) {
    return VLIST_ERR_NULL_LIST;
  }
  return deleteAtCursor(msgCtx, cbCtx, list, list->rtnDstroyElt);
}

int32_t vlistDeleteNoDestruct(vmsgContext *msgCtx, void *cbCtx, vlist *list) {
  if (list == nullptr) {
    return VLIST_ERR_NULL_LIST;
  }
  return deleteAtCursor(msgCtx, cbCtx, list, nullptr);
}

int32_t vlistMakeEmpty(vmsgContext *msgCtx, void *cbCtx, vlist *list) {
  if (list == nullptr) {
    return VLIST_ERR_NULL_LIST;
  }
  while (list->head != nullptr) {
    int32_t status = deleteHead(msgCtx, cbCtx, list, list->rtnDstroyElt);
    if (status != 0) {
      return status;
    }
  }
  return 0;
}

int32_t vlistFree(vmsgContext *msgCtx, void *cbCtx, vlist **listVar) {
  vlist *list = *listVar;
  if (list == nullptr) {
    return VLIST_ERR_NULL_LIST;
  }
  if (list->userInfo != nullptr && list->rtnDstroyUinfo != nullptr &&
      list->rtnDstroyUinfo(msgCtx, cbCtx, &list->userInfo) != 0) {
    vmsgAdd(msgCtx, vmsgUtilTable, kMsgUinfoNotDestroyed, VMSG_WARNING);
  }
  int32_t status = vlistMakeEmpty(msgCtx, cbCtx, list);
  if (status != 0) {
    return status;
  }
  std::free(list);
  *listVar = nullptr;
  return 0;
}

int32_t vlistFindMatches(vmsgContext *msgCtx, void *cbCtx, vlist *list, void *key, vlist **result) {
  if (list == nullptr) {
    return VLIST_ERR_NULL_LIST;
  }
  if (list->head == nullptr) {
    return VLIST_ERR_NOTHING;
  }
  if (list->rtnComparElt == nullptr) {
    *result = nullptr;
    return VLIST_ERR_NOTHING;
  }
  // The result record is obtained before the cursor moves, so its failure changes nothing.
  int32_t status = vlistNew(msgCtx, cbCtx, result);
  if (status != 0) {
    return status;
  }
  vlist *found = *result;
  found->rtnComparElt = list->rtnComparElt;

  vlistNode *const start = list->current;
  list->current = list->head;
  bool appendFailed = false;
  for (;;) {
    void *elt = list->current->elt;
    if (list->rtnComparElt(msgCtx, cbCtx, key, elt) == 0 &&
        vlistAppend(msgCtx, cbCtx, found, elt) != 0) {
      appendFailed = true;
      break;
    }
    if (vlistMoveToNext(msgCtx, cbCtx, list) != 0) {
      break;
    }
  }
  found->current = found->head;

  if (appendFailed || found->head == nullptr) {
    if (appendFailed) {
      list->current = start;
    }
    vlistFree(msgCtx, cbCtx, result);
    return VLIST_ERR_NOTHING;
  }
  return 0;
}

int32_t vlistLocNextMatch(vmsgContext *msgCtx, void *cbCtx, vlist *list, void *key, int32_t start) {
  if (list == nullptr) {
    return VLIST_ERR_NULL_LIST;
  }
  if (list->head == nullptr) {
    return VLIST_ERR_END;
  }
  if (start == kStartAfterEnd) {
    return VLIST_ERR_END;
  }
  if (start != VLIST_START_WALK && start != kStartAfterMatch) {
    return VLIST_ERR_NOTHING;
  }
  if (list->rtnComparElt == nullptr) {
    return VLIST_ERR_END;
  }
  if (start == VLIST_START_WALK) {
    list->current = list->head;
  } else if (vlistMoveToNext(msgCtx, cbCtx, list) != 0) {
    return VLIST_ERR_END;
  }
  for (;;) {
    if (list->rtnComparElt(msgCtx, cbCtx, key, list->current->elt) == 0) {
      return 0;
    }
    if (vlistMoveToNext(msgCtx, cbCtx, list) != 0) {
      return VLIST_ERR_END;
    }
  }
}

int32_t vlistMerge(vmsgContext *, void *, vlist *dest, vlist *first, vlist *second) {
  if (dest == nullptr || first == nullptr || second == nullptr) {
    return VLIST_ERR_NULL_LIST;
  }
  // Merging a list with itself would close its chain into a ring, and a third, non-empty
  // destination would lose its own nodes.
  if (first == second || (dest != first && dest != second && dest->head != nullptr)) {
    return VLIST_ERR_NOTHING;
  }
  const uint32_t total = first->numElt + second->numElt;
  vlistNode *head = nullptr;
  vlistNode *tail = nullptr;
  if (first->head == nullptr) {
    head = second->head;
    tail = second->tail;
  } else if (second->head == nullptr) {
    head = first->head;
    tail = first->tail;
  } else {
    first->tail->next = second->head;
    second->head->prev = first->tail;
    head = first->head;
    tail = second->tail;
  }
  if (first != dest) {
    reset(first);
  }
  if (second != dest) {
    reset(second);
  }
  dest->head = head;
  dest->tail = tail;
  dest->current = head;
  dest->numElt = total;
  return 0;
}

} // extern "C"

uint32_t kvxrt::vlistCachedNodes() {
  const NodeCache &cache = tNodes;
  return cache.state == CacheState::active ? kCachedNodes - cache.room : 0;
}

uint32_t kvxrt::vlistCacheCapacity() {
  return kCachedNodes;
}

vlistNode *kvxrt::vlistUnlinkCurrent(vlist *list) {
  return unlinkAtCursor(list);
}
