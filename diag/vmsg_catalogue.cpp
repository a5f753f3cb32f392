// SPDX-License-Identifier: MIT
// The catalogue of the general utilities. Element N % 100 holds the text of message N;
// 142 and 149 have no text.
#include "kvxrt/vmsg.h"

#include <iterator>

// Read by messageFormat in vmsg.cpp: element 0 is the prefix of each line and element 1 the
// highest index, so message 105 takes index 5, "Unable to open `%s': %s.", and at Error severity
// becomes "Error   (QEL0105): Unable to open ..." with its two string arguments. Indexes below 2
// or above 53, such as that of 154, and the null rows give "Error encountered." instead. The
// closing "" ends the rows, so a larger number in element 1 reaches no row past it. Texts here
// with no '%' are printed as written.
vmsgTable vmsgUtilTable = {
    "QEL",
    "53",
    "Failed to open socket%s: %s.",
    "Bind failed%s: %s.",
    "Unable to set queue length%s: %s.",
    "Unable to open `%s': %s.",
    "Connect failed%s: %s.",
    "Unable to get host name: %s.",
    "Send failed%s: %s.",
    "Receive failed%s: %s.",
    "Select failed%s: %s.",
    "Accept failed%s: %s.",
    "`%s' is not a valid date.",
    "The date `%s' is not in the valid range of dates.",
    "Unable to remove `%s': %s.",
    "Unable to create directory `%s': %s.",
    "`%s' not readable: %s.",
    "`%s' not writable: %s.",
    "Unable to find `%s': %s.",
    "Unable to rename `%s': %s.",
    "Severe internal error #%d.",
    "Out of heap memory.",
    "Sendto failed%s: %s.",
    "Recvfrom failed%s: %s.",
    "Connection timed out.",
    "Premature end of input.",
    "`%s' is not a regular or plain file.",
    "`%s' is not an executable file.",
    "Unable to determine current working directory%s: %s.",
    "Unable to execute shell command.",
    "Unable to obtain a temporary file name.",
    "Rsh to host %s failed: %s.",
    "Unable to parse date `%s'.",
    "Invalid month `%s' in date.",
    "Invalid day `%s' in date.",
    "Resolved path `%s' to `%s'.",
    "Unable to determine user's home directory%s: %s.",
    "`%s' is not a directory.",
    "Winsock initialization failed.",
    "Winsock DLL does not have the expected version.",
    "Unable to read the directory: `%s'.",
    "Permission denied. You must be super-user to run this program.",
    nullptr, // 142
    "Filename `%s' too long: maximum length allowed is %d.",
    "fork(2) failed.",
    "execve(2) `%s' failed.",
    "dup2(2) failed.",
    "waitpid() failed for process %d: %s.",
    "sigaction(2) failed for signal %d: %s.",
    nullptr, // 149
    "Unable to determine Web Server root directory.  Please set environment variable %s to "
    "the full path of the root directory and restart.",
    "Unable to create link named `%s': %s.",
    "Client%s attempting to send a message of length %d. This exceeds nmaximum allowed size "
    "%d.",
    "Unable to perorm ioctl%s: %s.",
    "",
};

// Prefix, highest index, texts 2..53, closing "".
static_assert(std::size(vmsgUtilTable) == 55);
