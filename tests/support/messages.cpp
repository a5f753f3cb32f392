// SPDX-License-Identifier: MIT
#include "support/messages.h"

#include <gtest/gtest.h>

namespace testsupport {

std::string messageText(const vmsgContext &context, int i) {
  char text[VMSG_BUF_SIZE];
  EXPECT_EQ(0, vmsgGetText(&context, i, text, sizeof text));
  return text;
}

std::vector<std::string> messageTexts(const vmsgContext &context) {
  std::vector<std::string> out;
  int count = 0;
  // When vmsgGetCount fails, count stays 0 and no message is read.
  EXPECT_EQ(0, vmsgGetCount(&context, &count));
  for (int i = 0; i < count; ++i) {
    out.push_back(messageText(context, i));
  }
  return out;
}

std::vector<std::string> storedMessages(const vmsgContext &context) {
  std::vector<std::string> out;
  // Reads the context's count and message slots directly, so a null slot shows as "(null)" instead
  // of failing.
  for (int i = 0; i < context.count; ++i) {
    out.emplace_back(context.messages[i] != nullptr ? context.messages[i] : "(null)");
  }
  return out;
}

} // namespace testsupport
