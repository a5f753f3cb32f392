// SPDX-License-Identifier: MIT
// Environment lookups that a set-id program must not trust.
#ifndef KVXRT_PLATFORM_SECURE_ENV_H
#define KVXRT_PLATFORM_SECURE_ENV_H

// True in secure-execution mode: the program runs set-user-id or set-group-id (or with other
// privileges the system granted at exec), so its environment comes from a less privileged
// caller.
bool vSecureExecution();

// As vGetenvCopy, but null in secure-execution mode, as if the variable were unset. For the
// variables that decide whom the process acts for or what it runs: USER, LOGNAME, PATH.
char *vGetenvCopyTrusted(const char *name);

#endif // KVXRT_PLATFORM_SECURE_ENV_H
