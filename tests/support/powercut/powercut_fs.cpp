// SPDX-License-Identifier: MIT
// The test file system that forgets what was not flushed (powercut_fs.h): a FUSE low-level
// file system served by a thread of the test program, over a model of the files kept in
// memory twice, as the processes see them and as the disk holds them.
#include "support/powercut/powercut_fs.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/process.h"

#if KVXRT_TEST_HAVE_FUSE
// Must be defined before fuse_lowlevel.h is included, because it selects the libfuse3 API level
// that the callbacks below are written against.
#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>
#endif

namespace testsupport {

const char *cutModeName(CutMode mode) {
  // Any mode other than dropUnflushed is named keep-prefix.
  return mode == CutMode::dropUnflushed ? "drop-unflushed" : "keep-prefix";
}

namespace {

bool flushPath(const std::string &path, int flags) {
  // The file is opened only to fsync it, and a failed open or a failed fsync both give false.
  const int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool flushed = fsync(fd) == 0;
  close(fd);
  return flushed;
}

} // namespace

bool flushFileAndDirectory(const std::string &path) {
  const size_t slash = path.rfind('/');
  // A path without a slash is taken to be in the current directory, so "d/f.db" flushes "d/f.db"
  // and then "d".
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  // The directory is flushed only after the file flush succeeds. In this file system only the
  // directory's fsync makes a new or renamed name survive a cut.
  return flushPath(path, O_RDONLY) && flushPath(dir, O_RDONLY | O_DIRECTORY);
}

#if KVXRT_TEST_HAVE_FUSE

namespace {

// The unit in which a keep-prefix cut splits pending writes. It is also the block size that is
// reported.
constexpr off_t kPage = 4096;

// One copy is kept as the processes see it (live) and one as the disk holds it (disk).
struct Attributes {
  mode_t mode = 0; // permission bits
  uid_t uid = 0;
  gid_t gid = 0;
  timespec mtime{};
  timespec ctime{};
};

// A change of a file's content or attributes that the disk does not hold yet.
struct DataChange {
  // For a resize, offset holds the new size, not a position.
  enum Kind { write, resize, attributeChange } kind = write;
  off_t offset = 0; // write: where; resize: the new size
  std::string bytes;
  Attributes attributes;
};

// Each field comes in two copies, live and disk. flushFile and flushDirectory copy live state to
// disk, and a cut copies disk state back over live.
struct Node {
  mode_t type = S_IFREG; // S_IFREG, S_IFDIR or S_IFLNK
  nlink_t links = 0;     // as the processes see them
  Attributes live;
  Attributes disk;
  std::string data; // a file's content or a link's target
  std::string diskData;
  // Data changes since the last fsync, in order. Only a keep-prefix cut replays them; a
  // drop-unflushed cut discards them.
  std::vector<DataChange> pending;
  std::map<std::string, fuse_ino_t> entries; // a directory's
  std::map<std::string, fuse_ino_t> diskEntries;
};

// A change of names that the disk does not hold yet.
struct NameChange {
  // Name changes wait in Impl::journal in the order they were made, until an fsyncdir or a cut.
  enum Kind { add, remove, rename } kind = add;
  fuse_ino_t dir = 0;
  std::string name;
  fuse_ino_t node = 0;
  fuse_ino_t toDir = 0; // rename
  std::string toName;
};

// The open flags are kept so that fsWrite can honour O_APPEND.
struct OpenFile {
  fuse_ino_t node = 0;
  int flags = 0;
};

// One row of a directory listing taken at opendir.
struct DirEntry {
  std::string name;
  fuse_ino_t node;
  mode_t type;
};

timespec now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// A write past the end zero-fills the gap: data "ab" with "xy" at offset 4 becomes "ab\0\0xy".
void applyWrite(std::string *data, off_t offset, const std::string &bytes) {
  const auto at = static_cast<size_t>(offset);
  if (data->size() < at + bytes.size()) {
    data->resize(at + bytes.size(), '\0');
  }
  data->replace(at, bytes.size(), bytes);
}

} // namespace

// Every field below is guarded by mutex. Callbacks take it through Request, and the public methods
// take it with a lock_guard.
struct PowerCutFs::Impl {
  std::string mountPoint;
  fuse_session *session = nullptr;
  std::thread server;
  // The destructor writes a byte to stopPipe[1] to wake serve's poll.
  int stopPipe[2] = {-1, -1};

  std::mutex mutex;
  std::map<fuse_ino_t, Node> nodes;
  // Starts at 2 because the root is FUSE_ROOT_ID, which is 1.
  fuse_ino_t nextNode = 2; // never reused: the kernel may still know a dropped one
  std::vector<NameChange> journal;
  // Files and directories draw their handles from the one counter nextHandle.
  std::map<uint64_t, OpenFile> openFiles;
  std::map<uint64_t, std::vector<DirEntry>> openDirs;
  uint64_t nextHandle = 1;

  // The number of counted changes since the mount. It is never reset, so arming uses offsets from
  // it.
  uint64_t changes = 0;
  // An absolute value of changes, set by cutAfter as the current count plus the requested offset.
  uint64_t cutAt = 0; // 0: not armed
  CutMode cutMode = CutMode::dropUnflushed;
  uint64_t cutSeed = 0;
  // Killed with SIGKILL when the armed cut happens, so that it makes no further requests after the
  // power went.
  pid_t victim = 0;
  bool powerOff = false;
  // Set by every cut and cleared only by cutAfter.
  bool cutHappened = false;

  Impl() {
    // operator[] creates the root node. Nothing else creates a node outside makeNode.
    Node &root = nodes[FUSE_ROOT_ID];
    root.type = S_IFDIR;
    root.links = 2;
    root.live.mode = 0755;
    root.live.uid = geteuid();
    root.live.gid = getegid();
    root.live.mtime = root.live.ctime = now();
    // The root is on the disk from the start, so a cut before any flush still finds it.
    root.disk = root.live;
  }

  Node *find(fuse_ino_t ino) {
    auto it = nodes.find(ino);
    // The pointer stays valid across later insertions into the map, and only erasing the node by a
    // cut invalidates it.
    return it == nodes.end() ? nullptr : &it->second;
  }

  // Counts a change just made, and cuts the power when it is the armed one.
  void counted() {
    ++changes;
    // Example: cutAfter(3) when changes is 10 sets cutAt to 13, and the third counted change after
    // that cuts. Callers count after changing the model, so a change already flushed (fsync)
    // survives a cut armed on it.
    if (cutAt != 0 && changes == cutAt) {
      cut(cutMode, cutSeed);
      if (victim > 0) {
        // The kill is sent while the mutex is held, before the request that triggered it is
        // answered.
        kill(victim, SIGKILL);
      }
    }
  }

  // ---- What the disk takes ----

  static void applyToDisk(Node *node, const DataChange &change) {
    // Data changes touch only their own node, so no lookup through Impl is needed.
    switch (change.kind) {
    case DataChange::write:
      applyWrite(&node->diskData, change.offset, change.bytes);
      break;
    case DataChange::resize:
      node->diskData.resize(static_cast<size_t>(change.offset), '\0');
      break;
    case DataChange::attributeChange:
      node->disk = change.attributes;
      break;
    }
  }

  void applyToDisk(const NameChange &change) {
    Node *dir = find(change.dir);
    switch (change.kind) {
    case NameChange::add:
      if (dir != nullptr) {
        // A directory dropped by an earlier cut no longer exists, and its change is skipped.
        dir->diskEntries[change.name] = change.node;
      }
      break;
    case NameChange::remove:
      if (dir != nullptr) {
        dir->diskEntries.erase(change.name);
      }
      break;
    case NameChange::rename: {
      if (dir != nullptr) {
        auto it = dir->diskEntries.find(change.name);
        // The source name leaves the disk only while it still names the moved node. A disk entry
        // under that name for another node is left in place.
        if (it != dir->diskEntries.end() && it->second == change.node) {
          dir->diskEntries.erase(it);
        }
      }
      if (Node *to = find(change.toDir); to != nullptr) {
        // The destination name is overwritten on disk, so a replaced node loses that disk name.
        to->diskEntries[change.toName] = change.node;
      }
      break;
    }
    }
  }

  void flushFile(Node *node) {
    // The whole live state of the file becomes durable at once, so the pending changes no longer
    // matter.
    node->diskData = node->data;
    node->disk = node->live;
    node->pending.clear();
  }

  void flushDirectory(fuse_ino_t ino) {
    std::vector<NameChange> left;
    for (const NameChange &change : journal) {
      // Applies, in journal order, every change made in this directory, including renames out of
      // it, plus every rename into it. A rename between two directories is therefore made durable
      // whole by flushing either one of them. The other changes keep their order.
      if (change.dir == ino || (change.kind == NameChange::rename && change.toDir == ino)) {
        applyToDisk(change);
      } else {
        left.push_back(change);
      }
    }
    journal.swap(left);
    Node *dir = find(ino);
    // Callers check that ino exists. The directory's attributes become durable along with its
    // names.
    dir->disk = dir->live;
  }

  // The power goes: the disk keeps what it held (in keepPrefix mode, and a random part of the
  // rest), and the file system becomes what a reboot finds there. Requests fail until
  // powerOn.
  void cut(CutMode mode, uint64_t seed) {
    // From here Request::powered refuses every request until powerOn.
    powerOff = true;
    cutHappened = true;
    if (mode == CutMode::keepPrefix) {
      std::mt19937_64 random(seed);
      // A random prefix of the journal survives, from none to all. With 3 entries, kept is 0, 1, 2
      // or 3.
      const size_t kept = std::uniform_int_distribution<size_t>(0, journal.size())(random);
      for (size_t i = 0; i < kept; ++i) {
        applyToDisk(journal[i]);
      }
      // Nodes are visited in inode order from one engine, so the same seed gives the same cut.
      // Each node keeps a random prefix of its pending changes, with writes split at page
      // boundaries.
      for (auto &[ino, node] : nodes) {
        std::vector<DataChange> pieces;
        for (const DataChange &change : node.pending) {
          if (change.kind != DataChange::write) {
            pieces.push_back(change);
            continue;
          }
          const off_t end = change.offset + static_cast<off_t>(change.bytes.size());
          for (off_t from = change.offset; from < end;) {
            // The next page boundary: a 200-byte write at offset 4000 becomes the pieces [4000,
            // 4096) and [4096, 4200).
            const off_t to = std::min(end, (from / kPage + 1) * kPage);
            DataChange piece;
            piece.offset = from;
            piece.bytes = change.bytes.substr(static_cast<size_t>(from - change.offset),
                                              static_cast<size_t>(to - from));
            pieces.push_back(piece);
            from = to;
          }
        }
        // A resize or attribute change is one piece. A page piece after the chosen prefix is lost
        // even when earlier pieces of the same write survive.
        const size_t keep = std::uniform_int_distribution<size_t>(0, pieces.size())(random);
        for (size_t i = 0; i < keep; ++i) {
          applyToDisk(&node, pieces[i]);
        }
      }
    }
    // In either mode the journal entries not applied above are forgotten. In drop-unflushed mode
    // none of them is applied.
    journal.clear();
    // What the disk's names reach survives; the rest is gone.
    std::map<fuse_ino_t, nlink_t> links;
    // Walks the disk's names from the root, counting one link per name that reaches a file, so
    // hard links are counted.
    std::vector<fuse_ino_t> walk{FUSE_ROOT_ID};
    links[FUSE_ROOT_ID] = 2;
    while (!walk.empty()) {
      Node &dir = nodes[walk.back()];
      walk.pop_back();
      for (const auto &[name, ino] : dir.diskEntries) {
        Node *child = find(ino);
        if (child == nullptr) {
          continue;
        }
        if (child->type == S_IFDIR) {
          if (links.count(ino) != 0) {
            continue; // a directory reached twice (cannot happen) keeps its first name
          }
          links[ino] = 2; // counted again below
          walk.push_back(ino);
        } else {
          ++links[ino];
        }
      }
    }
    for (auto it = nodes.begin(); it != nodes.end();) {
      // A node that no disk name reaches is gone. Its inode number is never handed out again, so
      // the kernel's later requests for it get ESTALE.
      if (links.count(it->first) == 0) {
        it = nodes.erase(it);
        continue;
      }
      Node &node = it->second;
      // After a reboot the processes see exactly what the disk holds.
      node.live = node.disk;
      node.data = node.diskData;
      node.entries = node.diskEntries;
      node.pending.clear();
      node.links = links[it->first];
      ++it;
    }
    // A directory's links: 2 and one for each directory in it.
    for (auto &[ino, node] : nodes) {
      // Directory link counts are rebuilt from the surviving entries, not kept from before the
      // cut.
      if (node.type == S_IFDIR) {
        node.links = 2;
        for (const auto &[name, child] : node.entries) {
          if (nodes[child].type == S_IFDIR) {
            ++node.links;
          }
        }
      }
    }
    // Handles from before the cut are forgotten, and a readdir on an old directory handle answers
    // EBADF.
    openFiles.clear();
    openDirs.clear();
  }

  // ---- Requests ----

  struct stat statOf(fuse_ino_t ino, const Node &node) const {
    // Attributes come from the live copy, which is what the processes see.
    struct stat st {};
    st.st_ino = ino;
    st.st_mode = node.type | node.live.mode;
    st.st_nlink = node.links;
    st.st_uid = node.live.uid;
    st.st_gid = node.live.gid;
    // A directory reports a fixed 4096 bytes, whatever it holds.
    st.st_size = node.type == S_IFDIR ? 4096 : static_cast<off_t>(node.data.size());
    st.st_blksize = kPage;
    // st_blocks counts 512-byte units, rounded up: 1000 bytes give 2.
    st.st_blocks = (st.st_size + 511) / 512;
    st.st_mtim = node.live.mtime;
    st.st_ctim = node.live.ctime;
    // Access times are not modelled, so atime repeats mtime.
    st.st_atim = node.live.mtime;
    return st;
  }

  fuse_entry_param entryOf(fuse_ino_t ino, const Node &node) const {
    fuse_entry_param entry{};
    entry.ino = ino;
    // The generation is a constant 1 because inode numbers are never reused.
    entry.generation = 1;
    entry.attr = statOf(ino, node);
    // With zero timeouts the kernel asks again on every use, so state changed by a cut is seen at
    // once.
    entry.attr_timeout = 0;
    entry.entry_timeout = 0;
    return entry;
  }

  // A new node named name in parent; 0 with *error when it cannot be made.
  fuse_ino_t makeNode(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode,
                      int *error) {
    Node *dir = find(parent);
    // ESTALE means the parent is unknown, such as a directory dropped by a cut.
    if (dir == nullptr || dir->type != S_IFDIR) {
      *error = dir == nullptr ? ESTALE : ENOTDIR;
      return 0;
    }
    if (dir->entries.count(name) != 0) {
      *error = EEXIST;
      return 0;
    }
    // The new node belongs to the requesting process's uid and gid.
    const fuse_ctx *ctx = fuse_req_ctx(req);
    const fuse_ino_t ino = nextNode++;
    Node &node = nodes[ino];
    node.type = mode & S_IFMT;
    node.links = node.type == S_IFDIR ? 2 : 1;
    node.live.mode = mode & 07777;
    node.live.uid = ctx->uid;
    node.live.gid = ctx->gid;
    node.live.mtime = node.live.ctime = now();
    node.disk = node.live; // an inode on the disk starts as it was made, empty
    dir = find(parent);
    dir->entries[name] = ino;
    if (node.type == S_IFDIR) {
      ++dir->links;
    }
    dir->live.mtime = dir->live.ctime = now();
    // Only the name is journaled. The inode itself is already on the disk, empty.
    journal.push_back({NameChange::add, parent, name, ino, 0, {}});
    return ino;
  }

  void dropLink(fuse_ino_t ino) {
    Node *node = find(ino);
    if (node == nullptr) {
      return;
    }
    if (node->type == S_IFDIR) {
      // removeName removes only empty directories, so a removed directory's count goes straight to
      // 0.
      node->links = 0;
    } else if (node->links > 0) {
      --node->links;
    }
    node->live.ctime = now();
  }
};

namespace {

PowerCutFs::Impl *implOf(fuse_req_t req) {
  // The userdata is the Impl given to fuse_session_new in mount.
  return static_cast<PowerCutFs::Impl *>(fuse_req_userdata(req));
}

// Holds the model for a request; false (the request refused with EIO) while the power is off.
class Request {
public:
  // impl_ is declared before lock_, so it is set before the mutex is locked. The lock is held for
  // the whole callback, reply included.
  explicit Request(fuse_req_t req) : impl_(implOf(req)), lock_(impl_->mutex) {}
  PowerCutFs::Impl &operator*() { return *impl_; }
  PowerCutFs::Impl *operator->() { return impl_; }
  // A callback must return at once on false, because the error reply has already been sent.
  bool powered(fuse_req_t req) {
    if (impl_->powerOff) {
      fuse_reply_err(req, EIO);
      return false;
    }
    return true;
  }

private:
  PowerCutFs::Impl *impl_;
  std::lock_guard<std::mutex> lock_;
};

void fsInit(void * /*userdata*/, fuse_conn_info *conn) {
  // Every write and name change must reach the model as the process made it.
  conn->want &= ~(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO |
                  FUSE_CAP_ASYNC_DIO | FUSE_CAP_CACHE_SYMLINKS);
  // With atomic O_TRUNC an open with O_TRUNC reaches fsOpen with the flag set, and the truncation
  // is counted there as one change.
  if ((conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) != 0) {
    conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  }
}

void fsLookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
  Request fs(req);
  if (!fs.powered(req)) {
    return;
  }
  Node *dir = fs->find(parent);
  if (dir == nullptr || dir->type != S_IFDIR) {
    fuse_reply_err(req, dir == nullptr ? ESTALE : ENOTDIR);
    return;
  }
  auto it = dir->entries.find(name);
  if (it == dir->entries.end()) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  // An entry always names a node in the map, because nodes are erased only by a cut, which also
  // rebuilds entries.
  const fuse_entry_param entry = fs->entryOf(it->second, *fs->find(it->second));
  fuse_reply_entry(req, &entry);
}

void fsForget(fuse_req_t req, fuse_ino_t, uint64_t) {
  // Forget is ignored: nodes are dropped only by a cut, so an unlinked but still open file stays
  // readable.
  fuse_reply_none(req);
}

void fsGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
  Request fs(req);
  if (!fs.powered(req)) {
    return;
  }
  Node *node = fs->find(ino);
  if (node == nullptr) {
    fuse_reply_err(req, ESTALE);
    return;
  }
  const struct stat st = fs->statOf(ino, *node);
  fuse_reply_attr(req, &st, 0);
}

void fsSetattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int toSet, fuse_file_info *) {
  Request fs(req);
  if (!fs.powered(req)) {
    return;
  }
  Node *node = fs->find(ino);
  if (node == nullptr) {
    fuse_reply_err(req, ESTALE);
    // A setattr is counted whether it succeeds or not, so the count of an operation does not
    // depend on which requests fail.
    fs->counted();
    return;
  }
  if ((toSet & FUSE_SET_ATTR_SIZE) != 0) {
    // The size change is applied to the live data and also recorded, so that a keep-prefix cut can
    // replay it.
    node->data.resize(static_cast<size_t>(attr->st_size), '\0');
    DataChange change;
    change.kind = DataChange::resize;
    change.offset = attr->st_size;
    node->pending.push_back(change);
    node->live.mtime = now();
  }
  if ((toSet & FUSE_SET_ATTR_MODE) != 0) {
    node->live.mode = attr->st_mode & 07777;
  }
  if ((toSet & FUSE_SET_ATTR_UID) != 0) {
    node->live.uid = attr->st_uid;
  }
  if ((toSet & FUSE_SET_ATTR_GID) != 0) {
    node->live.gid = attr->st_gid;
  }
  if ((toSet & FUSE_SET_ATTR_MTIME) != 0) {
    node->live.mtime = attr->st_mtim;
  }
  if ((toSet & FUSE_SET_ATTR_MTIME_NOW) != 0) {
    node->live.mtime = now();
  }
  node->live.ctime = now();
  // An attribute change carrying the full live attributes is recorded for every setattr, even one
  // that only resizes.
  DataChange change;
  change.kind = DataChange::attributeChange;
  change.attributes = node->live;
  node->pending.push_back(change);
  const struct stat st = fs->statOf(ino, *node);
  // Counted before replying, so when this is the armed change the cut, and the kill of the victim,
  // come before the process gets its answer.
  fs->counted();
  fuse_reply_attr(req, &st, 0);
}

void fsReadlink(fuse_req_t req, fuse_ino_t ino) {
  Request fs(req);
  if (!fs.powered(req)) {
    return;
  }
  Node *node = fs->find(ino);
  if (node == nullptr || node->type != S_IFLNK) {
    fuse_reply_err(req, node == nullptr ? ESTALE : EINVAL);
    return;
  }
  // A link's target is kept in data.
  fuse_reply_readlink(req, node->data.c_str());
}

void replyMade(fuse_req_t req, PowerCutFs::Impl &fs, fuse_ino_t ino, int error) {
  // An inode of 0 means makeNode failed and error holds the reason. Both outcomes are counted.
  if (ino == 0) {
    fs.counted();
    fuse_reply_err(req, error);
    return;
  }
  const fuse_entry_param entry = fs.entryOf(ino, *fs.find(ino));
  fs.counted();
  fuse_reply_entry(req, &entry);
}

void fsMknod(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t) {
  Request fs(req);
  if (!fs.powered(req)) {
    return;
  }
  // Only regular files can be made through mknod.
  if (!S_ISREG(mode)) {
    fs->counted();
    fuse_reply_err(req, EPERM); // devices and FIFOs are not for this file system
    return;
  }
  int error = 0;
  replyMade(req, *fs, fs->makeNode(req, parent, name, mode, &error), error);
}

void fsMkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode) {
  Request fs(req);
  if (!fs.powered(req)) {
    return;
  }
  int error = 0;
  // The type bits are forced to a directory, and only the permission bits of mode are kept.
  replyMade(req, *fs, fs->makeNode(req, parent, name, S_IFDIR | (mode & 07777), &error), error);
}

void fsSymlink(fuse_req_t req, const char *target, fuse_ino_t parent, const char *name) {
  Request fs(req);
  if (!fs.powered(req)) {
    return;
  }
  int error = 0;
  const fuse_ino_t ino = fs->makeNode(req, parent, name, S_IFLNK | 0777, &error);
  if (ino != 0) {
    Node *node = fs->find(ino);
    node->data = node->diskData = target; // a link's target is written with its inode
  }
  replyMade(req, *fs, ino, error);
}

void removeName(fuse_req_t req, fuse_ino_t parent, const char *name, bool directory) {
  Request fs(req);
  if (!fs.powered(req)) {
    return;
  }
  Node *dir = fs->find(parent);
  int error = 0;
  fuse_ino_t ino = 0;
  // Checks run in order: parent, name, the file-versus-directory mismatch, then emptiness.
  if (dir == nullptr || dir->type != S_IFDIR) {
    error = dir == nullptr ? ESTALE : ENOTDIR;
  } else if (auto it = dir->entries.find(name); it == dir->entries.end()) {
    error = ENOENT;
  } else {
    ino = it->second;
    const Node &node = *fs->find(ino);
    if (directory && node.type != S_IFDIR) {
      error = ENOTDIR;
    } else if (!directory && node.type == S_IFDIR) {
      error = EISDIR;
    } else if (directory && !node.entries.empty()) {
      error = ENOTEMPTY;
    }
  }
  if (error == 0) {
    // Only the name goes. The node stays in the map, so open handles keep reading and writing it
    // through its inode number.
    dir->entries.erase(name);
    if (directory) {
      --dir->links;
    }
    dir->live.mtime = dir->live.ctime = now();
    fs->dropLink(ino);
    fs->journal.push_back({NameChange::remove, parent, name, ino, 0, {}});
  }
  // Counted whether or not the removal succeeded.
  fs->counted();
  fuse_reply_err(req, error);
}

void fsUnlink(fuse_req_t req, fuse_ino_t parent, const char *name) {
  removeName(req, parent, name, false);
}

void fsRmdir(fuse_req_t req, fuse_ino_t parent, const char *name) {
  removeName(req, parent, name, true);
}

void fsRename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t newParent,
              const char *newName, unsigned int flags) {
  Request fs(req);
  if (!fs.powered(req)) {
    return;
  }
  const int error = [&]() {
    // Only RENAME_NOREPLACE is supported, and any other flag gives EINVAL.
    if ((flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) != 0) {
      return EINVAL;
    }
    Node *from = fs->find(parent);
    Node *to = fs->find(newParent);
    if (from == nullptr || to == nullptr) {
      return ESTALE;
    }
    auto it = from->entries.find(name);
    if (it == from->entries.end()) {
      return ENOENT;
    }
    const fuse_ino_t ino = it->second;
    const bool isDir = fs->find(ino)->type == S_IFDIR;
    auto replaced = to->entries.find(newName);
    if (replaced != to->entries.end()) {
      // Renaming a node onto a name it already has succeeds, records nothing and is still counted.
      if (replaced->second == ino) {
        return 0;
      }
      if ((flags & RENAME_NOREPLACE) != 0) {
        return EEXIST;
      }
      const Node &old = *fs->find(replaced->second);
      if (old.type == S_IFDIR && !isDir) {
        return EISDIR;
      }
      if (old.type != S_IFDIR && isDir) {
        return ENOTDIR;
      }
      if (old.type == S_IFDIR && !old.entries.empty()) {
        return ENOTEMPTY;
      }
      // A replaced empty directory no longer links to the destination parent.
      if (old.type == S_IFDIR) {
        --to->links;
      }
      fs->dropLink(replaced->second);
    }
    from->entries.erase(name);
    to->entries[newName] = ino;
    // Moving a directory between parents moves its ".." link from one to the other.
    if (isDir && parent != newParent) {
      --from->links;
      ++to->links;
    }
    from->live.mtime = from->live.ctime = to->live.mtime = to->live.ctime = now();
    fs->journal.push_back({NameChange::rename, parent, name, ino, newParent, newName});
    return 0;
  }();
  fs->counted();
  fuse_reply_err(req, error);
}

void fsLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char *newName) {
  Request fs(req);
  if (!fs.powered(req)) {
    return;
  }
  Node *node = fs->find(ino);
  Node *dir = fs->find(newParent);
  // A hard link to a directory is refused with EPERM. An unknown node or directory gives ESTALE.
  if (node == nullptr || dir == nullptr || node->type == S_IFDIR) {
    fs->counted();
    fuse_reply_err(req, node != nullptr && node->type == S_IFDIR ? EPERM : ESTALE);
    return;
  }
  if (dir->entries.count(newName) != 0) {
    fs->counted();
    fuse_reply_err(req, EEXIST);
    return;
  }
  // The new name is journaled like any other add, so it needs an fsyncdir of newParent to survive.
  dir->entries[newName] = ino;
  ++node->links;
  node->live.ctime = dir->live.mtime = now();
  fs->journal.push_back({NameChange::add, newParent, newName, ino, 0, {}});
  const fuse_entry_param entry = fs->entryOf(ino, *node);
  fs->counted();
  fuse_reply_entry(req, &entry);
}

// Opens a node made or found: the file's handle, with no page cache in the kernel.
void openNode(PowerCutFs::Impl &fs, fuse_ino_t ino, fuse_file_info *fi) {
  const uint64_t handle = fs.nextHandle++;
  fs.openFiles[handle] = {ino, fi->flags};
  fi->fh = handle;
  // direct_io keeps the kernel's page cache out, so each write reaches fsWrite as the process made
  // it.
  fi->direct_io = 1;
  fi->keep_cache = 0;
}

// The truncation is counted as a change of its own, while the open itself is not counted.
void truncateOnOpen(PowerCutFs::Impl &fs, Node *node) {
  node->data.clear();
  DataChange change;
  change.kind = DataChange::resize;
  change.offset = 0;
  node->pending.push_back(change);
  node->live.mtime = node->live.ctime = now();
  fs.counted();
}

void fsOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
  Request fs(req);
  if (!fs.powered(req)) {
    return;
  }
  Node *node = fs->find(ino);
  if (node == nullptr || node->type == S_IFDIR) {
    fuse_reply_err(req, node == nullptr ? ESTALE : EISDIR);
    return;
  }
  // O_TRUNC is applied only to opens that can write. A read-only open with O_TRUNC leaves the
  // content as it is.
  if ((fi->flags & O_TRUNC) != 0 && (fi->flags & O_ACCMODE) != O_RDONLY) {
    truncateOnOpen(*fs, node);
  }
  openNode(*fs, ino, fi);
  fuse_reply_open(req, fi);
}

void fsCreate(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode,
              fuse_file_info *fi) {
  Request fs(req);
  if (!fs.powered(req)) {
    return;
  }
  int error = 0;
  const fuse_ino_t ino = fs->makeNode(req, parent, name, S_IFREG | (mode & 07777), &error);
  // Counted before opening. If this count cut the power, the node may be gone and the handles
  // cleared, so the reply becomes EIO.
  fs->counted();
  if (ino == 0) {
    fuse_reply_err(req, error);
    return;
  }
  if (fs->powerOff) {
    fuse_reply_err(req, EIO);
    return;
  }
  openNode(*fs, ino, fi);
  const fuse_entry_param entry = fs->entryOf(ino, *fs->find(ino));
  fuse_reply_create(req, &entry, fi);
}

void fsRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info *) {
  Request fs(req);
  if (!fs.powered(req)) {
    return;
  }
  Node *node = fs->find(ino);
  if (node == nullptr) {
    fuse_reply_err(req, ESTALE);
    return;
  }
  const auto at = static_cast<size_t>(offset);
  // A read at or past the end answers zero bytes.
  if (at >= node->data.size()) {
    fuse_reply_buf(req, nullptr, 0);
    return;
  }
  // Reads come from the live data, whatever the handle.
  fuse_reply_buf(req, node->data.data() + at, std::min(size, node->data.size() - at));
}

void fsWrite(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t offset,
             fuse_file_info *fi) {
  Request fs(req);
  if (!fs.powered(req)) {
    return;
  }
  Node *node = fs->find(ino);
  if (node == nullptr) {
    fs->counted();
    fuse_reply_err(req, ESTALE);
    return;
  }
  auto open = fs->openFiles.find(fi->fh);
  if (open != fs->openFiles.end() && (open->second.flags & O_APPEND) != 0) {
    // With O_APPEND the offset becomes the current live size, and the recorded change uses that
    // offset too.
    offset = static_cast<off_t>(node->data.size());
  }
  DataChange change;
  change.kind = DataChange::write;
  change.offset = offset;
  change.bytes.assign(buf, size);
  applyWrite(&node->data, offset, change.bytes);
  node->pending.push_back(std::move(change));
  node->live.mtime = node->live.ctime = now();
  fs->counted();
  // The whole size is always reported as written.
  fuse_reply_write(req, size);
}

void fsFlush(fuse_req_t req, fuse_ino_t, fuse_file_info *) {
  // A close: nothing reaches the disk by it.
  Request fs(req);
  if (!fs.powered(req)) {
    return;
  }
  fuse_reply_err(req, 0);
}

void fsRelease(fuse_req_t req, fuse_ino_t, fuse_file_info *fi) {
  Request fs(req);
  // Release does not check the power, so handles are freed even while it is off. A handle already
  // cleared by a cut is simply not found.
  fs->openFiles.erase(fi->fh);
  fuse_reply_err(req, 0);
}

void fsFsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info *) {
  Request fs(req);
  if (!fs.powered(req)) {
    return;
  }
  Node *node = fs->find(ino);
  if (node != nullptr) {
    // Only the file's content and attributes become durable. Its names wait for an fsyncdir of
    // their directory, and the flush happens before counting, so it survives a cut armed on this
    // fsync.
    fs->flushFile(node);
  }
  fs->counted();
  fuse_reply_err(req, node == nullptr ? ESTALE : 0);
}

void fsOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
  Request fs(req);
  if (!fs.powered(req)) {
    return;
  }
  Node *node = fs->find(ino);
  if (node == nullptr || node->type != S_IFDIR) {
    fuse_reply_err(req, node == nullptr ? ESTALE : ENOTDIR);
    return;
  }
  // The listing is taken when the directory is opened: names removed while it is read (a
  // cleanup of leftovers) do not make it skip others.
  std::vector<DirEntry> entries{{".", ino, S_IFDIR}, {"..", FUSE_ROOT_ID, S_IFDIR}};
  // Each child is found in the map, because entries only name existing nodes.
  for (const auto &[name, child] : node->entries) {
    entries.push_back({name, child, fs->find(child)->type});
  }
  const uint64_t handle = fs->nextHandle++;
  fs->openDirs[handle] = std::move(entries);
  fi->fh = handle;
  fuse_reply_open(req, fi);
}

void fsReaddir(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info *fi) {
  Request fs(req);
  if (!fs.powered(req)) {
    return;
  }
  auto it = fs->openDirs.find(fi->fh);
  if (it == fs->openDirs.end()) {
    fuse_reply_err(req, EBADF);
    return;
  }
  std::vector<char> buffer(size);
  size_t used = 0;
  // The offset is the index of the next entry, and each entry is given i + 1. A buffer holding
  // three entries from 0 returns offsets 1, 2 and 3, and the next call starts at 3.
  for (auto i = static_cast<size_t>(offset); i < it->second.size(); ++i) {
    const DirEntry &entry = it->second[i];
    struct stat st {};
    st.st_ino = entry.node;
    st.st_mode = entry.type;
    const size_t need = fuse_add_direntry(req, buffer.data() + used, size - used,
                                          entry.name.c_str(), &st, static_cast<off_t>(i + 1));
    // fuse_add_direntry reports the size it needs even when that does not fit and writes nothing
    // then, so the loop stops without losing the entry.
    if (need > size - used) {
      break;
    }
    used += need;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

void fsReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info *fi) {
  Request fs(req);
  fs->openDirs.erase(fi->fh);
  fuse_reply_err(req, 0);
}

void fsFsyncdir(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info *) {
  Request fs(req);
  if (!fs.powered(req)) {
    return;
  }
  const bool known = fs->find(ino) != nullptr;
  if (known) {
    // Makes durable the names of this directory and the renames into it, as well as its
    // attributes.
    fs->flushDirectory(ino);
  }
  fs->counted();
  fuse_reply_err(req, known ? 0 : ESTALE);
}

void fsStatfs(fuse_req_t req, fuse_ino_t) {
  // statfs ignores the power state and always answers.
  struct statvfs st {};
  st.f_bsize = st.f_frsize = kPage;
  // 1 << 20 blocks of 4096 bytes is 4 GiB, with every block free.
  st.f_blocks = st.f_bfree = st.f_bavail = 1 << 20;
  st.f_files = st.f_ffree = st.f_favail = 1 << 20;
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
}

void fsFallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length,
                 fuse_file_info *) {
  Request fs(req);
  if (!fs.powered(req)) {
    return;
  }
  Node *node = fs->find(ino);
  int error = 0;
  if (node == nullptr) {
    error = ESTALE;
  } else if (mode != 0) {
    // Only mode 0, plain reservation, is supported.
    error = EOPNOTSUPP;
  } else if (static_cast<size_t>(offset + length) > node->data.size()) {
    // Space is not modelled: reserving it is growing the file with zeros.
    node->data.resize(static_cast<size_t>(offset + length), '\0');
    // A range already inside the file changes nothing, but the request is still counted.
    DataChange change;
    change.kind = DataChange::resize;
    change.offset = offset + length;
    node->pending.push_back(change);
  }
  fs->counted();
  fuse_reply_err(req, error);
}

fuse_lowlevel_ops makeOperations() {
  fuse_lowlevel_ops ops{};
  ops.init = fsInit;
  ops.lookup = fsLookup;
  ops.forget = fsForget;
  ops.getattr = fsGetattr;
  ops.setattr = fsSetattr;
  ops.readlink = fsReadlink;
  ops.mknod = fsMknod;
  ops.mkdir = fsMkdir;
  ops.unlink = fsUnlink;
  ops.rmdir = fsRmdir;
  ops.symlink = fsSymlink;
  ops.rename = fsRename;
  ops.link = fsLink;
  ops.open = fsOpen;
  ops.read = fsRead;
  ops.write = fsWrite;
  ops.flush = fsFlush;
  ops.release = fsRelease;
  ops.fsync = fsFsync;
  ops.opendir = fsOpendir;
  ops.readdir = fsReaddir;
  ops.releasedir = fsReleasedir;
  ops.fsyncdir = fsFsyncdir;
  ops.statfs = fsStatfs;
  ops.create = fsCreate;
  ops.fallocate = fsFallocate;
  return ops;
}

// Serves requests until the stop pipe is written or the connection ends.
void serve(PowerCutFs::Impl *impl) {
  fuse_buf buf{};
  // Waits on both the FUSE device and the stop pipe, so the destructor can wake the loop without a
  // request.
  pollfd fds[2] = {{fuse_session_fd(impl->session), POLLIN, 0}, {impl->stopPipe[0], POLLIN, 0}};
  while (!fuse_session_exited(impl->session)) {
    // A timeout of -1 blocks until an event arrives.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    // Any event on the stop pipe ends the loop, as does an error or hangup on the device, such as
    // an unmount.
    if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      break;
    }
    const int got = fuse_session_receive_buf(impl->session, &buf);
    if (got == -EINTR || got == -EAGAIN) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    // Callbacks run one at a time on this thread. The mutex only orders them against the test
    // thread's calls.
    fuse_session_process_buf(impl->session, &buf);
  }
  // libfuse allocates buf.mem on the first receive and reuses it, so it is freed once here.
  std::free(buf.mem);
}

// A mount namespace of the process's own, once, where the system allows it: the mounts then
// end with the process, whatever ends it, and no other process sees them.
void ownMountNamespace() {
  static bool tried = false;
  // Tried once per process, whether the first attempt worked or not.
  if (tried) {
    return;
  }
  tried = true;
  // When unshare fails the mounts are made in the shared namespace, and the failure is ignored.
  if (unshare(CLONE_NEWNS) == 0) {
    // Private propagation keeps mounts made here from showing in the namespace this one was copied
    // from.
    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  }
}

} // namespace

std::unique_ptr<PowerCutFs> PowerCutFs::mount(std::string *why) {
  // Checked first so that the reason given names the device, not a generic mount failure.
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    *why = std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
    return nullptr;
  }
  ownMountNamespace();
  auto impl = std::make_unique<Impl>();
  impl->mountPoint = makeTempDir("kvxrt-powercut");
  if (impl->mountPoint.empty()) {
    *why = "no directory to mount on";
    return nullptr;
  }
  // Built once per process and shared by every session.
  static const fuse_lowlevel_ops ops = makeOperations();
  // The kernel checks permissions from the modes served. Other users (a test that gives up
  // root) may use the mount where the mounter is root; others need fuse.conf's consent.
  const char *options =
      geteuid() == 0 ? "fsname=kvxrt-powercut,subtype=powercut,default_permissions,allow_other"
                     : "fsname=kvxrt-powercut,subtype=powercut,default_permissions";
  const char *argv[] = {"kvxrt-powercut", "-o", options};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
  // The Impl pointer becomes the session's userdata. Moving the unique_ptr into PowerCutFs later
  // keeps the same address.
  impl->session = fuse_session_new(&args, &ops, sizeof ops, impl.get());
  fuse_opt_free_args(&args); // the copy of the arguments that the parse made
  if (impl->session == nullptr ||
      fuse_session_mount(impl->session, impl->mountPoint.c_str()) != 0) {
    *why = "FUSE cannot be mounted at " + impl->mountPoint +
           " (no right to mount, or no FUSE in this kernel or container)";
    if (impl->session != nullptr) {
      fuse_session_destroy(impl->session);
    }
    // The mount point is fresh and empty, so rmdir removes it.
    rmdir(impl->mountPoint.c_str());
    return nullptr;
  }
  if (pipe2(impl->stopPipe, O_CLOEXEC) != 0) {
    *why = "no pipe";
    fuse_session_unmount(impl->session);
    fuse_session_destroy(impl->session);
    rmdir(impl->mountPoint.c_str());
    return nullptr;
  }
  Impl *served = impl.get();
  // The server starts only after the session, the mount and the stop pipe all exist.
  impl->server = std::thread([served] { serve(served); });
  return std::unique_ptr<PowerCutFs>(new PowerCutFs(std::move(impl)));
}

PowerCutFs::PowerCutFs(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PowerCutFs::~PowerCutFs() {
  const char stop = 's';
  // If the byte cannot be written, the session is marked exited, which the serve loop checks.
  if (write(impl_->stopPipe[1], &stop, 1) != 1) {
    fuse_session_exit(impl_->session);
  }
  // The join comes before unmount and destroy, so no callback runs on a destroyed session.
  impl_->server.join();
  fuse_session_unmount(impl_->session);
  fuse_session_destroy(impl_->session);
  close(impl_->stopPipe[0]);
  close(impl_->stopPipe[1]);
  rmdir(impl_->mountPoint.c_str());
}

const std::string &PowerCutFs::path() const {
  return impl_->mountPoint;
}

uint64_t PowerCutFs::changes() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->changes;
}

void PowerCutFs::cutAfter(uint64_t after, CutMode mode, uint64_t seed, pid_t victim) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // An offset of 0 disarms. Any other value counts from the current number of changes.
  impl_->cutAt = after == 0 ? 0 : impl_->changes + after;
  impl_->cutMode = mode;
  impl_->cutSeed = seed;
  impl_->victim = victim;
  // Cleared so that cutHappened reports only a cut after this arming.
  impl_->cutHappened = false;
}

bool PowerCutFs::cutNow(CutMode mode, uint64_t seed) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->cutAt = 0;
  impl_->victim = 0;
  // Returns true when the power was already off, that is, when the armed cut happened. Nothing
  // more is done then.
  if (impl_->powerOff) {
    return true;
  }
  impl_->cut(mode, seed);
  return false;
}

bool PowerCutFs::cutHappened() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->cutHappened;
}

void PowerCutFs::powerOn() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Nothing is restored here: the cut has already made the live state what the disk held.
  impl_->powerOff = false;
  impl_->cutAt = 0;
  impl_->victim = 0;
}

#else // no libfuse3 at build time

struct PowerCutFs::Impl {};

// Without libfuse3 no file system can be made, and every other member below does nothing.
std::unique_ptr<PowerCutFs> PowerCutFs::mount(std::string *why) {
  *why = "built without libfuse3 (scripts/setup-debian.sh installs libfuse3-dev and fuse3)";
  return nullptr;
}

PowerCutFs::PowerCutFs(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PowerCutFs::~PowerCutFs() = default;

const std::string &PowerCutFs::path() const {
  static const std::string none;
  return none;
}
uint64_t PowerCutFs::changes() const {
  return 0;
}
void PowerCutFs::cutAfter(uint64_t, CutMode, uint64_t, pid_t) {}
bool PowerCutFs::cutNow(CutMode, uint64_t) {
  return false;
}
bool PowerCutFs::cutHappened() const {
  return false;
}
void PowerCutFs::powerOn() {}

#endif

namespace {

// Forks a child that waits for a byte on a pipe and then runs operation; the child's pid,
// with the pipe's write end in *go (-1 and a failure when no child can be made).
pid_t startHeldChild(const std::function<int()> &operation, int *go) {
  int gate[2];
  // The gate holds the child until release, so the parent can arm the cut with the child's pid
  // before the operation starts.
  if (pipe2(gate, O_CLOEXEC) != 0) {
    return -1;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(gate[1]);
    char byte = 0;
    // A read interrupted by a signal is retried. End of file, from the write end being closed,
    // also lets the child go.
    while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(gate[0]);
    // _exit ends the child with the operation's return value, without running exit handlers or the
    // test framework's teardown.
    _exit(operation());
  }
  close(gate[0]);
  if (child < 0) {
    close(gate[1]);
    return -1;
  }
  *go = gate[1];
  return child;
}

void release(int go) {
  const char byte = 'g';
  // The result is ignored, because closing the write end alone also releases the child.
  const ssize_t sent = write(go, &byte, 1);
  static_cast<void>(sent);
  close(go);
}

} // namespace

CutRun runWithCut(PowerCutFs &fs, uint64_t at, CutMode mode, uint64_t seed,
                  const std::function<int()> &operation) {
  CutRun run;
  int go = -1;
  const pid_t child = startHeldChild(operation, &go);
  if (child < 0) {
    return run;
  }
  // Armed before release, so every change the child makes is counted against the armed point, and
  // the child is the one killed.
  fs.cutAfter(at, mode, seed, child);
  release(go);
  run.endStatus = waitEndStatus(child);
  // Read before cutNow, because any cut sets cutHappened.
  run.cutDuringOperation = fs.cutHappened();
  // Every run ends in a cut, including a run with no armed point. When the armed cut already
  // happened, cutNow does nothing.
  fs.cutNow(mode, seed);
  // The power comes back so that the check and the next setUp can use the mount.
  fs.powerOn();
  return run;
}

uint64_t countOperations(PowerCutFs &fs, const std::function<int()> &operation, int *endStatus) {
  // The counter only grows, so the difference before and after is the number of changes the
  // operation made.
  const uint64_t before = fs.changes();
  int go = -1;
  const pid_t child = startHeldChild(operation, &go);
  if (child < 0) {
    *endStatus = -1;
    return 0;
  }
  // Nothing is armed, so the operation runs to its end without a cut.
  release(go);
  *endStatus = waitEndStatus(child);
  return fs.changes() - before;
}

void emptyFileSystem(PowerCutFs &fs) {
  // Removes each top-level name. The fsync of the mount root below makes those removals durable,
  // so a later cut does not bring the names back.
  for (const std::string &name : listDir(fs.path())) {
    removeTree(fs.file(name));
  }
  const int fd = open(fs.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // ASSERT returns from this function at once when the root cannot be opened.
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0, fsync(fd));
  close(fd);
}

int sweepCuts(PowerCutFs &fs, const CutSweep &sweep) {
  SCOPED_TRACE(sweep.name);
  sweep.setUp();
  // Catches a fatal assertion made inside setUp.
  if (::testing::Test::HasFatalFailure()) {
    return 0;
  }
  int endStatus = -1;
  // A first run without a cut measures how many changes the operation makes.
  const uint64_t total = countOperations(fs, sweep.operation, &endStatus);
  EXPECT_EQ(0, endStatus) << "the operation fails without a cut";
  EXPECT_GT(total, 0u);
  int cuts = 0;
  // Point total + 1 is the moment after the operation returned: what it made durable stays.
  for (uint64_t point = 1; point <= total + 1; ++point) {
    // Example: with total 3 the points are 1 to 4, and point 4 arms nothing, so runWithCut cuts
    // only after the return.
    const uint64_t at = point <= total ? point : 0;
    for (int round = 0; round <= sweep.seedsPerPoint; ++round) {
      // Round 0 always drops what was not flushed. Each further round keeps a random prefix
      // instead.
      const CutMode mode = round == 0 ? CutMode::dropUnflushed : CutMode::keepPrefix;
      // Each seed is distinct: point 2, round 1 gives 2001.
      const uint64_t seed = point * 1000 + static_cast<uint64_t>(round);
      SCOPED_TRACE(
          (at == 0 ? std::string("cut after the operation returned")
                   : "cut after operation " + std::to_string(at) + " of " + std::to_string(total)) +
          ", " + cutModeName(mode) +
          (round == 0 ? std::string() : ", seed " + std::to_string(seed)));
      // Set up again before every run, because the previous run left the file system after its
      // cut.
      sweep.setUp();
      if (::testing::Test::HasFatalFailure()) {
        return cuts;
      }
      const CutRun run = runWithCut(fs, at, mode, seed, sweep.operation);
      ++cuts;
      sweep.check(run);
      if (::testing::Test::HasFatalFailure()) {
        return cuts;
      }
    }
  }
  std::cout << "[ power cut] " << sweep.name << ": " << total << " counted operations, " << cuts
            << " cuts tried (after each operation and after the return, " << 1 + sweep.seedsPerPoint
            << " cuts at each)\n";
  return cuts;
}

} // namespace testsupport
