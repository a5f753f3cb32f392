// SPDX-License-Identifier: MIT
// kvxtool lock: holding, status, a file's lock, listing and cleaning.
#include "kvxtool_test_support.h"

namespace kvxtooltest {
namespace {

// ---- lock ----------------------------------------------------------------------------------

// Reads whole lines until one holds `text`: false when the input ended without it.
bool lineWith(testsupport::LineReader &reader, const std::string &text) {
  std::string line;
  while (reader.next(&line)) {
    if (line.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(KvxtoolTest, LockHoldIsSeenByStatusAndOtherProcesses) {
  std::string name = "kvxtool-test-" + std::to_string(getpid());
  Result before = run({"lock", "status", name});
  EXPECT_EQ(before.status, 0);
  EXPECT_NE(before.out.find("name: " + name + "\n"), std::string::npos);
  EXPECT_NE(before.out.find("state: free"), std::string::npos) << before.out;

  std::unique_ptr<testsupport::LineReader> holdOut;
  pid_t holder = startPiped({"lock", "hold", name, "60"}, 1, path("hold.err"), &holdOut);
  ASSERT_GT(holder, 0);
  testsupport::ChildReaper reaper(holder);
  // The holder announces the lock once it holds it.
  ASSERT_TRUE(lineWith(*holdOut, "held for 60 seconds")) << readFile(path("hold.err"));

  Result held = run({"lock", "status", name});
  EXPECT_NE(held.out.find("state: held; last operated by process " + std::to_string(holder) + "\n"),
            std::string::npos)
      << held.out;
  Result second = run({"lock", "hold", name, "0"});
  EXPECT_EQ(second.status, 4);
  EXPECT_EQ(second.err,
            "kvxtool lock: " + name + " is held by process " + std::to_string(holder) + "\n");
  int32_t lockId = -1;
  EXPECT_EQ(ptmAcquireNamedLock(&lockId, name.c_str(), 0), 2);

  // A termination signal ends the hold early and the lock is given back.
  kill(holder, SIGTERM);
  const std::string afterHold = holdOut->rest();
  EXPECT_EQ(testsupport::waitExitStatus(holder), 0);
  reaper.release();
  EXPECT_NE(afterHold.find("released\n"), std::string::npos) << afterHold;
  EXPECT_NE(run({"lock", "status", name}).out.find("state: free (no semaphore set)"),
            std::string::npos);
}

TEST_F(KvxtoolTest, LockOfAFile) {
  std::string file = path("trace.log");
  char expected[300];
  ASSERT_EQ(ptmFileLockName(file.c_str(), expected, sizeof expected), 0);
  uint32_t key = 0;
  ASSERT_EQ(ptmNameToKey(expected, &key), 0);
  char keyText[16];
  std::snprintf(keyText, sizeof keyText, "0x%06X", key);

  Result result = run({"lock", "status", "--file", file});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("\nname: " + std::string(expected) + "\nkey:  " + keyText),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.rfind("file: /", 0), 0u) << result.out;

  Result missing = run({"lock", "status", "--file", path("no/such/dir/x.log")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no canonical path"), std::string::npos) << missing.err;

  // A data file's lock is its identity's: the same through a symbolic link.
  const std::string data = path("real.dat");
  writeFile(data, "");
  ASSERT_EQ(symlink(data.c_str(), path("alias.dat").c_str()), 0);
  struct stat st {};
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  char dataName[300];
  ASSERT_EQ(ptmFileIdentityLockName(st.st_dev, st.st_ino, dataName, sizeof dataName), 0);
  for (const char *name : {"real.dat", "alias.dat"}) {
    Result byData = run({"lock", "status", "--data-file", path(name)});
    EXPECT_EQ(byData.status, 0);
    EXPECT_NE(byData.out.find("\nname: " + std::string(dataName) + "\n"), std::string::npos)
        << byData.out;
  }
  EXPECT_EQ(run({"lock", "status", "--data-file", path("none.dat")}).status, 1);
}

// lock list and lock clean against three sets: one held by a live kvxtool, one whose holder was
// killed (the undo freed it, the set stays behind), one left held without undo by a process
// that then exited. clean removes the free one; it keeps the held one, whose last operator is
// gone, and says so, since that is all it knows: nobody, adding 1 and taking it off again on
// the live holder's set before going away, makes that set look the same. --held removes both.
TEST_F(KvxtoolTest, LockListAndCleanWithLiveAndGoneHolders) {
  // Any `lock clean` on the machine (another copy of this test, another build's tests) removes
  // every removable set, these two included: the test works in an IPC namespace of its own
  // where it can have one.
  if (!testsupport::ownIpcNamespace()) {
    std::cout << "[          ] no IPC namespace of its own: a lock clean running elsewhere at "
                 "the same time may remove this test's sets\n";
  }
  const std::string tag = std::to_string(getpid());
  const std::string live = "kvxtool-live-" + tag;
  const std::string killed = "kvxtool-killed-" + tag;
  const std::string squat = "kvxtool-squat-" + tag;
  auto keyText = [](const std::string &name) {
    uint32_t key = 0;
    EXPECT_EQ(ptmNameToKey(name.c_str(), &key), 0);
    char text[16];
    std::snprintf(text, sizeof text, "0x%06X", key);
    return std::string(text);
  };
  auto keyOf = [](const std::string &name) {
    uint32_t key = 0;
    EXPECT_EQ(ptmNameToKey(name.c_str(), &key), 0);
    return static_cast<key_t>(key);
  };
  auto rowOf = [&](const std::string &out, const std::string &name) {
    size_t at = out.find(keyText(name) + " ");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  };

  std::unique_ptr<testsupport::LineReader> holdOut;
  pid_t holder = startPiped({"lock", "hold", live, "60"}, 1, path("hold.err"), &holdOut);
  ASSERT_GT(holder, 0);
  testsupport::ChildReaper reaper(holder, SIGTERM);
  ASSERT_TRUE(lineWith(*holdOut, "held for 60 seconds")) << readFile(path("hold.err"));

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t victim = fork();
  if (victim == 0) {
    int32_t id = -1;
    char ok = ptmAcquireNamedLock(&id, killed.c_str(), 0) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    pause();
    _exit(0);
  }
  char ok = 'n';
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  close(ready[0]);
  close(ready[1]);
  kill(victim, SIGKILL);
  waitpid(victim, nullptr, 0);
  const int squatSet = testsupport::exitStatusOfChild([&] {
    int id = semget(keyOf(squat), 1, IPC_CREAT | 0666);
    sembuf op = {};
    op.sem_op = 1; // held, without undo
    return id >= 0 && semop(id, &op, 1) == 0 ? 0 : 1;
  });
  ASSERT_EQ(squatSet, 0);

  Result list = run({"lock", "list", live, killed, squat});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out.rfind("KEY", 0), 0u) << list.out;
  std::string liveRow = rowOf(list.out, live);
  EXPECT_NE(liveRow.find(" held "), std::string::npos) << liveRow;
  EXPECT_NE(liveRow.find(" " + std::to_string(holder) + " "), std::string::npos) << liveRow;
  EXPECT_NE(liveRow.find(" yes "), std::string::npos) << liveRow;
  EXPECT_NE(liveRow.find(live), std::string::npos) << liveRow;
  EXPECT_NE(rowOf(list.out, killed).find(" free "), std::string::npos) << list.out;
  std::string squatRow = rowOf(list.out, squat);
  EXPECT_NE(squatRow.find(" held "), std::string::npos) << squatRow;
  EXPECT_NE(squatRow.find(" no "), std::string::npos) << squatRow;
  // lock status tells a holder that is gone as lock list does.
  Result squatStatus = run({"lock", "status", squat});
  EXPECT_EQ(squatStatus.status, 0);
  EXPECT_NE(squatStatus.out.find("state: held; last operated by process "), std::string::npos)
      << squatStatus.out;
  EXPECT_NE(squatStatus.out.find(", which is gone"), std::string::npos) << squatStatus.out;
  Result liveStatus = run({"lock", "status", live});
  EXPECT_NE(
      liveStatus.out.find("state: held; last operated by process " + std::to_string(holder) + "\n"),
      std::string::npos)
      << liveStatus.out;

  Result json = run({"lock", "list", "--json", live});
  EXPECT_EQ(json.status, 0);
  EXPECT_NE(json.out.find("\"name\": \"" + live + "\", \"held\": true, \"holder\": " +
                          std::to_string(holder) + ", \"holder_alive\": true, \"waiters\": 0"),
            std::string::npos)
      << json.out;

  // A process waiting for the live lock is counted, whether it queues in the kernel or polls
  // (counted in the set's second semaphore); it leaves the count when it dies.
  pid_t waiter = fork();
  if (waiter == 0) {
    int32_t id = -1;
    _exit(ptmAcquireNamedLock(&id, live.c_str(), 60000));
  }
  Result waited;
  for (int i = 0; i < 1000; ++i) {
    waited = run({"lock", "list", "--json", live});
    if (waited.out.find("\"waiters\": 1") != std::string::npos) {
      break;
    }
    usleep(10000);
  }
  EXPECT_NE(waited.out.find("\"waiters\": 1"), std::string::npos) << waited.out;
  kill(waiter, SIGKILL);
  waitpid(waiter, nullptr, 0);
  EXPECT_NE(run({"lock", "list", "--json", live}).out.find("\"waiters\": 0"), std::string::npos);

  const std::string keptSquat = "kept " + keyText(squat) + " (" + squat +
                                "): held, last operated by a process that is gone; a live "
                                "holder is not ruled out (--held removes it)";
  Result dry = run({"lock", "clean", "--dry-run", live, killed, squat});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("would remove " + keyText(killed) + " (" + killed +
                         "): free, last operated by a process that is gone"),
            std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find(keptSquat), std::string::npos) << dry.out;
  EXPECT_EQ(dry.out.find(keyText(live)), std::string::npos) << dry.out;
  EXPECT_GE(semget(keyOf(killed), 1, 0), 0);
  EXPECT_GE(semget(keyOf(squat), 1, 0), 0);

  Result clean = run({"lock", "clean", live, killed, squat});
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_NE(clean.out.find("removed " + keyText(killed)), std::string::npos) << clean.out;
  EXPECT_NE(clean.out.find(keptSquat), std::string::npos) << clean.out;
  EXPECT_EQ(clean.out.find(keyText(live)), std::string::npos) << clean.out;
  EXPECT_LT(semget(keyOf(killed), 1, 0), 0);
  EXPECT_GE(semget(keyOf(squat), 1, 0), 0);
  const int liveSet = semget(keyOf(live), 1, 0);
  ASSERT_GE(liveSet, 0);
  EXPECT_EQ(semctl(liveSet, 0, GETVAL), 1);

  // nobody adds 1 to the live holder's set and takes it off again, without the undo, and
  // exits: the set's last operator is gone while its holder runs. Said as it is, kept.
  const int faked = testsupport::exitStatusOfChild([&] {
    if (geteuid() == 0 && !testsupport::becomeUser(testsupport::nobodyUid())) {
      return 2;
    }
    sembuf ops[2] = {};
    ops[0].sem_op = 1;
    ops[1].sem_op = -1;
    return semop(liveSet, &ops[0], 1) == 0 && semop(liveSet, &ops[1], 1) == 0 ? 0 : 1;
  });
  ASSERT_EQ(faked, 0);
  Result fakedStatus = run({"lock", "status", live});
  EXPECT_NE(fakedStatus.out.find(", which is gone"), std::string::npos) << fakedStatus.out;
  Result fakedClean = run({"lock", "clean", live});
  EXPECT_EQ(fakedClean.status, 0) << fakedClean.err;
  EXPECT_NE(fakedClean.out.find("kept " + keyText(live) + " (" + live +
                                "): held, last operated "
                                "by a process that is gone"),
            std::string::npos)
      << fakedClean.out;
  EXPECT_EQ(semget(keyOf(live), 1, 0), liveSet);
  EXPECT_EQ(semctl(liveSet, 0, GETVAL), 1);
  int32_t taken = -1;
  EXPECT_EQ(ptmAcquireNamedLock(&taken, live.c_str(), 0), 2) << "no take-over";

  // --held removes what it is told to, the live holder's set among them.
  Result held = run({"lock", "clean", "--held", live, squat});
  EXPECT_EQ(held.status, 0) << held.err;
  for (const std::string &name : {squat, live}) {
    EXPECT_NE(held.out.find("removed " + keyText(name) + " (" + name +
                            "): held, last operated by a process that is gone"),
              std::string::npos)
        << held.out;
    EXPECT_LT(semget(keyOf(name), 1, 0), 0) << name;
  }

  Result usage = run({"lock", "list", "--dry-run"});
  EXPECT_EQ(usage.status, 2);
}

} // namespace
} // namespace kvxtooltest
