// SPDX-License-Identifier: MIT
// User, environment and host queries.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include "base/features.h"
#if KVXRT_HAVE_GETAUXVAL
#include <sys/auxv.h>
#endif

#include "base/wrapper.h"
#include "kvxrt/base/lock.h"
#include "kvxrt/platform/net.h"
#include "kvxrt/platform/query.h"
#include "kvxrt/text.h"
#include "kvxrt/vmsg.h"
#include "platform/secure_env.h"

namespace {

constexpr int kMsgNoHomeDir = VQUERY_ERR_NO_HOME_DIR;
constexpr int kMsgNoWebRoot = VQUERY_ERR_NO_WEB_ROOT;
constexpr int kEnvScratchSize = 80;
constexpr int kLoginNameSize = 256;
constexpr const char *kNameVariables[] = {"USER", "LOGNAME"};

// Copies at most size - 1 characters of text and makes the buffer's last byte NUL as well.
void putText(char *buffer, int size, const char *text) {
  vStrCopyBounded(buffer, static_cast<size_t>(size), text, 0);
  buffer[size - 1] = '\0';
}

// Looks up the password entry of uid and hands it to use(). Returns 0 when the entry was found
// and used, otherwise the lookup's error number (ENOENT when there is no entry). The working
// storage of the reentrant lookup lives on the stack, with one larger heap attempt for
// systems whose entries do not fit.
template <typename Use> int withPasswdEntry(uid_t uid, Use use) {
  char stackBuffer[4096];
  struct passwd entry;
  struct passwd *found = nullptr;
  int rc = getpwuid_r(uid, &entry, stackBuffer, sizeof stackBuffer, &found);
  if (rc == ERANGE) {
    constexpr uint32_t kLargeSize = 65536;
    char *large = static_cast<char *>(ptmMalloc(kLargeSize));
    if (large == nullptr) {
      return ENOMEM;
    }
    rc = getpwuid_r(uid, &entry, large, kLargeSize, &found);
    if (rc == 0 && found != nullptr) {
      use(*found);
    }
    std::free(large);
    return rc != 0 ? rc : (found != nullptr ? 0 : ENOENT);
  }
  if (rc != 0) {
    return rc;
  }
  if (found == nullptr) {
    return ENOENT;
  }
  use(*found);
  return 0;
}

// The value of variable name, or null when it is unset or the process runs in
// secure-execution mode.
const char *trustedValue(const char *name) {
#if KVXRT_HAVE_SECURE_GETENV
  return secure_getenv(name);
#else
  return vSecureExecution() ? nullptr : std::getenv(name);
#endif
}

// Appends a variable's value (a copy that this call frees) to the text in buffer, as vGetenv
// documents. -2 for a null value.
int appendValue(char *value, char *buffer, int length) {
  if (value == nullptr) {
    return VQUERY_ERR_FAILED;
  }
  // length is the capacity of the whole buffer: the text already there and the value share
  // its length - 1 characters.
  size_t capacity = static_cast<size_t>(length);
  size_t used = strnlen(buffer, capacity);
  if (used == capacity) {
    used = capacity - 1;
  }
  size_t take = strnlen(value, capacity - 1 - used);
  std::memcpy(buffer + used, value, take);
  buffer[used + take] = '\0';
  std::free(value);
  return 0;
}

} // namespace

bool vSecureExecution() {
#if KVXRT_HAVE_GETAUXVAL
  // The kernel's own verdict, which also covers a set-id program that has since dropped
  // its privileges and one given file capabilities.
  return getauxval(AT_SECURE) != 0;
#elif KVXRT_HAVE_ISSETUGID
  return issetugid() != 0;
#else
  return getuid() != geteuid() || getgid() != getegid();
#endif
}

char *vGetenvCopyTrusted(const char *name) {
  if (name == nullptr) {
    return nullptr;
  }
  const char *value = trustedValue(name);
  if (value == nullptr || value[0] == '\0') {
    return nullptr;
  }
  return kvxrt::copyText(value);
}

extern "C" {

int vGetUserName(char *buffer, int size) {
  if (buffer == nullptr || size < 1) {
    return 0;
  }
  putText(buffer, size, "NONAME");

  bool found = false;
  withPasswdEntry(getuid(), [&](const struct passwd &entry) {
    if (entry.pw_name != nullptr && entry.pw_name[0] != '\0') {
      putText(buffer, size, entry.pw_name);
      found = true;
    }
  });
  if (found) {
    return 0;
  }

  char login[kLoginNameSize];
  if (getlogin_r(login, sizeof login) == 0 && login[0] != '\0') {
    login[kLoginNameSize - 1] = '\0';
    putText(buffer, size, login);
    return 0;
  }

  // A set-id program's environment is its caller's: there these variables are not asked.
  for (const char *variable : kNameVariables) {
    char *value = vGetenvCopyTrusted(variable);
    if (value != nullptr) {
      char scratch[kEnvScratchSize];
      putText(scratch, kEnvScratchSize, value);
      std::free(value);
      putText(buffer, size, scratch);
      return 0;
    }
  }
  return 0;
}

int vGetUserHomeDir(vmsgContext *context, char *buffer) {
  if (buffer == nullptr) {
    return VQUERY_ERR_FAILED;
  }
  putText(buffer, VQUERY_PATH_SIZE, "NODIR");
  int rc = withPasswdEntry(getuid(), [&](const struct passwd &entry) {
    if (entry.pw_dir != nullptr) {
      putText(buffer, VQUERY_PATH_SIZE, entry.pw_dir);
    }
  });
  if (rc == 0) {
    return 0;
  }
  vmsgAdd(context, vmsgUtilTable, kMsgNoHomeDir, VMSG_WARNING, "", std::strerror(rc));
  return kMsgNoHomeDir;
}

int vGetenv(const char *name, char *buffer, int length) {
  if (name == nullptr || buffer == nullptr || length < 1) {
    return VQUERY_ERR_FAILED;
  }
  return appendValue(vGetenvCopy(name), buffer, length);
}

int vGetWebServerRoot(vmsgContext *context, const char *reserved, char *buffer, int length) {
  (void)reserved;
  // The web root decides which files the program serves: a set-id program does not take it
  // from its caller.
  if (buffer == nullptr || length < 1 ||
      appendValue(vGetenvCopyTrusted("WEB_ROOT_DIR"), buffer, length) != 0) {
    vmsgAdd(context, vmsgUtilTable, kMsgNoWebRoot, VMSG_ERROR, "WEB_ROOT_DIR");
    return kMsgNoWebRoot;
  }
  return 0;
}

int vGetHostName(char *buffer, int size) {
  if (buffer == nullptr || size < 1) {
    return VQUERY_ERR_BAD_BUFFER;
  }
  std::memset(buffer, 0, static_cast<size_t>(size));
  putText(buffer, size, "NONAME");
  int rc = vGetHostNameRaw(buffer, static_cast<size_t>(size - 1));
  buffer[size - 1] = '\0';
  return rc;
}

int vGetRealUserId(uint32_t *uid) {
  if (uid == nullptr) {
    return VQUERY_ERR_FAILED;
  }
  *uid = static_cast<uint32_t>(getuid());
  return 0;
}

int vGetEffectiveUserId(uint32_t *uid) {
  if (uid == nullptr) {
    return VQUERY_ERR_FAILED;
  }
  *uid = static_cast<uint32_t>(geteuid());
  return 0;
}

int vGetProcessId(uint32_t *pid) {
  if (pid == nullptr) {
    return VQUERY_ERR_FAILED;
  }
  pid_t id = getpid();
  *pid = static_cast<uint32_t>(id);
  return id < 1 ? VQUERY_ERR_FAILED : 0;
}

} // extern "C"
