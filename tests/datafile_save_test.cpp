// SPDX-License-Identifier: MIT
// Saving data files: whole rewrites, links, failed saves, in-place saves, killed saves.
#include "datafile_test_support.h"

namespace datafiletest {
namespace {

// ---- Saving ----------------------------------------------------------------------------

TEST_F(DatafileOps, SaveFileRewritesTheWholeFile) {
  const std::string path = makeFile();
  // Mode 0640 is set before the save so that the check below shows the rewrite keeps the
  // permission bits.
  ASSERT_EQ(0, chmod(path.c_str(), 0640));
  lviFile *file = open(path);
  ASSERT_NE(nullptr, file);
  lviSectionInfo info = infoFor("Main", "1");
  ASSERT_EQ(LVI_OK, lviSetKeyValue(file, &info, "a", "changed"));
  ASSERT_EQ(LVI_OK, lviAddSection(file, "New", "1", &info));
  ASSERT_EQ(LVI_OK, lviAddKey(file, &info, "n", "1"));
  // lviSaveFile takes the handle's address but leaves it open; the same handle is used again
  // further down.
  ASSERT_EQ(LVI_OK, lviSaveFile(&file, LVI_SAVE_CSUM, nullptr));

  // A fresh open sees each section once, with the changes.
  lviFile *fresh = open(path, LVI_MODE_READ);
  ASSERT_NE(nullptr, fresh);
  const auto model = readModel(fresh);
  // New was added last, so it reads back as the third section, at index 2.
  ASSERT_EQ(3u, model.size());
  EXPECT_EQ("Main", model[0].name);
  EXPECT_EQ("changed", model[0].keys[0].value);
  EXPECT_EQ("New", model[2].name);
  EXPECT_EQ(LVI_OK, lviCloseFileNoSave(&fresh));
  struct stat st {};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777u) << "permission bits are kept";

  // The handle stays usable and saves again.
  info = infoFor("New", "1");
  ASSERT_EQ(LVI_OK, lviAddKey(file, &info, "m", "2"));
  ASSERT_EQ(LVI_OK, lviSaveFile(&file, 0, nullptr));
  ASSERT_EQ(LVI_OK, lviCloseFile(&file, 0, nullptr));
  fresh = open(path, LVI_MODE_READ);
  const auto again = readModel(fresh);
  ASSERT_EQ(3u, again.size());
  // Keys read back in the order they were added: n from the first save, m from the second.
  EXPECT_EQ((std::vector<KeyView>{{"n", "1"}, {"m", "2"}}), again[2].keys);
  EXPECT_EQ(LVI_OK, lviCloseFileNoSave(&fresh));
  EXPECT_EQ(std::vector<std::string>{"data.txt"}, listDir(dir_.path())) << "no file left over";
}

TEST_F(DatafileOps, SaveThroughALinkKeepsTheLink) {
  const std::string path = makeFile();
  const std::string link = dir_.file("link.txt");
  // The symbolic link points to the data file.
  ASSERT_EQ(0, symlink(path.c_str(), link.c_str()));
  lviFile *file = open(link);
  ASSERT_NE(nullptr, file);
  lviSectionInfo info = infoFor("Main", "1");
  ASSERT_EQ(LVI_OK, lviSetKeyValue(file, &info, "a", "via link"));
  ASSERT_EQ(LVI_OK, lviCloseFile(&file, 0, nullptr));
  struct stat st {};
  // lstat looks at the name itself. It must still be a link, with the change landed in the file it
  // points to rather than in a new file standing in its place.
  ASSERT_EQ(0, lstat(link.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(std::string::npos, readFile(path).find("a = via link\n"));
}

TEST_F(DatafileOps, FailedSaveLeavesTheOriginal) {
  Lib failing(LVI_IO_FILE, lviTestFailingEncode);
  const std::string path = makeFile();
  const std::string encodedOriginal = [&] {
    // The original, written through the codec, so that the failing saves are comparable.
    lviFile *file = nullptr;
    EXPECT_EQ(LVI_OK, lviOpenFile(failing.id(), path.c_str(), LVI_MODE_UPDATE, &file, 0, nullptr));
    EXPECT_EQ(LVI_OK, lviCloseFile(&file, LVI_SAVE_ENCODE, nullptr));
    return readFile(path);
  }();

  lviFile *file = nullptr;
  // The handle is opened with decoding, the counterpart of the encoded save above.
  ASSERT_EQ(LVI_OK, lviOpenFile(failing.id(), path.c_str(), LVI_MODE_UPDATE, &file, LVI_OPEN_DECODE,
                                nullptr));
  lviSectionInfo info = infoFor("Main", "1");
  ASSERT_EQ(LVI_OK, lviSetKeyValue(file, &info, "a", "lost"));
  // The model is snapshotted so that each failed attempt can be shown to leave it unchanged.
  const std::string model = modelState(file);
  // The save and the close are tried on the same handle, save first. Neither failure may close the
  // handle, change the file on disk or leave a second file in the directory.
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "save");
    lviTestCodecFail fail{6, 77};
    const int32_t status = close ? lviCloseFile(&file, LVI_SAVE_ENCODE, &fail)
                                 : lviSaveFile(&file, LVI_SAVE_ENCODE, &fail);
    // The codec's failure status 77 comes back as the status of the save.
    EXPECT_EQ(77, status);
    ASSERT_NE(nullptr, file) << "the handle stays open";
    EXPECT_EQ(encodedOriginal, readFile(path));
    EXPECT_EQ(std::vector<std::string>{"data.txt"}, listDir(dir_.path()));
    EXPECT_EQ(model, modelState(file));
  }
  // With the first member raised from 6 to 1000, the same codec lets the save complete.
  lviTestCodecFail enough{1000, 77};
  EXPECT_EQ(LVI_OK, lviCloseFile(&file, LVI_SAVE_ENCODE, &enough)) << "a retry succeeds";
  lviFile *reread = nullptr;
  ASSERT_EQ(LVI_OK, lviOpenFile(failing.id(), path.c_str(), LVI_MODE_READ, &reread, LVI_OPEN_DECODE,
                                nullptr));
  // The file is reread through the decoder; the first key of Main holds the value the retried save
  // wrote.
  EXPECT_EQ("lost", readModel(reread)[0].keys[0].value);
  EXPECT_EQ(LVI_OK, lviCloseFileNoSave(&reread));
}

TEST_F(DatafileOps, KeysThatEscapedTheReaderAreWrittenOnlyWhereTheyReadBack) {
  // A line starting with "L" and a digit right after a sum line escapes the reader's character
  // and header checks. Such a key is written where it reads back as the same key, and a save
  // that would put it anywhere else is refused before anything is written.
  struct Case {
    const char *name;
    const char *body; // follows the system lines
    uint32_t saveFlags;
    int32_t status;
  };
  // The first row saves with sums, so L1 again follows a sum line and reads back as a key. Saved
  // without sums, the same L1, with its '#' and '[', is refused. L1 with a plain value goes
  // through either way.
  const Case cases[] = {
      {"first key after a summed section, saved with sums",
       "[A 1]\nk = v\nCSUM = 0\n[B 1]\nL1 = x#y[z\nm = n\n", LVI_SAVE_CSUM, LVI_OK},
      {"the same saved without sums", "[A 1]\nk = v\nCSUM = 0\n[B 1]\nL1 = x#y[z\n", 0,
       LVI_ERR_BAD_VALUE},
      {"escaped name", "[A 1]\nk = v\nCSUM = 0\n[B 1]\nL1<[ = y\n", 0, LVI_ERR_BAD_KEY_NAME},
      {"not the first key of its section", "[A 1]\nm = n\nCSUM = 0\nL1 = x@y\n", LVI_SAVE_CSUM,
       LVI_ERR_BAD_VALUE},
      {"in the first section, after a dropped second system section",
       "[S-y-S-t-E-m 1]\nCSUM = 1\n[A 1]\nL4 = [x\n", LVI_SAVE_CSUM | LVI_SAVE_DROP_UNREAD,
       LVI_ERR_BAD_VALUE},
      {"escaped line without a refused character", "[A 1]\nCSUM = 0\nL1 = plain\n", 0, LVI_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("escaped.txt");
    const std::string original =
        std::string("[S-y-S-t-E-m 1]\nFILENAME = escaped.txt\nNUMSECTION = 2\n") + c.body;
    writeFile(path, original);
    lviFile *file = open(path);
    ASSERT_NE(nullptr, file);
    const std::vector<SectionView> loaded = readModel(file);
    lib_.clearMessages(); // the enumeration's end is reported too
    EXPECT_EQ(c.status, lviSaveFile(&file, c.saveFlags, nullptr));
    if (c.status != 0) {
      EXPECT_EQ(original, readFile(path));
      EXPECT_EQ(std::vector<std::string>{"escaped.txt"}, listDir(dir_.path()));
      // The refused save reports exactly one message, and it names the status's identifier.
      ASSERT_EQ(1u, lib_.messages().size());
      EXPECT_NE(std::string::npos, lib_.messages()[0].find(ident(c.status)));
      // Closing with the same flags is refused the same way and keeps the handle; only
      // lviCloseFileNoSave releases it.
      EXPECT_EQ(c.status, lviCloseFile(&file, c.saveFlags, nullptr));
      EXPECT_EQ(original, readFile(path));
      EXPECT_EQ(LVI_OK, lviCloseFileNoSave(&file));
      continue;
    }
    EXPECT_EQ(LVI_OK, lviCloseFile(&file, c.saveFlags, nullptr));
    lviFile *reread = open(path);
    ASSERT_NE(nullptr, reread);
    // What reads back matches what was loaded before the save, escaped key included.
    EXPECT_EQ(loaded, readModel(reread));
    EXPECT_EQ(LVI_OK, lviCloseFileNoSave(&reread));
  }
}

TEST_F(DatafileOps, FileThatCannotBeWritten) {
  // The file was replaced by a directory: nothing can be written, the handle stays open.
  const std::string path = makeFile();
  lviFile *file = open(path);
  ASSERT_NE(nullptr, file);
  ASSERT_EQ(0, unlink(path.c_str()));
  ASSERT_EQ(0, mkdir(path.c_str(), 0700));
  const std::string model = modelState(file);
  lib_.clearMessages();
  // The directory at the file's name makes the close fail with LVI_ERR_NOT_AUTHORIZED, and the
  // handle stays open.
  EXPECT_EQ(LVI_ERR_NOT_AUTHORIZED, lviCloseFile(&file, 0, nullptr));
  ASSERT_NE(nullptr, file);
  EXPECT_EQ(model, modelState(file));
  EXPECT_EQ(std::vector<std::string>{"Error   (LVI0003): Error : The user is not authorized to "
                                     "perform specified operation"},
            lib_.messages());
  ASSERT_EQ(0, rmdir(path.c_str()));
  // With the directory gone the name is free, so the retried close creates the file again.
  EXPECT_EQ(LVI_OK, lviCloseFile(&file, 0, nullptr)) << "a retry writes the file anew";
  EXPECT_NE(std::string::npos, readFile(path).find("[Main 1]\na = 1\n"));
}

TEST_F(DatafileOps, FileThatBecameReadOnlyIsNotReplaced) {
  // The directory is writable, so a new file could be renamed over the original; a file the
  // caller may no longer write must still be refused. The superuser may write anything, so
  // the save runs in a child that has given up its rights.
  const std::string path = makeFile();
  const std::string before = readFile(path);
  const bool superuser = geteuid() == 0;
  const uid_t nobody = 65534;
  // As root, the directory and the file are given to nobody, so that the child, once it is nobody,
  // owns both. The directory stays writable and only the file's mode bars the save.
  if (superuser) {
    ASSERT_EQ(0, chown(dir_.path().c_str(), nobody, nobody));
    ASSERT_EQ(0, chown(path.c_str(), nobody, nobody));
  }
  auto save = [&]() -> int {
    lviFile *file = open(path);
    if (file == nullptr) {
      return 1;
    }
    lviSectionInfo info = infoFor("Main", "1");
    // The mode drops to 0444 after the open has read a writable file, so the save must check the
    // file again.
    if (lviSetKeyValue(file, &info, "a", "changed") != 0 || chmod(path.c_str(), 0444) != 0) {
      return 2;
    }
    lib_.clearMessages();
    // The literal 3 and the message below are what FileThatCannotBeWritten receives for
    // LVI_ERR_NOT_AUTHORIZED.
    if (lviCloseFile(&file, 0, nullptr) != 3 || file == nullptr) {
      return 3;
    }
    if (lib_.messages() != std::vector<std::string>{"Error   (LVI0003): Error : The user is not "
                                                    "authorized to perform specified operation"}) {
      return 4;
    }
    return lviCloseFileNoSave(&file) == 0 ? 0 : 5;
  };
  int status = -1;
  if (superuser) {
    status = testsupport::exitStatusOfChild(
        [&] { return testsupport::becomeUser(nobody) ? static_cast<int>(save()) : 100; });
    ASSERT_NE(-1, status);
  } else {
    status = save();
  }
  EXPECT_EQ(0, status);
  EXPECT_EQ(before, readFile(path)) << "the read-only file was replaced";
  EXPECT_EQ(std::vector<std::string>{"data.txt"}, listDir(dir_.path())) << "no file left";
}

TEST_F(DatafileOps, InPlaceWhenTheDirectoryIsReadOnly) {
  const std::string path = makeFile();
  struct stat before {};
  ASSERT_EQ(0, stat(path.c_str(), &before));
  // The lambda runs while the directory cannot take a new file, so the save has to rewrite the
  // existing one. The unchanged inode checked below shows that it did.
  const int32_t status = saveWithReadOnlyDirectory(dir_.path(), path, [&]() -> int32_t {
    lviFile *file = open(path);
    if (file == nullptr) {
      return -1;
    }
    lviSectionInfo info = infoFor("Main", "1");
    const int32_t set = lviSetKeyValue(file, &info, "a", "in place");
    return set != 0 ? set : lviCloseFile(&file, 0, nullptr);
  });
  ASSERT_EQ(LVI_OK, status);
  EXPECT_NE(std::string::npos, readFile(path).find("a = in place\n"));
  struct stat after {};
  ASSERT_EQ(0, stat(path.c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino) << "the same file was rewritten";
}

TEST_F(DatafileOps, InPlaceSaveRefusesAKeyThatWouldNotReadBackBeforeCuttingTheFile) {
  // The key escaped the reader's checks behind the sum line; saved without sums it would no
  // longer follow one, so the save is refused before the file is opened for rewriting.
  const std::string path = dir_.file("escaped.txt");
  const std::string original = "[S-y-S-t-E-m 1]\nFILENAME = escaped.txt\nNUMSECTION = 2\n"
                               "[A 1]\nk = v\nCSUM = 0\n[B 1]\nL1 = x#y\n";
  writeFile(path, original);
  const int32_t status = saveWithReadOnlyDirectory(dir_.path(), path, [&]() -> int32_t {
    lviFile *file = open(path);
    if (file == nullptr) {
      return -1;
    }
    // The close's status is what the lambda reports; lviCloseFileNoSave releases a handle that the
    // refused close kept open.
    const int32_t closed = lviCloseFile(&file, 0, nullptr);
    lviCloseFileNoSave(&file);
    return closed;
  });
  EXPECT_EQ(LVI_ERR_BAD_VALUE, status);
  EXPECT_EQ(original, readFile(path));
}

// A child saves a large model over and over; killed at random moments, it must leave the
// old or the new content, never a cut file.
TEST_F(DatafileOps, KilledDuringSavesLeavesWholeFiles) {
  const std::string path = dir_.file("large.txt");
  lviFile *file = nullptr;
  ASSERT_EQ(LVI_OK, lviOpenFile(lib_.id(), path.c_str(), LVI_MODE_CREATE, &file, 0, nullptr));
  lviSectionInfo info{};
  // 2,000 sections of 10 keys make each save long enough for kills to land in the middle of one.
  for (int s = 0; s < 2000; ++s) {
    ASSERT_EQ(LVI_OK, lviAddSection(file, ("Section" + std::to_string(s)).c_str(), "1", &info));
    for (int k = 0; k < 10; ++k) {
      ASSERT_EQ(LVI_OK, lviAddKey(file, &info, ("key" + std::to_string(k)).c_str(),
                                  ("a value of some length for key " + std::to_string(k)).c_str()));
    }
  }
  lviSectionInfo last = infoFor("Section1999", "1");
  std::string contents[2];
  // Two saves differ only in key9 of the last section, old then new. The exact bytes of each are
  // kept as the only contents allowed after a kill.
  for (int v = 0; v < 2; ++v) {
    ASSERT_EQ(LVI_OK, lviSetKeyValue(file, &last, "key9", v == 0 ? "old" : "new"));
    ASSERT_EQ(LVI_OK, lviSaveFile(&file, LVI_SAVE_CSUM, nullptr));
    contents[v] = readFile(path);
  }
  ASSERT_EQ(LVI_OK, lviCloseFileNoSave(&file));

  // The seed is fixed so that the kill timings repeat from run to run, and the trace names it.
  std::mt19937 rng(20240607);
  int midSave = 0;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round) + " of seed 20240607");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      lviFile *mine = nullptr;
      if (lviOpenFile(lib_.id(), path.c_str(), LVI_MODE_UPDATE, &mine, 0, nullptr) != 0) {
        _exit(1);
      }
      lviSectionInfo target = infoFor("Section1999", "1");
      // The child alternates the value and saves until it is killed. Statuses are ignored, so the
      // loop never ends on its own.
      for (unsigned i = 0;; ++i) {
        lviSetKeyValue(mine, &target, "key9", i % 2 == 0 ? "old" : "new");
        lviSaveFile(&mine, LVI_SAVE_CSUM, nullptr);
      }
    }
    // Each kill comes at a random moment between 2 and 60 ms after the fork.
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(2000, 60000)(rng)));
    ASSERT_EQ(0, ::kill(child, SIGKILL));
    // 128 + SIGKILL is the end status of a process killed by that signal. Anything else means the
    // child stopped by itself, for instance with exit 1 when its open failed.
    ASSERT_EQ(128 + SIGKILL, testsupport::waitEndStatus(child)) << "the child stopped on its own";

    const std::string now = readFile(path);
    // Whatever moment the kill hit, the file must hold one of the two whole versions.
    ASSERT_TRUE(now == contents[0] || now == contents[1]) << "size " << now.size();
    // Any other name is the temporary file of a killed save. It is counted and removed so that it
    // cannot affect the next round.
    for (const std::string &name : listDir(dir_.path())) {
      if (name != "large.txt") {
        ++midSave;
        unlink(dir_.file(name).c_str());
      }
    }
  }
  // The count is only reported, never asserted, since the timing decides where the kills land.
  std::cout << "[          ] " << midSave << " of 50 kills landed while a new file was open\n";
}

} // namespace
} // namespace datafiletest
