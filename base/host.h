// SPDX-License-Identifier: MIT
// The host name for the headers of the library's own error reports.
#ifndef KVXRT_BASE_HOST_H
#define KVXRT_BASE_HOST_H

// Host name of this machine: the buffer's size bytes are cleared, "NONAME" written (at most
// size - 1 characters), then the system's host name read over it, at most size - 1 characters,
// last byte NUL. Returns 1 for a null buffer or a size below 1 (nothing written); otherwise 0,
// or -1 when the system's query failed (the buffer then normally still holds "NONAME"). The
// same answer as vGetHostName, without starting the socket layer, so that the diagnostics,
// which sit below the platform services, can use it.
int ptmHostName(char *buffer, int size);

#endif // KVXRT_BASE_HOST_H
