// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "containers/vlist_internal.h"
#include "kvxrt/base/lock.h"
#include "kvxrt/testing.h"
#include "kvxrt/vlist.h"
#include "kvxrt/vmsg.h"
#include "support/messages.h"

namespace {

using Values = std::vector<intptr_t>;

// Elements are small integers carried in pointers, so element values can be compared and printed
// directly.
void *V(intptr_t n) {
  return reinterpret_cast<void *>(n);
}
intptr_t N(const void *p) {
  return reinterpret_cast<intptr_t>(p);
}

// The full texts of the messages the list reports: out of memory, and the warnings for a non-zero
// answer from the element and user-info destroy routines.
const std::string kOutOfMemory = "Error   (QEL0121): Out of heap memory.";
const std::string kEltWarning = "Warning (QEL0192): Error encountered.";
const std::string kUinfoWarning = "Warning (QEL0191): Error encountered.";

// What the client routines saw. The callback context of every test points at one of these.
struct Calls {
  // The destroy routines append here. Comparing it with an expected sequence checks which elements
  // were destroyed and in what order.
  std::vector<std::string> events; // "elt:<value>" / "uinfo:<value>", in call order
  int32_t answer = 0;              // what the destroy routines answer
  // Set only by NodeFreeGivesTheRoutineTheEltSlot, which checks that the routine may write through
  // the slot it receives.
  bool clearSlot = false;          // destroy routines clear the slot they are given
  vmsgContext *expectedCtx = nullptr;
  // Counts callbacks whose message context differs from expectedCtx, so a routine handed the wrong
  // context shows up as a non-zero total.
  int wrongCtx = 0; // calls that did not receive expectedCtx
  int compares = 0;
};

int32_t destroyElt(vmsgContext *msgCtx, void *cbCtx, void **slot) {
  auto *calls = static_cast<Calls *>(cbCtx);
  // The slot is read before any clearing, so the event records the value being destroyed.
  calls->events.push_back("elt:" + std::to_string(N(*slot)));
  calls->wrongCtx += msgCtx != calls->expectedCtx;
  if (calls->clearSlot) {
    *slot = nullptr;
  }
  return calls->answer;
}

int32_t destroyUinfo(vmsgContext *msgCtx, void *cbCtx, void **slot) {
  // User info is recorded with its own prefix, so tests can tell its destruction from an element's
  // and check that it comes first.
  auto *calls = static_cast<Calls *>(cbCtx);
  calls->events.push_back("uinfo:" + std::to_string(N(*slot)));
  calls->wrongCtx += msgCtx != calls->expectedCtx;
  return calls->answer;
}

// An element matches key k when its tens are k: 10, 11 and 19 all match 1.
int32_t compareTens(vmsgContext *msgCtx, void *cbCtx, void *key, void *elt) {
  auto *calls = static_cast<Calls *>(cbCtx);
  ++calls->compares;
  calls->wrongCtx += msgCtx != calls->expectedCtx;
  // Returns 0 for a match and 1 otherwise. Integer division makes 10 through 19 all match key 1,
  // and 20 match key 2.
  return N(elt) / 10 == N(key) ? 0 : 1;
}

// Installed only to check that the setters store a creation routine. It is never called here.
int32_t createNothing(vmsgContext *, void *, void **) {
  return 0;
}

// Walks the list and checks every invariant; on success `order` holds the elements from
// head to tail and `cursor` the cursor's position (-1 on an empty list).
::testing::AssertionResult walk(const vlist *list, Values *order, int *cursor) {
  // Cleared first, so the caller sees only this walk's result even when it fails early.
  order->clear();
  *cursor = -1;
  if (list->head == nullptr) {
    // An empty chain must have tail, cursor and count all clear as well.
    if (list->tail != nullptr || list->current != nullptr || list->numElt != 0) {
      return ::testing::AssertionFailure() << "empty list with tail, cursor or count set";
    }
    return ::testing::AssertionSuccess();
  }
  if (list->head->prev != nullptr) {
    return ::testing::AssertionFailure() << "head.prev is not null";
  }
  const vlistNode *prev = nullptr;
  for (const vlistNode *n = list->head; n != nullptr; n = n->next) {
    // Each node's prev must be the node visited just before, which checks the back links from head
    // to tail.
    if (n->prev != prev) {
      return ::testing::AssertionFailure() << "broken back link at position " << order->size();
    }
    if (n == list->current) {
      *cursor = static_cast<int>(order->size());
    }
    order->push_back(N(n->elt));
    prev = n;
    // Stops after 100000 nodes, so a chain closed into a ring fails instead of looping forever.
    if (order->size() > 100000) {
      return ::testing::AssertionFailure() << "chain does not end";
    }
  }
  if (prev != list->tail) {
    return ::testing::AssertionFailure() << "tail is not the last node";
  }
  // A non-empty list must have its cursor on one of its own nodes.
  if (*cursor < 0) {
    return ::testing::AssertionFailure() << "cursor is not on a node of the list";
  }
  // numElt must equal the number of nodes actually linked.
  if (list->numElt != order->size()) {
    return ::testing::AssertionFailure()
           << "numElt " << list->numElt << " but " << order->size() << " nodes";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult holds(const vlist *list, const Values &expected, int expectedCursor) {
  Values order;
  int cursor = -1;
  ::testing::AssertionResult ok = walk(list, &order, &cursor);
  if (!ok) {
    return ok;
  }
  if (order != expected || cursor != expectedCursor) {
    // Prints a list as space-separated values, so a failure message shows both sequences.
    auto text = [](const Values &v) {
      std::string s;
      for (intptr_t x : v) {
        s += std::to_string(x) + " ";
      }
      return s;
    };
    return ::testing::AssertionFailure()
           << "list [" << text(order) << "] cursor " << cursor << ", expected [" << text(expected)
           << "] cursor " << expectedCursor;
  }
  return ::testing::AssertionSuccess();
}

class VlistTest : public ::testing::Test {
protected:
  void SetUp() override { calls.expectedCtx = &ctx; }
  // Clears the allocation-failure hook, then frees every list the test left. The destroy routines
  // are removed first, so teardown neither records events nor reports warnings, and a null context
  // is passed.
  void TearDown() override {
    ptmAllocFailClear();
    for (vlist *&l : lists) {
      if (l != nullptr) {
        l->rtnDstroyElt = nullptr;
        l->rtnDstroyUinfo = nullptr;
        vlistFree(nullptr, nullptr, &l);
      }
    }
    // Drops the messages, so one test's reports never reach the next.
    vmsgClear(&ctx);
  }

  // A new list holding `values`, with the cursor on `cursor` (the tail when -1), the element
  // routines installed, and freed by the fixture.
  vlist *make(const Values &values, int cursor = -1) {
    // Each list gets the shared Calls as callback context, so every routine reports into the
    // fixture.
    vlist *list = nullptr;
    EXPECT_EQ(0, vlistNew(&ctx, &calls, &list));
    for (intptr_t v : values) {
      EXPECT_EQ(0, vlistAppend(&ctx, &calls, list, V(v)));
    }
    // The destroy and compare routines are installed after the values go in, so appending triggers
    // no callback.
    vlistSetRtnDstroyElt(&ctx, &calls, list, destroyElt);
    vlistSetRtnComparElt(&ctx, &calls, list, compareTens);
    vlistMoveToHead(&ctx, &calls, list);
    // From the head, cursor steps to the cursor-th node. For example, cursor 2 on {1, 2, 3} ends
    // on 3.
    for (int i = 0; i < cursor; ++i) {
      vlistMoveToNext(&ctx, &calls, list);
    }
    if (cursor < 0) {
      vlistMoveToTail(&ctx, &calls, list);
    }
    // Registered for teardown. Tests that free a list themselves pop it again.
    lists.push_back(list);
    return list;
  }

  // The texts of the messages reported to ctx so far.
  std::vector<std::string> messages() const { return testsupport::messageTexts(ctx); }

  vmsgContext ctx{};
  Calls calls;
  std::vector<vlist *> lists;
};

using Strings = std::vector<std::string>;

// ---- Null and empty lists ------------------------------------------------------------------

TEST_F(VlistTest, NullListGives194AndReportsNothing) {
  // Sentinels that the null-list calls must leave untouched: 5 for the element or user-info
  // output, 7 for the count.
  void *out = V(5);
  uint32_t count = 7;
  vlist *nullVar = nullptr;
  vlist *other = make({});
  // Every entry point gets null where a list is expected. For Merge each of the three positions is
  // tried in turn, with the empty list in the others.
  const std::vector<std::pair<const char *, std::function<int32_t()>>> cases = {
      {"IsEmpty", [&] { return vlistIsEmpty(&ctx, &calls, nullptr); }},
      {"MoveToHead", [&] { return vlistMoveToHead(&ctx, &calls, nullptr); }},
      {"MoveToTail", [&] { return vlistMoveToTail(&ctx, &calls, nullptr); }},
      {"MoveToNext", [&] { return vlistMoveToNext(&ctx, &calls, nullptr); }},
      {"MoveToPrev", [&] { return vlistMoveToPrev(&ctx, &calls, nullptr); }},
      {"SetRtnCreateUinfo",
       [&] { return vlistSetRtnCreateUinfo(&ctx, &calls, nullptr, createNothing); }},
      {"SetRtnDstroyUinfo",
       [&] { return vlistSetRtnDstroyUinfo(&ctx, &calls, nullptr, destroyUinfo); }},
      {"SetRtnCreateElt",
       [&] { return vlistSetRtnCreateElt(&ctx, &calls, nullptr, createNothing); }},
      {"SetRtnDstroyElt", [&] { return vlistSetRtnDstroyElt(&ctx, &calls, nullptr, destroyElt); }},
      {"SetRtnComparElt", [&] { return vlistSetRtnComparElt(&ctx, &calls, nullptr, compareTens); }},
      {"SetUserInfo", [&] { return vlistSetUserInfo(&ctx, &calls, nullptr, V(1)); }},
      {"GetUserInfo", [&] { return vlistGetUserInfo(&ctx, &calls, nullptr, &out); }},
      {"GetNumElt", [&] { return vlistGetNumElt(&ctx, &calls, nullptr, &count); }},
      {"GetElt", [&] { return vlistGetElt(&ctx, &calls, nullptr, &out); }},
      {"ReplaceElt", [&] { return vlistReplaceElt(&ctx, &calls, nullptr, V(1), 1); }},
      {"MakeEmpty", [&] { return vlistMakeEmpty(&ctx, &calls, nullptr); }},
      {"Free", [&] { return vlistFree(&ctx, &calls, &nullVar); }},
      {"Delete", [&] { return vlistDelete(&ctx, &calls, nullptr); }},
      {"DeleteNoDestruct", [&] { return vlistDeleteNoDestruct(&ctx, &calls, nullptr); }},
      {"DeleteHead", [&] { return vlistDeleteHead(&ctx, &calls, nullptr); }},
      {"DeleteTail", [&] { return vlistDeleteTail(&ctx, &calls, nullptr); }},
      {"InsertBefore", [&] { return vlistInsertBefore(&ctx, &calls, nullptr, V(1)); }},
      {"InsertAfter", [&] { return vlistInsertAfter(&ctx, &calls, nullptr, V(1)); }},
      {"Prepend", [&] { return vlistPrepend(&ctx, &calls, nullptr, V(1)); }},
      {"Append", [&] { return vlistAppend(&ctx, &calls, nullptr, V(1)); }},
      {"FindMatches", [&] { return vlistFindMatches(&ctx, &calls, nullptr, V(1), &nullVar); }},
      {"LocNextMatch", [&] { return vlistLocNextMatch(&ctx, &calls, nullptr, V(1), -100); }},
      {"Merge dest", [&] { return vlistMerge(&ctx, &calls, nullptr, other, other); }},
      {"Merge first", [&] { return vlistMerge(&ctx, &calls, other, nullptr, other); }},
      {"Merge second", [&] { return vlistMerge(&ctx, &calls, other, other, nullptr); }},
      {"SetBoolean", [&] { return vlistSetBoolean(&ctx, &calls, nullptr, 3); }},
      {"GetBoolean", [&] { return static_cast<int32_t>(vlistGetBoolean(&ctx, &calls, nullptr)); }},
  };
  for (const auto &[name, call] : cases) {
    SCOPED_TRACE(name);
    // Status 194 for every call, with no message, callback or comparison.
    EXPECT_EQ(194, call());
  }
  EXPECT_EQ(V(5), out);
  EXPECT_EQ(7u, count);
  EXPECT_EQ(nullptr, nullVar);
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(calls.events.empty());
  EXPECT_EQ(0, calls.compares);
}

TEST_F(VlistTest, EmptyListStatuses) {
  vlist *list = make({});
  void *out = V(5);
  vlist *result = reinterpret_cast<vlist *>(V(8));
  // Empty-list statuses: IsEmpty gives 1, moving to head or tail succeeds, stepping gives -1, and
  // operations needing a current element give -2. LocNextMatch gives -1 for both start values.
  const std::vector<std::tuple<const char *, std::function<int32_t()>, int32_t>> cases = {
      {"IsEmpty", [&] { return vlistIsEmpty(&ctx, &calls, list); }, 1},
      {"MoveToHead", [&] { return vlistMoveToHead(&ctx, &calls, list); }, 0},
      {"MoveToTail", [&] { return vlistMoveToTail(&ctx, &calls, list); }, 0},
      {"MoveToNext", [&] { return vlistMoveToNext(&ctx, &calls, list); }, -1},
      {"MoveToPrev", [&] { return vlistMoveToPrev(&ctx, &calls, list); }, -1},
      {"GetElt", [&] { return vlistGetElt(&ctx, &calls, list, &out); }, -2},
      {"ReplaceElt", [&] { return vlistReplaceElt(&ctx, &calls, list, V(1), 1); }, -2},
      {"Delete", [&] { return vlistDelete(&ctx, &calls, list); }, -2},
      {"DeleteNoDestruct", [&] { return vlistDeleteNoDestruct(&ctx, &calls, list); }, -2},
      {"DeleteHead", [&] { return vlistDeleteHead(&ctx, &calls, list); }, -2},
      {"DeleteTail", [&] { return vlistDeleteTail(&ctx, &calls, list); }, -2},
      {"MakeEmpty", [&] { return vlistMakeEmpty(&ctx, &calls, list); }, 0},
      {"FindMatches", [&] { return vlistFindMatches(&ctx, &calls, list, V(1), &result); }, -2},
      {"LocNextMatch -100", [&] { return vlistLocNextMatch(&ctx, &calls, list, V(1), -100); }, -1},
      {"LocNextMatch 0", [&] { return vlistLocNextMatch(&ctx, &calls, list, V(1), 0); }, -1},
  };
  for (const auto &[name, call, status] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(status, call());
    // The list must stay empty and well-formed after every call.
    EXPECT_TRUE(holds(list, {}, -1));
  }
  EXPECT_EQ(V(5), out);
  // FindMatches on an empty source returns -2 without writing the result variable.
  EXPECT_EQ(V(8), result); // an empty source leaves the result variable alone
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(calls.events.empty());
  EXPECT_EQ(0, calls.compares);
}

TEST_F(VlistTest, NewListIsZeroAndConfigurationRoundTrips) {
  vlist *list = nullptr;
  ASSERT_EQ(0, vlistNew(&ctx, &calls, &list));
  lists.push_back(list);
  // A new list starts with every routine, the user info and the boolean clear.
  EXPECT_EQ(nullptr, list->userInfo);
  EXPECT_EQ(nullptr, list->rtnCreateUinfo);
  EXPECT_EQ(nullptr, list->rtnDstroyUinfo);
  EXPECT_EQ(nullptr, list->rtnCreateElt);
  EXPECT_EQ(nullptr, list->rtnDstroyElt);
  EXPECT_EQ(nullptr, list->rtnComparElt);
  EXPECT_EQ(0u, list->boolean);
  EXPECT_TRUE(holds(list, {}, -1));

  EXPECT_EQ(0, vlistSetRtnCreateUinfo(&ctx, &calls, list, createNothing));
  EXPECT_EQ(0, vlistSetRtnDstroyUinfo(&ctx, &calls, list, destroyUinfo));
  EXPECT_EQ(0, vlistSetRtnCreateElt(&ctx, &calls, list, createNothing));
  EXPECT_EQ(0, vlistSetRtnDstroyElt(&ctx, &calls, list, destroyElt));
  EXPECT_EQ(0, vlistSetRtnComparElt(&ctx, &calls, list, compareTens));
  EXPECT_EQ(0, vlistSetUserInfo(&ctx, &calls, list, V(42)));
  // The boolean keeps a full 32-bit value.
  EXPECT_EQ(0, vlistSetBoolean(&ctx, &calls, list, 0xFFFFFFFFu));
  EXPECT_EQ(&createNothing, list->rtnCreateUinfo);
  EXPECT_EQ(&destroyUinfo, list->rtnDstroyUinfo);
  EXPECT_EQ(&createNothing, list->rtnCreateElt);
  EXPECT_EQ(&destroyElt, list->rtnDstroyElt);
  EXPECT_EQ(&compareTens, list->rtnComparElt);

  void *info = nullptr;
  EXPECT_EQ(0, vlistGetUserInfo(&ctx, &calls, list, &info));
  EXPECT_EQ(V(42), info);
  EXPECT_EQ(0xFFFFFFFFu, vlistGetBoolean(&ctx, &calls, list));

  // Appending moves the cursor onto the new node, so GetElt below returns 2.
  vlistAppend(&ctx, &calls, list, V(1));
  vlistAppend(&ctx, &calls, list, V(2));
  uint32_t count = 0;
  EXPECT_EQ(0, vlistGetNumElt(&ctx, &calls, list, &count));
  EXPECT_EQ(2u, count);
  void *elt = nullptr;
  EXPECT_EQ(0, vlistGetElt(&ctx, &calls, list, &elt));
  EXPECT_EQ(V(2), elt);
  EXPECT_EQ(0, vlistIsEmpty(&ctx, &calls, list));
  // Appending with a creation routine installed records no event, and only destroy routines record
  // events.
  EXPECT_TRUE(calls.events.empty()); // no creation routine is ever called
}

TEST_F(VlistTest, SingleNodeCursorStaysPut) {
  vlist *list = make({7});
  // On a single node both steps fail with -1 and the cursor stays put, while head and tail moves
  // succeed.
  EXPECT_EQ(-1, vlistMoveToNext(&ctx, &calls, list));
  EXPECT_EQ(-1, vlistMoveToPrev(&ctx, &calls, list));
  EXPECT_EQ(0, vlistMoveToHead(&ctx, &calls, list));
  EXPECT_EQ(0, vlistMoveToTail(&ctx, &calls, list));
  EXPECT_TRUE(holds(list, {7}, 0));
  // With one node, head and tail are the same node.
  EXPECT_EQ(list->head, list->tail);
}

// ---- Insertion ----------------------------------------------------------------------------

struct InsertCase {
  // The operation under test has the insertion signature. start and cursor build the list, and
  // expected and expectedCursor describe it afterwards.
  const char *name;
  Values start;
  int cursor;
  int32_t (*op)(vmsgContext *, void *, vlist *, void *);
  Values expected;
  int expectedCursor;
};

TEST_F(VlistTest, InsertionsPlaceTheNodeAndMoveTheCursorOntoIt) {
  // Every insertion, into an empty list or not, leaves the cursor on the new node. InsertBefore
  // takes the cursor's index, InsertAfter the next one, Prepend index 0 and Append the last.
  const InsertCase cases[] = {
      {"before into empty", {}, -1, vlistInsertBefore, {9}, 0},
      {"after into empty", {}, -1, vlistInsertAfter, {9}, 0},
      {"prepend into empty", {}, -1, vlistPrepend, {9}, 0},
      {"append into empty", {}, -1, vlistAppend, {9}, 0},
      {"before head", {1, 2, 3}, 0, vlistInsertBefore, {9, 1, 2, 3}, 0},
      {"before middle", {1, 2, 3}, 1, vlistInsertBefore, {1, 9, 2, 3}, 1},
      {"before tail", {1, 2, 3}, 2, vlistInsertBefore, {1, 2, 9, 3}, 2},
      {"after head", {1, 2, 3}, 0, vlistInsertAfter, {1, 9, 2, 3}, 1},
      {"after middle", {1, 2, 3}, 1, vlistInsertAfter, {1, 2, 9, 3}, 2},
      {"after tail", {1, 2, 3}, 2, vlistInsertAfter, {1, 2, 3, 9}, 3},
      {"prepend, cursor in the middle", {1, 2, 3}, 1, vlistPrepend, {9, 1, 2, 3}, 0},
      {"append, cursor on the head", {1, 2, 3}, 0, vlistAppend, {1, 2, 3, 9}, 3},
  };
  for (const InsertCase &c : cases) {
    SCOPED_TRACE(c.name);
    vlist *list = make(c.start, c.cursor);
    EXPECT_EQ(0, c.op(&ctx, &calls, list, V(9)));
    EXPECT_TRUE(holds(list, c.expected, c.expectedCursor));
  }
  // Insertion never calls a destroy routine.
  EXPECT_TRUE(calls.events.empty());
}

// ---- Removal ------------------------------------------------------------------------------

struct DeleteCase {
  const char *name;
  Values start;
  int cursor;
  int32_t (*op)(vmsgContext *, void *, vlist *);
  Values expected;
  int expectedCursor;
  Strings destroyed;
};

TEST_F(VlistTest, DeletionsMoveTheCursorAndDestroyTheElement) {
  // The cursor stays at the same index after a delete, moving back only when the tail went, e.g.
  // {1, 2, 3} with the cursor on 3 leaves the cursor on 2. DeleteHead puts it on the new head and
  // DeleteTail on the new tail. DeleteNoDestruct destroys nothing.
  const DeleteCase cases[] = {
      {"only node", {1}, 0, vlistDelete, {}, -1, {"elt:1"}},
      {"only node, head", {1}, 0, vlistDeleteHead, {}, -1, {"elt:1"}},
      {"only node, tail", {1}, 0, vlistDeleteTail, {}, -1, {"elt:1"}},
      {"cursor on head", {1, 2, 3}, 0, vlistDelete, {2, 3}, 0, {"elt:1"}},
      {"cursor in the middle", {1, 2, 3}, 1, vlistDelete, {1, 3}, 1, {"elt:2"}},
      {"cursor on tail", {1, 2, 3}, 2, vlistDelete, {1, 2}, 1, {"elt:3"}},
      {"no destruct, middle", {1, 2, 3}, 1, vlistDeleteNoDestruct, {1, 3}, 1, {}},
      {"no destruct, tail", {1, 2, 3}, 2, vlistDeleteNoDestruct, {1, 2}, 1, {}},
      {"head, cursor on tail", {1, 2, 3}, 2, vlistDeleteHead, {2, 3}, 0, {"elt:1"}},
      {"tail, cursor on head", {1, 2, 3}, 0, vlistDeleteTail, {1, 2}, 1, {"elt:3"}},
  };
  for (const DeleteCase &c : cases) {
    SCOPED_TRACE(c.name);
    calls.events.clear();
    vlist *list = make(c.start, c.cursor);
    EXPECT_EQ(0, c.op(&ctx, &calls, list));
    EXPECT_TRUE(holds(list, c.expected, c.expectedCursor));
    EXPECT_EQ(c.destroyed, calls.events);
    EXPECT_EQ(c.expected.empty() ? 1 : 0, vlistIsEmpty(&ctx, &calls, list));
  }
  // Every destroy call received the fixture's context.
  EXPECT_EQ(0, calls.wrongCtx);
}

TEST_F(VlistTest, DeleteNoDestructKeepsTheRoutineForLaterRemovals) {
  vlist *list = make({1, 2}, 0);
  // No-destruct removal skips the routine only for that call. The list keeps it, so the next
  // Delete destroys element 2.
  EXPECT_EQ(0, vlistDeleteNoDestruct(&ctx, &calls, list));
  EXPECT_EQ(&destroyElt, list->rtnDstroyElt);
  EXPECT_EQ(0, vlistDelete(&ctx, &calls, list));
  EXPECT_EQ(Strings{"elt:2"}, calls.events);
}

TEST_F(VlistTest, DestroyRoutineAnsweringNonZeroDoesNotStopRemoval) {
  vlist *list = make({1, 2, 3});
  // A non-zero answer from the destroy routine becomes a warning, but removal still completes.
  calls.answer = 5;
  EXPECT_EQ(0, vlistDelete(&ctx, &calls, list));
  EXPECT_EQ(0, vlistMakeEmpty(&ctx, &calls, list));
  EXPECT_TRUE(holds(list, {}, -1));
  // Delete at the tail destroys 3 first. MakeEmpty then destroys from head to tail: 1, then 2.
  EXPECT_EQ((Strings{"elt:3", "elt:1", "elt:2"}), calls.events);
  // The warning is reported once: identical messages are not repeated in a context.
  EXPECT_EQ(Strings{kEltWarning}, messages());
  uint32_t severity = 0;
  vmsgGetSeverity(&ctx, &severity);
  // The warning raises the context severity to VMSG_WARNING.
  EXPECT_EQ(VMSG_WARNING, severity);
}

TEST_F(VlistTest, MakeEmptyKeepsTheConfiguration) {
  vlist *list = make({1, 2});
  vlistSetUserInfo(&ctx, &calls, list, V(77));
  vlistSetBoolean(&ctx, &calls, list, 4);
  // MakeEmpty removes only the nodes. User info, boolean and routines stay as they were.
  EXPECT_EQ(0, vlistMakeEmpty(&ctx, &calls, list));
  EXPECT_EQ((Strings{"elt:1", "elt:2"}), calls.events);
  EXPECT_EQ(V(77), list->userInfo);
  EXPECT_EQ(4u, list->boolean);
  EXPECT_EQ(&destroyElt, list->rtnDstroyElt);
  EXPECT_EQ(&compareTens, list->rtnComparElt);
}

// ---- Replacement --------------------------------------------------------------------------

TEST_F(VlistTest, ReplaceDestroysTheOldElementOnlyForFlagOne) {
  struct Case {
    int32_t flag;
    int32_t answer;
    Strings destroyed;
    Strings reported;
  };
  // Only flag 1 calls the destroy routine on the old element, and a non-zero answer then adds the
  // element warning. Flags 0, 2 and -1 just store the new value.
  const Case cases[] = {
      {0, 0, {}, {}}, {1, 0, {"elt:2"}, {}}, {1, 3, {"elt:2"}, {kEltWarning}},
      {2, 0, {}, {}}, {-1, 0, {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("flag " + std::to_string(c.flag) + ", answer " + std::to_string(c.answer));
    calls.events.clear();
    calls.answer = c.answer;
    // Messages are cleared per row, because identical warnings are reported only once per context.
    vmsgClear(&ctx);
    vlist *list = make({1, 2, 3}, 1);
    EXPECT_EQ(0, vlistReplaceElt(&ctx, &calls, list, V(9), c.flag));
    // The replacement sits in place of 2, with the cursor unchanged.
    EXPECT_TRUE(holds(list, {1, 9, 3}, 1));
    EXPECT_EQ(c.destroyed, calls.events);
    EXPECT_EQ(c.reported, messages());
  }
}

TEST_F(VlistTest, ReplaceWithFlagOneAndNoRoutineJustStores) {
  vlist *list = make({1});
  // With flag 1 but no destroy routine, the replacement is simply stored, without error.
  vlistSetRtnDstroyElt(&ctx, &calls, list, nullptr);
  EXPECT_EQ(0, vlistReplaceElt(&ctx, &calls, list, V(2), 1));
  EXPECT_TRUE(holds(list, {2}, 0));
}

// ---- Free and node release ----------------------------------------------------------------

TEST_F(VlistTest, FreeDestroysUserInfoThenElements) {
  struct Case {
    const char *name;
    intptr_t userInfo;
    int32_t answer;
    Strings events;
    Strings reported;
  };
  // Free destroys the user info first, then the elements head to tail. A null user info skips its
  // routine. With non-zero answers, the user-info warning comes before the element warning.
  const Case cases[] = {
      {"user info set", 50, 0, {"uinfo:50", "elt:1", "elt:2"}, {}},
      {"null user info", 0, 0, {"elt:1", "elt:2"}, {}},
      {"routines answer non-zero",
       50,
       1,
       {"uinfo:50", "elt:1", "elt:2"},
       {kUinfoWarning, kEltWarning}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    calls.events.clear();
    calls.answer = c.answer;
    vmsgClear(&ctx);
    vlist *list = make({1, 2}, 0);
    // The list is removed from the teardown set, because vlistFree below releases it and sets the
    // variable to null.
    lists.pop_back(); // freed here
    vlistSetRtnDstroyUinfo(&ctx, &calls, list, destroyUinfo);
    vlistSetUserInfo(&ctx, &calls, list, V(c.userInfo));
    EXPECT_EQ(0, vlistFree(&ctx, &calls, &list));
    EXPECT_EQ(nullptr, list);
    EXPECT_EQ(c.events, calls.events);
    EXPECT_EQ(c.reported, messages());
  }
  EXPECT_EQ(0, calls.wrongCtx);
}

TEST_F(VlistTest, NodeFreeGivesTheRoutineTheEltSlot) {
  // A null node is accepted and returns 0 without calling the routine.
  EXPECT_EQ(0, vlistNodeFree(&ctx, &calls, nullptr, destroyElt));
  for (int32_t answer : {0, 4}) {
    SCOPED_TRACE(answer);
    calls.events.clear();
    calls.answer = answer;
    // The routine clears the slot it receives, which would fail if the slot were not the node's
    // elt field.
    calls.clearSlot = true;
    auto *node = static_cast<vlistNode *>(ptmCalloc(1, sizeof(vlistNode)));
    ASSERT_NE(nullptr, node);
    node->elt = V(33);
    // The node's address is the address of its elt slot.
    EXPECT_EQ(static_cast<void *>(node), static_cast<void *>(&node->elt));
    // Returns 0 even when the routine answers 4.
    EXPECT_EQ(0, vlistNodeFree(&ctx, &calls, node, destroyElt));
    EXPECT_EQ(Strings{"elt:33"}, calls.events);
  }
  auto *node = static_cast<vlistNode *>(ptmCalloc(1, sizeof(vlistNode)));
  ASSERT_NE(nullptr, node);
  // Freeing a node with no routine reports the element warning but still returns 0.
  EXPECT_EQ(0, vlistNodeFree(&ctx, &calls, node, nullptr));
  EXPECT_EQ(Strings{kEltWarning}, messages());
}

TEST_F(VlistTest, NullMessageContextStillGivesStatuses) {
  // Callbacks must now receive a null message context.
  calls.expectedCtx = nullptr;
  calls.answer = 1;
  vlist *list = nullptr;
  // With a null context, calls still return their statuses and simply report nothing.
  ASSERT_EQ(0, vlistNew(nullptr, &calls, &list));
  vlistSetRtnDstroyElt(nullptr, &calls, list, destroyElt);
  vlistAppend(nullptr, &calls, list, V(1));
  ptmAllocFailAfter(0, 1);
  // The failed allocation still gives 121, though no out-of-memory message can be recorded.
  EXPECT_EQ(121, vlistAppend(nullptr, &calls, list, V(2)));
  ptmAllocFailClear();
  // The non-zero answer from destroying element 1 produces no warning, because there is no
  // context.
  EXPECT_EQ(0, vlistFree(nullptr, &calls, &list));
  EXPECT_EQ(Strings{"elt:1"}, calls.events);
  EXPECT_EQ(0, calls.wrongCtx);
  EXPECT_TRUE(messages().empty());
}

// ---- Searches -----------------------------------------------------------------------------

TEST_F(VlistTest, FindMatchesTwoOfFive) {
  // Elements whose tens are 1 (10 and 11) match key 1. The source cursor starts on 11.
  vlist *list = make({10, 20, 11, 30, 40}, 2);
  vlistSetRtnDstroyUinfo(&ctx, &calls, list, destroyUinfo);
  vlistSetUserInfo(&ctx, &calls, list, V(5));
  vlist *result = nullptr;
  ASSERT_EQ(0, vlistFindMatches(&ctx, &calls, list, V(1), &result));
  ASSERT_NE(nullptr, result);
  lists.push_back(result);
  // The result holds the matches in source order, with its cursor on the head.
  EXPECT_TRUE(holds(result, {10, 11}, 0));
  // The search walks every node and leaves the source's cursor on its tail.
  EXPECT_TRUE(holds(list, {10, 20, 11, 30, 40}, 4));
  EXPECT_EQ(5, calls.compares);
  // The result takes only the compare routine. With no destroy routine and no user info, freeing
  // it cannot destroy elements the source still holds.
  EXPECT_EQ(&compareTens, result->rtnComparElt);
  EXPECT_EQ(nullptr, result->rtnDstroyElt);
  EXPECT_EQ(nullptr, result->rtnDstroyUinfo);
  EXPECT_EQ(nullptr, result->userInfo);
  // Releasing the result leaves the shared elements alone.
  EXPECT_EQ(0, vlistFree(&ctx, &calls, &lists.back()));
  EXPECT_TRUE(calls.events.empty());
  EXPECT_EQ(0, calls.wrongCtx);
}

TEST_F(VlistTest, FindMatchesWithoutResult) {
  struct Case {
    const char *name;
    bool withCompare;
    int expectedCursor;
    int compares;
  };
  // With no match, every node is compared and the cursor ends on the tail. With no compare
  // routine, nothing is compared and the cursor stays where it was.
  const Case cases[] = {
      {"no element matches", true, 2, 3},
      {"no compare routine", false, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    calls.compares = 0;
    vlist *list = make({20, 30, 40}, 1);
    if (!c.withCompare) {
      vlistSetRtnComparElt(&ctx, &calls, list, nullptr);
    }
    vlist *result = list; // any non-null value
    // Both return -2 and set the result variable to null.
    EXPECT_EQ(-2, vlistFindMatches(&ctx, &calls, list, V(1), &result));
    EXPECT_EQ(nullptr, result);
    EXPECT_TRUE(holds(list, {20, 30, 40}, c.expectedCursor));
    EXPECT_EQ(c.compares, calls.compares);
  }
  EXPECT_TRUE(messages().empty());
}

TEST_F(VlistTest, LocNextMatchStartValues) {
  struct Case {
    const char *name;
    Values start;
    int cursor;
    int32_t startValue;
    int32_t status;
    int expectedCursor;
  };
  // Start -100 searches from the head, start 0 from the node after the cursor, and -1 returns -1
  // at once. Any other value gives -2 without moving. A search that finds nothing leaves the
  // cursor on the tail.
  const Case cases[] = {
      {"-100 finds the first match", {20, 10, 30, 11}, 3, -100, 0, 1},
      {"-100 tests the head", {10, 20}, 1, -100, 0, 0},
      {"-100 without a match ends on the tail", {20, 30, 40}, 0, -100, -1, 2},
      {"0 finds the next match", {10, 20, 11, 30}, 0, 0, 0, 2},
      {"0 skips the current match", {10, 11}, 0, 0, 0, 1},
      {"0 on a matching tail", {20, 10}, 1, 0, -1, 1},
      {"0 without a further match", {10, 20, 30}, 0, 0, -1, 2},
      {"-1 returns at once", {10, 11}, 0, -1, -1, 0},
      {"7 is invalid", {20, 10}, 0, 7, -2, 0},
      {"-2 is invalid", {20, 10}, 0, -2, -2, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vlist *list = make(c.start, c.cursor);
    // A start value other than -100, 0 or -1 returns -2.
    EXPECT_EQ(c.status, vlistLocNextMatch(&ctx, &calls, list, V(1), c.startValue));
    EXPECT_TRUE(holds(list, c.start, c.expectedCursor));
  }
}

TEST_F(VlistTest, LocNextMatchWalksEveryMatch) {
  vlist *list = make({10, 20, 11, 12, 30, 13});
  Values found;
  // Each later call passes the previous status, 0, so the search resumes after the match just
  // found.
  int32_t status = vlistLocNextMatch(&ctx, &calls, list, V(1), -100);
  // Bounded, so that a walk that never advances fails instead of running forever.
  for (int i = 0; status == 0 && i < 10; ++i) {
    void *elt = nullptr;
    ASSERT_EQ(0, vlistGetElt(&ctx, &calls, list, &elt));
    found.push_back(N(elt));
    status = vlistLocNextMatch(&ctx, &calls, list, V(1), status);
  }
  // After 13 at the tail, the next call has no node left and returns -1.
  EXPECT_EQ(-1, status);
  EXPECT_EQ((Values{10, 11, 12, 13}), found);
  // Each of the six nodes is compared exactly once over the whole walk.
  EXPECT_EQ(6, calls.compares);
}

TEST_F(VlistTest, LocNextMatchWithoutCompareRoutineFindsNothing) {
  vlist *list = make({10, 11}, 1);
  vlistSetRtnComparElt(&ctx, &calls, list, nullptr);
  // Without a compare routine, both start values give -1 and the cursor stays on 11.
  for (int32_t start : {-100, 0}) {
    SCOPED_TRACE(start);
    EXPECT_EQ(-1, vlistLocNextMatch(&ctx, &calls, list, V(1), start));
    EXPECT_TRUE(holds(list, {10, 11}, 1));
  }
}

// ---- Merge --------------------------------------------------------------------------------

TEST_F(VlistTest, MergeShapes) {
  enum Dest { kFirst, kSecond, kThird };
  struct Case {
    const char *name;
    Values first;
    Values second;
    Dest dest;
    Values merged;
  };
  // The destination may be either source or a third list. The result is always first's chain
  // followed by second's, with the cursor on the head.
  const Case cases[] = {
      {"both non-empty into first", {1, 2}, {3, 4, 5}, kFirst, {1, 2, 3, 4, 5}},
      {"both non-empty into second", {1, 2}, {3, 4, 5}, kSecond, {1, 2, 3, 4, 5}},
      {"both non-empty into a third", {1, 2}, {3}, kThird, {1, 2, 3}},
      {"first empty, into first", {}, {3, 4}, kFirst, {3, 4}},
      {"first empty, into second", {}, {3, 4}, kSecond, {3, 4}},
      {"second empty, into first", {1, 2, 3}, {}, kFirst, {1, 2, 3}},
      {"second empty, into a third", {1, 2, 3}, {}, kThird, {1, 2, 3}},
      {"both empty", {}, {}, kThird, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vlist *first = make(c.first);
    vlist *second = make(c.second);
    vlist *third = make({});
    // Each list's user info points at itself and its boolean is 9, so the checks below can tell
    // whether any configuration moved between lists.
    for (vlist *l : {first, second, third}) {
      vlistSetUserInfo(&ctx, &calls, l, l);
      vlistSetBoolean(&ctx, &calls, l, 9);
    }
    // The third list has no destroy routine, so the check below shows that a destination keeps its
    // own routine.
    vlistSetRtnDstroyElt(&ctx, &calls, third, nullptr);
    vlist *dest = c.dest == kFirst ? first : c.dest == kSecond ? second : third;
    EXPECT_EQ(0, vlistMerge(&ctx, &calls, dest, first, second));
    EXPECT_TRUE(holds(dest, c.merged, c.merged.empty() ? -1 : 0));
    for (vlist *l : {first, second, third}) {
      if (l != dest) {
        // Every list other than the destination ends empty.
        EXPECT_TRUE(holds(l, {}, -1));
      }
      // Nothing but the chain moves: each list keeps its own configuration.
      EXPECT_EQ(static_cast<void *>(l), l->userInfo);
      EXPECT_EQ(9u, l->boolean);
    }
    EXPECT_EQ(third == dest ? nullptr : &destroyElt, dest->rtnDstroyElt);
  }
  EXPECT_TRUE(calls.events.empty());
}

TEST_F(VlistTest, MergeRefusesToLoseOrRingNodes) {
  vlist *a = make({1, 2});
  vlist *b = make({3});
  vlist *c = make({4}, 0);
  // Merging a list with itself, or into a third list that still holds nodes, gives -2.
  EXPECT_EQ(-2, vlistMerge(&ctx, &calls, a, a, a));
  EXPECT_EQ(-2, vlistMerge(&ctx, &calls, b, a, a));
  EXPECT_EQ(-2, vlistMerge(&ctx, &calls, c, a, b));
  // A refused merge must leave a's chain and cursor as they were.
  const ::testing::AssertionResult intact = holds(a, {1, 2}, 1);
  if (!intact) {
    // The check walks a, so a ring would fail it. Then no list is freed, because freeing a ring
    // cannot end.
    lists.clear(); // a chain closed into a ring cannot be released
  }
  EXPECT_TRUE(intact);
  EXPECT_TRUE(holds(b, {3}, 0));
  EXPECT_TRUE(holds(c, {4}, 0));
}

TEST_F(VlistTest, MergedElementsAreDestroyedByTheDestination) {
  vlist *first = make({1});
  vlist *second = make({2});
  vlistSetRtnDstroyElt(&ctx, &calls, second, nullptr);
  // After merging, the nodes from first are released under second's routine, which is null, so
  // emptying second destroys nothing.
  EXPECT_EQ(0, vlistMerge(&ctx, &calls, second, first, second));
  EXPECT_EQ(0, vlistMakeEmpty(&ctx, &calls, second));
  EXPECT_TRUE(calls.events.empty());
  EXPECT_TRUE(holds(first, {}, -1));
}

// ---- Allocation failures ------------------------------------------------------------------

TEST_F(VlistTest, NewWithoutStorage) {
  // A sentinel that the failed call must overwrite with null.
  vlist *list = reinterpret_cast<vlist *>(V(8));
  ptmAllocFailAfter(0, 1);
  EXPECT_EQ(121, vlistNew(&ctx, &calls, &list));
  ptmAllocFailClear();
  EXPECT_EQ(nullptr, list);
  // The out-of-memory message is reported at error severity.
  EXPECT_EQ(Strings{kOutOfMemory}, messages());
  uint32_t severity = 0;
  vmsgGetSeverity(&ctx, &severity);
  EXPECT_EQ(VMSG_ERROR, severity);
}

TEST_F(VlistTest, InsertionsWithoutStorageLeaveTheListAlone) {
  const std::pair<const char *, int32_t (*)(vmsgContext *, void *, vlist *, void *)> ops[] = {
      {"InsertBefore", vlistInsertBefore},
      {"InsertAfter", vlistInsertAfter},
      {"Prepend", vlistPrepend},
      {"Append", vlistAppend},
  };
  for (const Values &start : {Values{}, Values{1, 2, 3}}) {
    for (const auto &[name, op] : ops) {
      SCOPED_TRACE(std::string(name) + " on " + std::to_string(start.size()) + " nodes");
      vmsgClear(&ctx);
      // Non-empty lists start with the cursor on the middle node. The checks below require both
      // the chain and the cursor to be unchanged after the failure.
      vlist *list = make(start, start.empty() ? -1 : 1);
      ptmAllocFailAfter(0, 1);
      EXPECT_EQ(121, op(&ctx, &calls, list, V(9)));
      ptmAllocFailClear();
      EXPECT_TRUE(holds(list, start, start.empty() ? -1 : 1));
      EXPECT_EQ(Strings{kOutOfMemory}, messages());
    }
  }
}

TEST_F(VlistTest, FindMatchesWithoutStorage) {
  struct Case {
    const char *name;
    // ptmAllocFailAfter lets skip allocations succeed, then fails the next one.
    long skip; // allocations that succeed first: the record, then one node per match
    int32_t status;
  };
  // Failing the record allocation gives 121. Failing a node allocation gives -2. In every case the
  // result is null and the source is untouched.
  const Case cases[] = {
      {"result record", 0, 121},
      {"first node", 1, -2},
      {"third node", 3, -2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vmsgClear(&ctx);
    vlist *list = make({10, 11, 20, 12, 13}, 2);
    vlist *result = list;
    ptmAllocFailAfter(c.skip, 1);
    EXPECT_EQ(c.status, vlistFindMatches(&ctx, &calls, list, V(1), &result));
    ptmAllocFailClear();
    // No partial result list is handed out.
    EXPECT_EQ(nullptr, result);
    EXPECT_TRUE(holds(list, {10, 11, 20, 12, 13}, 2));
    EXPECT_EQ(Strings{kOutOfMemory}, messages());
  }
  EXPECT_TRUE(calls.events.empty());
}

TEST_F(VlistTest, FindMatchesAllocatesOneRecordAndOneNodePerMatch) {
  vlist *list = make({10, 20, 11, 30, 12});
  vlist *result = nullptr;
  const unsigned long before = ptmAllocCount();
  ASSERT_EQ(0, vlistFindMatches(&ctx, &calls, list, V(1), &result));
  // Three matches (10, 11, 12) plus the record make four allocation requests.
  EXPECT_EQ(4ul, ptmAllocCount() - before);
  lists.push_back(result);
}

// ---- Released nodes kept for reuse -------------------------------------------------------

// Runs `body` on a thread of its own, whose cache of released nodes starts empty and whose
// kept nodes are freed when it ends (a leak checker sees any that are not).
void onFreshThread(const std::function<void()> &body) {
  // A new thread starts with an empty node cache, and its kept nodes go away when the thread ends.
  std::thread thread([&] {
    EXPECT_EQ(0u, kvxrt::vlistCachedNodes());
    body();
  });
  thread.join();
}

TEST_F(VlistTest, ReleasedNodesAreReusedAsCountedRequests) {
  onFreshThread([&] {
    vlist *list = make({1, 2, 3});
    // Captured so the check below can tell that this exact node is reused.
    const vlistNode *head = list->head;
    EXPECT_EQ(0, vlistDeleteTail(&ctx, &calls, list));
    EXPECT_EQ(0, vlistDeleteHead(&ctx, &calls, list));
    // The tail node, released first, and then the head node, released last, are both kept.
    EXPECT_EQ(2u, kvxrt::vlistCachedNodes());

    // The node released last comes back first, and each insertion is one request.
    const unsigned long before = ptmAllocCount();
    EXPECT_EQ(0, vlistAppend(&ctx, &calls, list, V(4)));
    // The head node, released last, is handed out first and becomes the new tail.
    EXPECT_EQ(head, list->tail);
    // A node served from the cache still counts as one allocation request.
    EXPECT_EQ(1ul, ptmAllocCount() - before);
    EXPECT_EQ(1u, kvxrt::vlistCachedNodes());
    EXPECT_EQ(0, vlistPrepend(&ctx, &calls, list, V(5)));
    EXPECT_EQ(0, vlistAppend(&ctx, &calls, list, V(6)));
    EXPECT_EQ(3ul, ptmAllocCount() - before);
    EXPECT_EQ(0u, kvxrt::vlistCachedNodes());
    // Prepend takes the last kept node and Append a fresh one. The list is {5, 2, 4, 6}, with the
    // cursor on 6.
    EXPECT_TRUE(holds(list, {5, 2, 4, 6}, 3));
    EXPECT_EQ((Strings{"elt:3", "elt:1"}), calls.events);

    // Emptying a long list keeps no more than the capacity; the rest is freed.
    const uint32_t capacity = kvxrt::vlistCacheCapacity();
    // Appending twice the capacity guarantees that emptying the list releases more nodes than the
    // cache can hold.
    for (uint32_t i = 0; i < 2 * capacity; ++i) {
      EXPECT_EQ(0, vlistAppend(&ctx, &calls, list, V(100 + i)));
    }
    EXPECT_EQ(0, vlistMakeEmpty(&ctx, &calls, list));
    EXPECT_EQ(capacity, kvxrt::vlistCachedNodes());
    // Freeing a null node leaves the cache unchanged.
    vlistNodeFree(&ctx, &calls, nullptr, nullptr);
    EXPECT_EQ(capacity, kvxrt::vlistCachedNodes());
  });
}

TEST_F(VlistTest, KeptNodeRefusedByTheFailureHookGives121) {
  const std::pair<const char *, int32_t (*)(vmsgContext *, void *, vlist *, void *)> ops[] = {
      {"InsertBefore", vlistInsertBefore},
      {"InsertAfter", vlistInsertAfter},
      {"Prepend", vlistPrepend},
      {"Append", vlistAppend},
  };
  for (const auto &[name, op] : ops) {
    SCOPED_TRACE(name);
    onFreshThread([&, op = op] {
      vmsgClear(&ctx);
      vlist *list = make({1, 2, 3}, 1);
      // Releasing the middle node without destroying it puts one node in the cache.
      EXPECT_EQ(0, vlistDeleteNoDestruct(&ctx, &calls, list));
      EXPECT_EQ(1u, kvxrt::vlistCachedNodes());

      // The failure hook refuses even a request that the cache could serve.
      ptmAllocFailAfter(0, 1);
      EXPECT_EQ(121, op(&ctx, &calls, list, V(9)));
      ptmAllocFailClear();
      EXPECT_TRUE(holds(list, {1, 3}, 1));
      EXPECT_EQ(Strings{kOutOfMemory}, messages());
      // The refused request leaves the kept node in the cache.
      EXPECT_EQ(1u, kvxrt::vlistCachedNodes());

      // The request after the refused one has the kept node.
      EXPECT_EQ(0, op(&ctx, &calls, list, V(9)));
      EXPECT_EQ(0u, kvxrt::vlistCachedNodes());
      // The node taken from the cache restores the count to three.
      EXPECT_EQ(3u, list->numElt);
    });
  }
  EXPECT_TRUE(calls.events.empty());
}

TEST_F(VlistTest, ThreadsKeepTheirOwnNodes) {
  // Nodes released on one thread are reused by that thread only, and a list filled on one
  // thread may be emptied on another.
  vlist *list = make({});
  onFreshThread([&] {
    for (intptr_t v = 1; v <= 4; ++v) {
      EXPECT_EQ(0, vlistAppend(&ctx, &calls, list, V(v)));
    }
    // This thread keeps the released head node, element 1.
    EXPECT_EQ(0, vlistDeleteHead(&ctx, &calls, list));
    EXPECT_EQ(1u, kvxrt::vlistCachedNodes());
  });
  onFreshThread([&] {
    EXPECT_EQ(0, vlistMakeEmpty(&ctx, &calls, list));
    // The other thread empties the remaining three nodes into its own cache, which starts at zero.
    EXPECT_EQ(3u, kvxrt::vlistCachedNodes());
  });
  EXPECT_EQ((Strings{"elt:1", "elt:2", "elt:3", "elt:4"}), calls.events);
  EXPECT_TRUE(holds(list, {}, -1));
}

// ---- Randomized sequence against a reference model ----------------------------------------

// The list as a vector and a cursor index, with the elements the list must have destroyed.
struct Model {
  // v holds the elements in order. cur is the cursor's index, -1 when empty. destroyed lists the
  // events the destroy routine should have recorded.
  Values v;
  int cur = -1;
  Strings destroyed;

  void insertAt(size_t i, intptr_t x) {
    // Inserting also moves the cursor onto the new element, as the list does.
    v.insert(v.begin() + static_cast<long>(i), x);
    cur = static_cast<int>(i);
  }
  int32_t removeAt(size_t i, bool destroy) {
    // Removal from an empty model gives -2, matching the list's status.
    if (v.empty()) {
      return -2;
    }
    if (destroy) {
      destroyed.push_back("elt:" + std::to_string(v[i]));
    }
    v.erase(v.begin() + static_cast<long>(i));
    return 0;
  }
  // Gives -1 on an empty model, which matches the cursor of an empty list.
  int last() const { return static_cast<int>(v.size()) - 1; }
};

class VlistRandomTest : public VlistTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(VlistRandomTest, AgreesWithReferenceModel) {
  const uint32_t seed = GetParam();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Uniform enough for choosing among a few operations.
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };

  vlist *list = make({});
  vlist *other = make({});
  // The other list has no destroy routine, so elements merged out of it are released only by the
  // main list's routine.
  vlistSetRtnDstroyElt(&ctx, &calls, other, nullptr);
  Model m;
  intptr_t next = 1;
  const int kSteps = 4000;

  for (int step = 0; step < kSteps; ++step) {
    int32_t got = 0;
    int32_t want = 0;
    std::string op;
    const uint32_t roll = pick(100);
    // Insertions outweigh removals until the list is a few dozen nodes long.
    const bool grow = m.v.size() < 40;
    if (roll < (grow ? 12u : 8u)) {
      op = "InsertBefore";
      got = vlistInsertBefore(&ctx, &calls, list, V(next));
      // On an empty list, the new element goes to index 0.
      m.insertAt(m.cur < 0 ? 0 : static_cast<size_t>(m.cur), next++);
    } else if (roll < (grow ? 24u : 16u)) {
      op = "InsertAfter";
      got = vlistInsertAfter(&ctx, &calls, list, V(next));
      // cur + 1 is 0 on an empty list, so InsertAfter also fills an empty list.
      m.insertAt(static_cast<size_t>(m.cur + 1), next++);
    } else if (roll < (grow ? 30u : 20u)) {
      op = "Prepend";
      got = vlistPrepend(&ctx, &calls, list, V(next));
      m.insertAt(0, next++);
    } else if (roll < (grow ? 36u : 24u)) {
      op = "Append";
      got = vlistAppend(&ctx, &calls, list, V(next));
      m.insertAt(m.v.size(), next++);
    } else if (roll < 44) {
      op = "MoveToNext";
      got = vlistMoveToNext(&ctx, &calls, list);
      // Stepping from the tail or on an empty list gives -1. Otherwise the model cursor advances
      // and the call must give 0.
      want = (m.cur < 0 || m.cur == m.last()) ? -1 : (++m.cur, 0);
    } else if (roll < 52) {
      op = "MoveToPrev";
      got = vlistMoveToPrev(&ctx, &calls, list);
      want = m.cur <= 0 ? -1 : (--m.cur, 0);
    } else if (roll < 55) {
      op = "MoveToHead";
      got = vlistMoveToHead(&ctx, &calls, list);
      // Moving to head succeeds on an empty list too, so want stays 0.
      m.cur = m.v.empty() ? -1 : 0;
    } else if (roll < 58) {
      op = "MoveToTail";
      got = vlistMoveToTail(&ctx, &calls, list);
      m.cur = m.last();
    } else if (roll < 70) {
      const bool destroy = pick(4) != 0;
      op = destroy ? "Delete" : "DeleteNoDestruct";
      got = destroy ? vlistDelete(&ctx, &calls, list) : vlistDeleteNoDestruct(&ctx, &calls, list);
      const int at = m.cur;
      // An empty list gives -2 without touching the model.
      want = m.removeAt(static_cast<size_t>(at < 0 ? 0 : at), destroy);
      if (want == 0) {
        // The cursor keeps its index, clamped to the new last index. For example, deleting index 3
        // of 4 leaves the cursor on index 2.
        m.cur = m.v.empty() ? -1 : at == 0 ? 0 : std::min(at, m.last());
      }
    } else if (roll < 74) {
      op = "DeleteHead";
      got = vlistDeleteHead(&ctx, &calls, list);
      want = m.removeAt(0, true);
      // DeleteHead puts the cursor on the new head.
      m.cur = m.v.empty() ? -1 : 0;
    } else if (roll < 78) {
      op = "DeleteTail";
      got = vlistDeleteTail(&ctx, &calls, list);
      want = m.removeAt(m.v.empty() ? 0 : m.v.size() - 1, true);
      // DeleteTail puts the cursor on the new tail.
      m.cur = m.last();
    } else if (roll < 84) {
      // Flags 0, 1 and 2. Only flag 1 destroys the old element.
      const int32_t flag = static_cast<int32_t>(pick(3));
      op = "ReplaceElt flag " + std::to_string(flag);
      got = vlistReplaceElt(&ctx, &calls, list, V(next), flag);
      if (m.v.empty()) {
        want = -2;
      } else {
        if (flag == 1) {
          m.destroyed.push_back("elt:" + std::to_string(m.v[static_cast<size_t>(m.cur)]));
        }
        m.v[static_cast<size_t>(m.cur)] = next;
      }
      // next advances even when the list is empty, so values stay unique either way.
      ++next;
    } else if (roll < 90) {
      // Fill the other list with a few elements and merge it in front of or behind this one.
      const uint32_t count = pick(4);
      Values added;
      for (uint32_t i = 0; i < count; ++i) {
        ASSERT_EQ(0, vlistAppend(&ctx, &calls, other, V(next)));
        added.push_back(next++);
      }
      // Both merge directions write into list, and the other list ends empty for the next use.
      if (pick(2) == 0) {
        op = "Merge behind";
        got = vlistMerge(&ctx, &calls, list, list, other);
        m.v.insert(m.v.end(), added.begin(), added.end());
      } else {
        op = "Merge in front";
        got = vlistMerge(&ctx, &calls, list, other, list);
        m.v.insert(m.v.begin(), added.begin(), added.end());
      }
      // A merge leaves the cursor on the head.
      m.cur = m.v.empty() ? -1 : 0;
      ASSERT_TRUE(holds(other, {}, -1)) << op << " at step " << step;
    } else if (roll < 94) {
      const intptr_t key = pick(10);
      // With no cursor the search must start from the head. Otherwise one start in three is -100.
      const int32_t start = m.cur < 0 || pick(3) == 0 ? -100 : 0;
      op = "LocNextMatch " + std::to_string(start);
      got = vlistLocNextMatch(&ctx, &calls, list, V(key), start);
      if (m.v.empty()) {
        want = -1;
      } else {
        // Start -100 scans from the head, start 0 from the node after the cursor.
        int i = start == -100 ? 0 : m.cur + 1;
        if (i > m.last()) {
          // Starting past the tail gives -1, with the cursor unchanged.
          want = -1;
        } else {
          // Stops at the first match or at the tail, where the list's cursor also ends when
          // nothing matches.
          while (i < m.last() && m.v[static_cast<size_t>(i)] / 10 != key) {
            ++i;
          }
          m.cur = i;
          want = m.v[static_cast<size_t>(i)] / 10 == key ? 0 : -1;
        }
      }
    } else if (roll < 98) {
      const intptr_t key = pick(10);
      op = "FindMatches";
      vlist *result = nullptr;
      got = vlistFindMatches(&ctx, &calls, list, V(key), &result);
      Values matches;
      for (intptr_t x : m.v) {
        if (x / 10 == key) {
          matches.push_back(x);
        }
      }
      // An empty list and a search with no match both give -2.
      want = m.v.empty() || matches.empty() ? -2 : 0;
      if (!m.v.empty()) {
        // Every search of a non-empty list leaves the cursor on the tail.
        m.cur = m.last();
      }
      if (result != nullptr) {
        lists.push_back(result);
        EXPECT_TRUE(holds(result, matches, 0)) << op << " at step " << step;
        // The result is freed right away. It has no destroy routine, so no event is added.
        vlistFree(&ctx, &calls, &lists.back());
      }
    } else {
      op = "MakeEmpty";
      got = vlistMakeEmpty(&ctx, &calls, list);
      for (intptr_t x : m.v) {
        m.destroyed.push_back("elt:" + std::to_string(x));
      }
      m.v.clear();
      m.cur = -1;
    }
    // Status, structure and destroy events are checked after every step, so a divergence stops at
    // its first step.
    ASSERT_EQ(want, got) << op << " at step " << step;
    ASSERT_TRUE(holds(list, m.v, m.cur)) << op << " at step " << step;
    ASSERT_EQ(m.destroyed, calls.events) << op << " at step " << step;
  }

  // Freeing the list destroys the remaining elements head to tail.
  for (intptr_t x : m.v) {
    m.destroyed.push_back("elt:" + std::to_string(x));
  }
  // lists.front() is the main list, created first by make.
  ASSERT_EQ(0, vlistFree(&ctx, &calls, &lists.front()));
  EXPECT_EQ(m.destroyed, calls.events);
  EXPECT_TRUE(messages().empty());
}

// Three fixed seeds make every run repeat the same operation sequences.
INSTANTIATE_TEST_SUITE_P(Seeds, VlistRandomTest, ::testing::Values(1u, 20261212u, 0x5eedu));

} // namespace
