// SPDX-License-Identifier: MIT
// The messages a test reads back from a message context.
#ifndef KVXRT_TESTS_SUPPORT_MESSAGES_H
#define KVXRT_TESTS_SUPPORT_MESSAGES_H

#include <string>
#include <vector>

#include "kvxrt/vmsg.h"

namespace testsupport {

// The text of message i as vmsgGetText gives it; a failing call is a test failure.
std::string messageText(const vmsgContext &context, int i);

// Every message of the context as vmsgGetText gives it, oldest first.
std::vector<std::string> messageTexts(const vmsgContext &context);

// Every message as the context's records hold it, read without calling the library (so that
// reading them allocates and reports nothing); "(null)" for an empty slot.
std::vector<std::string> storedMessages(const vmsgContext &context);

} // namespace testsupport

#endif // KVXRT_TESTS_SUPPORT_MESSAGES_H
