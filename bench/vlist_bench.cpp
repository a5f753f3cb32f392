// SPDX-License-Identifier: MIT
// One append + delete-head on the list container, beside std::list<void*> and a hand-written
// doubly-linked list that allocates each node with malloc. The list holds `depth` elements
// before the timed loop, so every iteration appends behind them and removes the oldest.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <list>

#include "kvxrt/vlist.h"

namespace {

void *element(uintptr_t i) {
  return reinterpret_cast<void *>(i * 16 + 16);
}

void kvxrtList(benchmark::State &state) {
  vlist *list = nullptr;
  if (vlistNew(nullptr, nullptr, &list) != 0) {
    state.SkipWithError("vlistNew failed");
    return;
  }
  for (int64_t i = 0; i < state.range(0); ++i) {
    vlistAppend(nullptr, nullptr, list, element(static_cast<uintptr_t>(i)));
  }
  uintptr_t i = 0;
  for (auto _ : state) {
    if (vlistAppend(nullptr, nullptr, list, element(i++)) != 0) {
      state.SkipWithError("vlistAppend failed");
      break;
    }
    vlistDeleteHead(nullptr, nullptr, list);
  }
  vlistFree(nullptr, nullptr, &list);
}

void stdList(benchmark::State &state) {
  std::list<void *> list;
  for (int64_t i = 0; i < state.range(0); ++i) {
    list.push_back(element(static_cast<uintptr_t>(i)));
  }
  uintptr_t i = 0;
  for (auto _ : state) {
    list.push_back(element(i++));
    list.pop_front();
    benchmark::ClobberMemory();
  }
}

// The list a C programmer writes by hand: one malloc per node, a failure reported as a
// status, head and tail pointers and a count. Out of line, as the container's calls are.
struct Node {
  void *elt;
  Node *prev;
  Node *next;
};
struct PlainList {
  Node *head = nullptr;
  Node *tail = nullptr;
  uint32_t count = 0;
};

__attribute__((noinline)) int plainAppend(PlainList *list, void *elt) {
  Node *node = static_cast<Node *>(std::malloc(sizeof(Node)));
  if (node == nullptr)
    return 121;
  node->elt = elt;
  node->next = nullptr;
  node->prev = list->tail;
  if (list->tail != nullptr) {
    list->tail->next = node;
  } else {
    list->head = node;
  }
  list->tail = node;
  ++list->count;
  return 0;
}

__attribute__((noinline)) int plainDeleteHead(PlainList *list) {
  Node *node = list->head;
  if (node == nullptr)
    return -2;
  list->head = node->next;
  if (list->head != nullptr) {
    list->head->prev = nullptr;
  } else {
    list->tail = nullptr;
  }
  --list->count;
  std::free(node);
  return 0;
}

// The same list with one atomic increment per allocation, as an allocation counter shared by
// every thread keeps: shows what such a counter adds to each node.
std::atomic<unsigned long> gAllocations{0};

__attribute__((noinline)) int countedAppend(PlainList *list, void *elt) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return plainAppend(list, elt);
}

void countedList(benchmark::State &state) {
  PlainList list;
  for (int64_t i = 0; i < state.range(0); ++i) {
    countedAppend(&list, element(static_cast<uintptr_t>(i)));
  }
  uintptr_t i = 0;
  for (auto _ : state) {
    if (countedAppend(&list, element(i++)) != 0) {
      state.SkipWithError("malloc failed");
      break;
    }
    plainDeleteHead(&list);
    benchmark::ClobberMemory();
  }
  while (plainDeleteHead(&list) == 0) {
  }
}

void plainList(benchmark::State &state) {
  PlainList list;
  for (int64_t i = 0; i < state.range(0); ++i) {
    plainAppend(&list, element(static_cast<uintptr_t>(i)));
  }
  uintptr_t i = 0;
  for (auto _ : state) {
    if (plainAppend(&list, element(i++)) != 0) {
      state.SkipWithError("malloc failed");
      break;
    }
    plainDeleteHead(&list);
    benchmark::ClobberMemory();
  }
  while (plainDeleteHead(&list) == 0) {
  }
}

} // namespace

BENCHMARK(kvxrtList)->Name("list/kvxrt")->Arg(0)->Arg(1000);
BENCHMARK(plainList)->Name("list/malloc_per_node")->Arg(0)->Arg(1000);
BENCHMARK(countedList)->Name("list/malloc_per_node_atomic_count")->Arg(0)->Arg(1000);
BENCHMARK(stdList)->Name("list/std_list")->Arg(0)->Arg(1000);
