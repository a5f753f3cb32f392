// SPDX-License-Identifier: MIT
// What threads of one process share: the process locks, the named locks, the allocation
// bookkeeping, the trace configuration and the trace writer delivering to a handler and to a
// file, and the error history. Meant to run under ThreadSanitizer as well as plainly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kvxrt/base/lock.h"
#include "kvxrt/testing.h"
#include "kvxrt/trace.h"
#include "kvxrt/vmsg.h"
#include "support/files.h"

namespace {

constexpr int kThreads = 4;

// Runs body(t) on kThreads threads at once and waits for them.
template <typename Body> void onThreads(Body body) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) {
        std::this_thread::yield();
      }
      body(t);
    });
  }
  go = true;
  for (std::thread &thread : threads) {
    thread.join();
  }
}

using testsupport::readFile;

// ---- Locks -------------------------------------------------------------------------------

// A plain counter guarded only by the lock under test: a lost update or a data race on it
// shows a lock that does not exclude.
TEST(Threads, ProcessLocksExcludeEachOther) {
  constexpr int kRounds = 2000;
  const struct {
    const char *label;
    bool global;
    int slot;
  } cases[] = {{"slot 4", false, 4},
               {"generic lock", true, PTM_LOCK_GENERIC},
               {"administration lock", true, PTM_LOCK_ADMIN}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    long counter = 0;
    std::atomic<int> refused{0};
    onThreads([&](int) {
      for (int i = 0; i < kRounds;) {
        const int status = c.global ? ptmLockGlobal(c.slot) : ptmLockProcess(c.slot, nullptr, 1000);
        if (status != 0) {
          // Bounded waiting may give up under contention; the round is tried again.
          EXPECT_TRUE(status == EBUSY || status == PTM_STATUS_LOCK_TIMEOUT) << status;
          ++refused;
          continue;
        }
        ++counter;
        if (c.slot == PTM_LOCK_ADMIN && c.global) {
          EXPECT_NE(0u, ptmAdminLockHolder());
        }
        c.global ? ptmUnlockGlobal(c.slot) : ptmUnlockProcess(c.slot);
        ++i;
      }
    });
    EXPECT_EQ(kThreads * kRounds, counter);
    EXPECT_EQ(0u, ptmAdminLockHolder());
  }
}

// The semaphore of a named lock excludes the threads of one process too. Its exclusion is a
// system call ThreadSanitizer does not see, so the check uses an atomic occupancy count.
TEST(Threads, NamedLockExcludesThreadsOfOneProcess) {
  constexpr int kRounds = 200;
  const std::string name = "kvxrt-threads-test-" + std::to_string(getpid());
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> held{0};
  onThreads([&](int) {
    for (int i = 0; i < kRounds; ++i) {
      int32_t id = -1;
      const int status = ptmAcquireNamedLock(&id, name.c_str(), 2000);
      if (status != 0) {
        EXPECT_EQ(2, status) << "only a busy lock may be refused";
        continue;
      }
      if (inside.fetch_add(1) != 0) {
        ++overlaps;
      }
      ++held;
      inside.fetch_sub(1);
      ptmReleaseNamedLock(id);
    }
  });
  EXPECT_EQ(0, overlaps.load());
  EXPECT_GT(held.load(), 0);
  // The last release left the lock idle and removed its set: it can be had at once.
  int32_t id = -1;
  ASSERT_EQ(0, ptmAcquireNamedLock(&id, name.c_str(), 0));
  ptmReleaseNamedLock(id);
}

// ---- Allocation --------------------------------------------------------------------------

// Allocations from several threads while one thread arms and clears failures and takes the
// generic lock, which clears the out-of-memory flag.
TEST(Threads, AllocationBookkeeping) {
  constexpr int kRounds = 3000;
  std::atomic<bool> stop{false};
  std::atomic<long> failed{0};
  const unsigned long before = ptmAllocCount();
  std::thread arming([&] {
    while (!stop.load()) {
      ptmAllocFailAfter(3, 2);
      std::this_thread::yield();
      ptmAllocFailClear();
      // The flag is process-wide: another thread's failure may raise it again at any time.
      if (ptmLockGlobal(PTM_LOCK_GENERIC) == 0) {
        (void)ptmOomFlag();
        ptmUnlockGlobal(PTM_LOCK_GENERIC);
      }
    }
  });
  onThreads([&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      void *p = t % 2 == 0 ? ptmMalloc(24) : ptmCalloc(3, 8);
      if (p == nullptr) {
        ++failed;
      }
      std::free(p);
    }
  });
  stop = true;
  arming.join();
  ptmAllocFailClear();
  // Requests made by several threads at once may be counted short, never over.
  const unsigned long counted = ptmAllocCount() - before;
  EXPECT_LE(counted, static_cast<unsigned long>(kThreads * kRounds));
  EXPECT_GT(counted, 0u);
  // Clear the flag the failures may have left.
  ASSERT_EQ(0, ptmLockGlobal(PTM_LOCK_GENERIC));
  ptmUnlockGlobal(PTM_LOCK_GENERIC);
  EXPECT_EQ(0u, ptmOomFlag());
}

// ---- Tracing -----------------------------------------------------------------------------

class ThreadsTrace : public ::testing::Test {
protected:
  void SetUp() override {
    ptmResetTrace();
    ptmSetTraceLevel(0);
  }
  void TearDown() override {
    ptmSetTraceLevel(0);
    ptmResetTrace();
  }
  // The message of record r of thread t; long ones are delivered in several pieces.
  static std::string message(int t, int r, bool longText) {
    const std::string fill(longText ? 1200 : 200, static_cast<char>('a' + (t * 7 + r) % 26));
    return "<T" + std::to_string(t) + "R" + std::to_string(r) + "|" + fill + "|end>";
  }
  testsupport::TempDir dir_{"kvxrt_threads"};
};

thread_local std::string handled;

int32_t collect(int32_t /*level*/, const char *text, int32_t length) {
  handled.append(text, static_cast<size_t>(length));
  return 0;
}

// The handler runs on the thread that writes the record, so each thread's pieces are its own
// records, whole and in order, while another thread changes the level mask.
TEST_F(ThreadsTrace, RecordsToAHandler) {
  constexpr int kRecords = 150;
  ASSERT_EQ(0, ptmSetUserTraceHandler(collect));
  ASSERT_EQ(0, ptmSetTraceLevel(PTM_TRACE_ALL));
  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    while (!stop.load()) {
      ptmSetTraceLevel(PTM_TRACE_INFO);
      ptmSetTraceLevel(PTM_TRACE_ALL);
    }
  });
  std::vector<std::string> texts(kThreads);
  onThreads([&](int t) {
    handled.clear();
    for (int r = 0; r < kRecords; ++r) {
      ptmTrace(PTM_TRACE_INFO, "KTXthreads", r, "%s", message(t, r, r % 3 == 0).c_str());
    }
    texts[static_cast<size_t>(t)] = handled;
  });
  stop = true;
  toggler.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    const std::string &text = texts[static_cast<size_t>(t)];
    size_t at = 0;
    for (int r = 0; r < kRecords; ++r) {
      const std::string expected = message(t, r, r % 3 == 0);
      at = text.find(expected, at);
      ASSERT_NE(std::string::npos, at) << "record " << r << " missing or broken";
      at += expected.size();
    }
    EXPECT_EQ(static_cast<size_t>(kRecords),
              static_cast<size_t>(std::count(text.begin(), text.end(), '<')));
  }
}

// Records of one piece appended to a trace file from several threads arrive whole, each once.
TEST_F(ThreadsTrace, RecordsToAFile) {
  constexpr int kRecords = 100;
  const std::string path = dir_.file("threads.log");
  ASSERT_EQ(0, ptmSetUserTraceFile(KTX_NULL, path.c_str()));
  ASSERT_EQ(0, ptmSetTraceLevel(PTM_TRACE_INFO));
  onThreads([&](int t) {
    for (int r = 0; r < kRecords; ++r) {
      ptmTrace(PTM_TRACE_INFO, "KTXthreads", r, "%s", message(t, r, false).c_str());
    }
  });
  const std::string text = readFile(path);
  std::map<std::string, int> seen;
  for (size_t at = text.find("<T"); at != std::string::npos; at = text.find("<T", at + 1)) {
    const size_t end = text.find("|end>", at);
    ASSERT_NE(std::string::npos, end);
    const std::string record = text.substr(at, end + 5 - at);
    const size_t bar = record.find('|');
    const std::string id = record.substr(2, bar - 2);
    const int t = std::stoi(id.substr(0, id.find('R')));
    const int r = std::stoi(id.substr(id.find('R') + 1));
    EXPECT_EQ(message(t, r, false), record) << "a record was broken by another";
    ++seen[id];
  }
  EXPECT_EQ(static_cast<size_t>(kThreads * kRecords), seen.size());
  for (const auto &[id, count] : seen) {
    EXPECT_EQ(1, count) << id;
  }
}

// ---- Error history and messages ----------------------------------------------------------

std::atomic<int> printed{0};

void countEntry(const ptmErrHistoryEntry *entry) {
  EXPECT_NE(-1, entry->code);
  ++printed;
}

// Errors recorded from several threads while others print the history: the ring keeps the
// newest 100 entries and every printed entry is a whole one.
TEST(Threads, ErrorHistory) {
  constexpr int kRecords = 300;
  ptmReleaseErrorHistory();
  onThreads([&](int t) {
    for (int r = 0; r < kRecords; ++r) {
      if (t == 0 && r % 10 == 0) {
        PTM_printError(countEntry);
      } else {
        EXPECT_EQ(0, ptmRecordError(t * 1000 + r, r, "threads_test.cpp"));
      }
    }
  });
  printed = 0;
  EXPECT_EQ(0, PTM_printError(countEntry));
  EXPECT_EQ(PTM_ERR_HISTORY_SIZE, printed.load());
  ptmReleaseErrorHistory();
}

// Each thread appends to and reads its own message context.
TEST(Threads, MessageContextsOfTheirOwn) {
  constexpr int kMessages = 40;
  onThreads([&](int t) {
    vmsgContext context{};
    for (int m = 0; m < kMessages; ++m) {
      vmsgAdd(&context, vmsgUtilTable, 105, VMSG_ERROR, ("/thread" + std::to_string(t)).c_str(),
              std::to_string(m).c_str());
      char text[VMSG_BUF_SIZE];
      vmsgFormat(vmsgUtilTable, 105, VMSG_ERROR, text, sizeof text, "x", "y");
      EXPECT_STREQ("Error   (QEL0105): Unable to open `x': y. ", text);
    }
    int count = 0;
    EXPECT_EQ(0, vmsgGetCount(&context, &count));
    EXPECT_EQ(VMSG_MAX_MESSAGES, count);
    char first[VMSG_BUF_SIZE];
    EXPECT_EQ(0, vmsgGetText(&context, 0, first, sizeof first));
    EXPECT_EQ("Error   (QEL0105): Unable to open `/thread" + std::to_string(t) + "': 0.",
              std::string(first));
    vmsgClear(&context);
  });
}

} // namespace
