/* SPDX-License-Identifier: MIT */
/** @file
   @defgroup kvxrt_vlist List container
   Doubly-linked list of opaque element values with a built-in cursor.

   A list holds pointer-sized element values that belong to the client, a client value (the
   user info), a client flag and client routines: the list calls them to destroy elements and
   user info when it removes them, and to compare a search key with an element. The list owns
   its record and its nodes; both come from ptmMalloc/ptmCalloc and are given back with free.
   Each thread keeps up to 16 released nodes for its next insertions; taking one of them is an
   allocation request like ptmMalloc's (counted by ptmAllocCount, failed by the failure hook
   with status 121), and the nodes still kept are freed when the thread ends or calls exit.

   Every operation takes the same two leading arguments before the list:
   - msgCtx, the message context (may be null): messages are reported into it with vmsgAdd
     against vmsgUtilTable, and it is passed unchanged to every client routine;
   - cbCtx, the callback context: never examined, passed unchanged as second argument to every
     client routine.

   Status values shared by all operations:
     0                         success
     VLIST_ERR_NULL_LIST (194) the list argument is null (nothing is reported)
     VLIST_ERR_NO_MEMORY (121) no storage for a record or node; message 121 ("Out of heap
                               memory.") has been reported with severity VMSG_ERROR and the
                               list is unchanged
     VLIST_ERR_END (-1)        the cursor is already at the end in the direction of travel,
                               or a search found no (further) match
     VLIST_ERR_NOTHING (-2)    the list is empty where an element is needed, a search
                               produced nothing, or an invalid argument was given

   Invariants kept by every operation: the list is empty exactly when head is null, and then
   tail and current are null too; in a non-empty list current designates a node of the list,
   head->prev and tail->next are null and numElt is the number of nodes.

   A list is used by one thread at a time; client routines run on the calling thread, inside
   the operation. Output addresses and list variables passed to the operations must be valid;
   they are not checked.
   @{ */
#ifndef KVXRT_VLIST_H
#define KVXRT_VLIST_H

#include <stdint.h>

#include "kvxrt/api.h"
#include "kvxrt/vmsg.h"

KVXRT_BEGIN_DECLS

/* Statuses of the list operations (besides 0, success). */
#define VLIST_ERR_NULL_LIST 194 /**< the list argument is null (nothing is reported) */
#define VLIST_ERR_NO_MEMORY 121 /**< no storage for a record or node (message 121 reported) */
#define VLIST_ERR_END (-1)      /**< the cursor is at the end, or no (further) match */
#define VLIST_ERR_NOTHING (-2)  /**< an empty list, a search without result, a bad argument */

/** Value of vlistLocNextMatch's start that begins a walk from the head. */
#define VLIST_START_WALK (-100)

/** Creates a value into *slot. The list only stores these routines (rtnCreateUinfo,
   rtnCreateElt) for its client and never calls them. */
typedef int32_t (*vlistCreateRtn)(vmsgContext *msgCtx, void *cbCtx, void **slot);

/** Destroys the value held in *slot: the address of a node's elt slot (rtnDstroyElt) or of the
   list's userInfo slot (rtnDstroyUinfo). The routine may release what the slot designates,
   clear the slot, or both. 0 = done; any other result makes the list report a warning
   (message 192 for an element, 191 for the user info) and carry on as if it had succeeded. */
typedef int32_t (*vlistDstroyRtn)(vmsgContext *msgCtx, void *cbCtx, void **slot);

/** Compares a search key with an element value: 0 = the element matches the key, anything
   else = no match. */
typedef int32_t (*vlistComparRtn)(vmsgContext *msgCtx, void *cbCtx, void *key, void *elt);

/** One node. elt comes first, so the address of a node is the address of its element slot. */
typedef struct vlistNode {
  void *elt;              /**< element value, owned by the client */
  struct vlistNode *prev; /**< previous node, null at the head */
  struct vlistNode *next; /**< next node, null at the tail */
} vlistNode;

/** The list record. A list created by vlistNew has every field null or zero. */
typedef struct vlist {
  void *userInfo;                /**< client value, given to rtnDstroyUinfo by vlistFree */
  vlistNode *head;               /**< first node; null when empty */
  vlistNode *tail;               /**< last node; null when empty */
  vlistNode *current;            /**< the cursor; null when empty */
  uint32_t numElt;               /**< number of nodes */
  uint32_t boolean;              /**< client flag, stored and returned, never interpreted */
  vlistCreateRtn rtnCreateUinfo; /**< stored for the client, never called */
  vlistDstroyRtn rtnDstroyUinfo; /**< destroys the user info when the list is freed */
  vlistCreateRtn rtnCreateElt;   /**< stored for the client, never called */
  vlistDstroyRtn rtnDstroyElt;   /**< destroys an element when its node is removed */
  vlistComparRtn rtnComparElt;   /**< compares a search key with an element */
} vlist;

/* ---- Cursor and state ---------------------------------------------------------------- */

/** 1 when the list is empty, 0 when it is not, 194 for a null list.
   @par Statuses
   0, 1, #VLIST_ERR_NULL_LIST */
KVXRT_API int32_t vlistIsEmpty(vmsgContext *msgCtx, void *cbCtx, vlist *list);

/** Moves the cursor to the head (stays null on an empty list). 0, or 194 for a null list.
   @par Statuses
   0, #VLIST_ERR_NULL_LIST */
KVXRT_API int32_t vlistMoveToHead(vmsgContext *msgCtx, void *cbCtx, vlist *list);

/** Moves the cursor to the tail (stays null on an empty list). 0, or 194 for a null list.
   @par Statuses
   0, #VLIST_ERR_NULL_LIST */
KVXRT_API int32_t vlistMoveToTail(vmsgContext *msgCtx, void *cbCtx, vlist *list);

/** Moves the cursor one node towards the tail. 0; -1 with the cursor unchanged when it is on
   the tail or the list is empty; 194 for a null list.
   @par Statuses
   0, #VLIST_ERR_END, #VLIST_ERR_NULL_LIST */
KVXRT_API int32_t vlistMoveToNext(vmsgContext *msgCtx, void *cbCtx, vlist *list);

/** Moves the cursor one node towards the head. 0; -1 with the cursor unchanged when it is on
   the head or the list is empty; 194 for a null list.
   @par Statuses
   0, #VLIST_ERR_END, #VLIST_ERR_NULL_LIST */
KVXRT_API int32_t vlistMoveToPrev(vmsgContext *msgCtx, void *cbCtx, vlist *list);

/* ---- Creation and configuration -------------------------------------------------------- */

/** Stores a new empty list (every field null or zero) in *listVar. 0; 121 (message 121
   reported) with *listVar set to null when no storage was available.
   @par Statuses
   0, #VLIST_ERR_NO_MEMORY */
KVXRT_API int32_t vlistNew(vmsgContext *msgCtx, void *cbCtx, vlist **listVar);

/** @{ */
/** Store one routine in the list. 0, or 194 for a null list.
   @par Statuses
   0, #VLIST_ERR_NULL_LIST */
KVXRT_API int32_t vlistSetRtnCreateUinfo(vmsgContext *msgCtx, void *cbCtx, vlist *list,
                                         vlistCreateRtn rtn);
KVXRT_API int32_t vlistSetRtnDstroyUinfo(vmsgContext *msgCtx, void *cbCtx, vlist *list,
                                         vlistDstroyRtn rtn);
KVXRT_API int32_t vlistSetRtnCreateElt(vmsgContext *msgCtx, void *cbCtx, vlist *list,
                                       vlistCreateRtn rtn);
KVXRT_API int32_t vlistSetRtnDstroyElt(vmsgContext *msgCtx, void *cbCtx, vlist *list,
                                       vlistDstroyRtn rtn);
KVXRT_API int32_t vlistSetRtnComparElt(vmsgContext *msgCtx, void *cbCtx, vlist *list,
                                       vlistComparRtn rtn);
/** @} */

/** Stores the user info. 0, or 194 for a null list.
   @par Statuses
   0, #VLIST_ERR_NULL_LIST */
KVXRT_API int32_t vlistSetUserInfo(vmsgContext *msgCtx, void *cbCtx, vlist *list, void *userInfo);

/** Writes the user info to *userInfo. 0, or 194 (nothing written) for a null list.
   @par Statuses
   0, #VLIST_ERR_NULL_LIST */
KVXRT_API int32_t vlistGetUserInfo(vmsgContext *msgCtx, void *cbCtx, vlist *list, void **userInfo);

/** Writes the number of nodes to *numElt. 0, or 194 (nothing written) for a null list.
   @par Statuses
   0, #VLIST_ERR_NULL_LIST */
KVXRT_API int32_t vlistGetNumElt(vmsgContext *msgCtx, void *cbCtx, vlist *list, uint32_t *numElt);

/** Stores the client flag. 0, or 194 for a null list.
   @par Statuses
   0, #VLIST_ERR_NULL_LIST */
KVXRT_API int32_t vlistSetBoolean(vmsgContext *msgCtx, void *cbCtx, vlist *list, uint32_t value);

/** Returns the stored client flag itself, or 194 for a null list (a stored flag of 194 cannot
   be told apart from a null list).
   @par Statuses
   #VLIST_ERR_NULL_LIST */
KVXRT_API uint32_t vlistGetBoolean(vmsgContext *msgCtx, void *cbCtx, vlist *list);

/* ---- Elements at the cursor ------------------------------------------------------------ */

/** Writes the cursor's element to *elt; the cursor does not move. 0; -2 on an empty list
   (nothing written); 194 for a null list.
   @par Statuses
   0, #VLIST_ERR_NOTHING, #VLIST_ERR_NULL_LIST */
KVXRT_API int32_t vlistGetElt(vmsgContext *msgCtx, void *cbCtx, vlist *list, void **elt);

/** Replaces the cursor's element with newElt; cursor and count are unchanged. When destroyFlag
   is exactly 1 and rtnDstroyElt is set, the old element is destroyed first (a non-zero
   answer reports warning 192 and the replacement goes on); any other flag leaves the old
   element alone. 0; -2 on an empty list; 194 for a null list.
   @par Statuses
   0, #VLIST_ERR_NOTHING, #VLIST_ERR_NULL_LIST */
KVXRT_API int32_t vlistReplaceElt(vmsgContext *msgCtx, void *cbCtx, vlist *list, void *newElt,
                                  int32_t destroyFlag);

/* ---- Insertion ------------------------------------------------------------------------- */

/** @{ */
/** Insert a new node holding elt before / after the cursor (as the only node of an empty
   list); the cursor moves to the new node and numElt grows by one. 0; 121 (message 121
   reported, list unchanged) when no node could be had; 194 for a null list.
   @par Statuses
   0, #VLIST_ERR_NO_MEMORY, #VLIST_ERR_NULL_LIST */
KVXRT_API int32_t vlistInsertBefore(vmsgContext *msgCtx, void *cbCtx, vlist *list, void *elt);
KVXRT_API int32_t vlistInsertAfter(vmsgContext *msgCtx, void *cbCtx, vlist *list, void *elt);
/** @} */

/** @{ */
/** Insert a new node holding elt as the new head / tail; the cursor moves to the new node.
   0; 121 (message 121 reported) when no node could be had, the list, its cursor included,
   unchanged; 194 for a null list.
   @par Statuses
   0, #VLIST_ERR_NO_MEMORY, #VLIST_ERR_NULL_LIST */
KVXRT_API int32_t vlistPrepend(vmsgContext *msgCtx, void *cbCtx, vlist *list, void *elt);
KVXRT_API int32_t vlistAppend(vmsgContext *msgCtx, void *cbCtx, vlist *list, void *elt);
/** @} */

/* ---- Removal --------------------------------------------------------------------------- */

/** Removes every node from the head on, destroying each element with rtnDstroyElt (a non-zero
   answer reports warning 192 and the removal goes on). User info, routines and the flag are
   kept. 0, or 194 for a null list.
   @par Statuses
   0, #VLIST_ERR_NULL_LIST */
KVXRT_API int32_t vlistMakeEmpty(vmsgContext *msgCtx, void *cbCtx, vlist *list);

/** Destroys and releases the list in *listVar: first the user info with rtnDstroyUinfo (only
   when userInfo is not null; a non-zero answer reports warning 191), then every element with
   rtnDstroyElt, then the record; *listVar is set to null. 0, or 194 when *listVar is null.
   @par Statuses
   0, #VLIST_ERR_NULL_LIST */
KVXRT_API int32_t vlistFree(vmsgContext *msgCtx, void *cbCtx, vlist **listVar);

/** Removes the cursor's node, destroying its element with rtnDstroyElt. The cursor moves to
   the node that followed the removed one; when the tail was removed it moves to the new
   tail, when the head was removed to the new head. 0; -2 on an empty list; 194 for a null
   list.
   @par Statuses
   0, #VLIST_ERR_NOTHING, #VLIST_ERR_NULL_LIST */
KVXRT_API int32_t vlistDelete(vmsgContext *msgCtx, void *cbCtx, vlist *list);

/** As vlistDelete, but the element is left alone (no routine is called): 0; -2 on an empty
   list; 194 for a null list.
   @par Statuses
   0, #VLIST_ERR_NOTHING, #VLIST_ERR_NULL_LIST */
KVXRT_API int32_t vlistDeleteNoDestruct(vmsgContext *msgCtx, void *cbCtx, vlist *list);

/** Removes the head, destroying its element with rtnDstroyElt; the cursor moves to the new
   head wherever it stood. 0; -2 on an empty list; 194 for a null list.
   @par Statuses
   0, #VLIST_ERR_NOTHING, #VLIST_ERR_NULL_LIST */
KVXRT_API int32_t vlistDeleteHead(vmsgContext *msgCtx, void *cbCtx, vlist *list);

/** Removes the tail, destroying its element with rtnDstroyElt; the cursor moves to the new
   tail wherever it stood. 0; -2 on an empty list; 194 for a null list.
   @par Statuses
   0, #VLIST_ERR_NOTHING, #VLIST_ERR_NULL_LIST */
KVXRT_API int32_t vlistDeleteTail(vmsgContext *msgCtx, void *cbCtx, vlist *list);

/** Releases one node that is no longer linked into a list. When rtn is not null it is first
   called with the address of the node's elt slot (a non-zero answer reports warning 192).
   Always 0; a null node does nothing.
   @par Statuses
   0 */
KVXRT_API int32_t vlistNodeFree(vmsgContext *msgCtx, void *cbCtx, vlistNode *node,
                                vlistDstroyRtn rtn);

/* ---- Searches -------------------------------------------------------------------------- */

/** Builds in *result a new list of the elements that rtnComparElt matches with key, in list
   order, sharing the element values (none is copied). The result list carries the source's
   rtnComparElt and no other routine and no user info, so freeing it never destroys elements;
   its cursor is on its head.
   0: a result list with at least one node; the source's cursor is left on its tail.
   -2, *result untouched: the list is empty.
   -2, *result null: nothing matched (the source's cursor is left on its tail), or the list
       has no rtnComparElt (nothing is compared, the cursor does not move), or a node of the
       result could not be had (message 121 reported; the cursor is back where it stood).
   121, *result null: the result record could not be had (message 121 reported; the cursor
       does not move).
   194 for a null list.
   @par Statuses
   0, #VLIST_ERR_NOTHING, #VLIST_ERR_NO_MEMORY, #VLIST_ERR_NULL_LIST */
KVXRT_API int32_t vlistFindMatches(vmsgContext *msgCtx, void *cbCtx, vlist *list, void *key,
                                   vlist **result);

/** Moves the cursor to the next element that rtnComparElt matches with key. start is the
   status of the previous call: VLIST_START_WALK (-100) starts the walk and tests from the
   head on; 0 (the
   previous call found a match) moves one node on first and tests from there; -1 returns -1
   at once. To walk every match, call with VLIST_START_WALK and then, while the status is 0,
   read the
   element with vlistGetElt and call again with that status.
   0: the cursor is on a matching node.
   -1: no (further) match; the cursor is left on the tail when nodes were tested, and does
       not move when the list has no rtnComparElt or start was 0 with the cursor on the tail.
       Also returned for an empty list.
   -2: start is none of -100, 0, -1; the cursor does not move.
   194 for a null list.
   @par Statuses
   0, #VLIST_ERR_END, #VLIST_ERR_NOTHING, #VLIST_ERR_NULL_LIST */
KVXRT_API int32_t vlistLocNextMatch(vmsgContext *msgCtx, void *cbCtx, vlist *list, void *key,
                                    int32_t start);

/* ---- Merge ----------------------------------------------------------------------------- */

/** Moves the nodes of first followed by those of second into dest, without copying: dest's
   head is the first list's head (or the second's when first is empty), its tail the last
   node of the chain, its cursor its head, and its numElt the sum of the two counts. first and
   second are then reset (head, tail, cursor null, numElt 0; user info, routines and flag
   kept), except the one that is dest. dest keeps its own user info, routines and flag, so
   the moved elements are destroyed from then on by dest's rtnDstroyElt.
   0; 194 when any of the three lists is null; -2, nothing changed, when first and second are
   the same list, or when dest is neither of them and not empty (its nodes would be lost).
   @par Statuses
   0, #VLIST_ERR_NULL_LIST, #VLIST_ERR_NOTHING */
KVXRT_API int32_t vlistMerge(vmsgContext *msgCtx, void *cbCtx, vlist *dest, vlist *first,
                             vlist *second);

/** @} */

KVXRT_END_DECLS

#endif /* KVXRT_VLIST_H */
