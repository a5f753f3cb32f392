// SPDX-License-Identifier: MIT
// Message contexts: line building, collection rules, readers, printing and word wrap.
#include "kvxrt/vmsg.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kvxrt/base/lock.h"
#include "kvxrt/testing.h"
#include "support/messages.h"

namespace {

// A context that is cleared when the test ends, so that ASan's leak check sees every copy
// given back.
struct Context {
  // Value-initialized, so count, severity and every slot start at zero or null. That is the same
  // state vmsgInit gives fresh memory in InitEmptiesFreshMemory, so these contexts never need
  // vmsgInit.
  vmsgContext ctx{};
  // Runs on every way out of a test body, including after a failed ASSERT, so copies still held in
  // the slots are given back; vmsgClear also accepts a null context, as
  // NullContextIsIgnoredByEveryOperation shows.
  ~Context() { vmsgClear(&ctx); }
  vmsgContext *operator->() { return &ctx; }
  vmsgContext *get() { return &ctx; }
};

// Lists the stored lines in slot order as strings, so a whole context compares in one EXPECT_EQ. A
// null slot comes back as the out-of-heap-memory text, as FailedCopyLeavesACountedNullSlot
// expects.
std::vector<std::string> texts(const vmsgContext *ctx) {
  return testsupport::messageTexts(*ctx);
}

std::string wrap(const std::string &source, int size = 8192) {
  // Filled with 'Z' rather than zeros, so a result left unterminated does not read back as a clean
  // string. The default size of 8192 is large enough that the hand-written cases are never cut.
  std::vector<char> destination(static_cast<size_t>(size), 'Z');
  vmsgWrap(source.c_str(), destination.data(), size);
  // Reads up to the first NUL, so the string returned is what a caller of vmsgWrap would see in
  // its destination.
  return destination.data();
}

// Hanging indent of continuation lines: "Error   (QEL0121):" has its colon at index 17, and the
// indent is the colon's index plus two, the same rule RandomLinesStayInsideTheDestination computes
// as colon + 2.
const std::string kIndent(19, ' ');

class AllocGuard {
public:
  // With (0, 1) the next allocation fails, which is how the failed-copy tests make an add lose its
  // copy. The destructor lifts the rule at the end of the enclosing block, so later adds and the
  // cleanup run normally.
  AllocGuard(long skip, long count) { ptmAllocFailAfter(skip, count); }
  ~AllocGuard() { ptmAllocFailClear(); }
};

struct FileCloser {
  // Deleter for the temporary stream in printed, so the file is closed on every path out of it.
  void operator()(FILE *f) const { std::fclose(f); }
};

std::string printed(const vmsgContext *ctx, int withHeader) {
  std::unique_ptr<FILE, FileCloser> stream(std::tmpfile());
  EXPECT_NE(stream, nullptr);
  EXPECT_EQ(vmsgPrint(ctx, stream.get(), withHeader), 0);
  // Writing leaves the file position after the output, so the stream is rewound before being read
  // back in 512-byte chunks until fread returns zero.
  std::rewind(stream.get());
  std::string out;
  char chunk[512];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, stream.get())) > 0) {
    out.append(chunk, n);
  }
  return out;
}

// ---- Line building ---------------------------------------------------------------------

// A reporting module that forwards its own variable arguments.
void addForwarded(vmsgContext *ctx, int number, ...) {
  va_list args;
  va_start(args, number);
  // The severity is fixed at warning, which is why the forwarded case expects the Warning label;
  // va_start must name the last fixed parameter, here number.
  vmsgAddV(ctx, vmsgUtilTable, number, VMSG_WARNING, args);
  va_end(args);
}

TEST(VmsgLine, CatalogueNumberAndSeverityGiveLabelIdentifierAndText) {
  // Element 0 is the identifier prefix, element 1 the highest index as text, and rows start at
  // element 2. This catalogue claims rows up to 5 but ends at element 4, which holds an empty
  // string, and element 3 is null.
  static vmsgTable shortTable = {"ABC", "5", "First %s.", nullptr, ""};
  struct Case {
    const char *name;
    std::function<void(vmsgContext *)> add;
    const char *expected;
  };
  // The row is taken from the number's last two digits: 153 and 53 give the same text, and 202
  // gives row 2 of shortTable. The identifier shows the whole number. A row of 0 or 1, a row past
  // the highest, a row with no text and a negative number all fall back to "Error encountered.".
  // vmsgAddText stores its text unformatted, so "%s" survives.
  const Case cases[] = {
      {"utility 121 error", [](vmsgContext *c) { vmsgAdd(c, vmsgUtilTable, 121, VMSG_ERROR); },
       "Error   (QEL0121): Out of heap memory."},
      {"index above the highest",
       [](vmsgContext *c) { vmsgAdd(c, vmsgUtilTable, 191, VMSG_WARNING); },
       "Warning (QEL0191): Error encountered."},
      {"no catalogue", [](vmsgContext *c) { vmsgAdd(c, nullptr, 7, VMSG_FATAL); },
       "Fatal   (ERR0007): Error encountered."},
      {"message label", [](vmsgContext *c) { vmsgAdd(c, vmsgUtilTable, 124, VMSG_MESSAGE); },
       "Message (QEL0124): Connection timed out."},
      {"string arguments",
       [](vmsgContext *c) { vmsgAdd(c, vmsgUtilTable, 105, VMSG_ERROR, "/tmp/x", "No access"); },
       "Error   (QEL0105): Unable to open `/tmp/x': No access."},
      {"detail glued to the word",
       [](vmsgContext *c) { vmsgAdd(c, vmsgUtilTable, 102, VMSG_ERROR, " on port 7", "Busy"); },
       "Error   (QEL0102): Failed to open socket on port 7: Busy."},
      {"integer argument", [](vmsgContext *c) { vmsgAdd(c, vmsgUtilTable, 120, VMSG_FATAL, 42); },
       "Fatal   (QEL0120): Severe internal error #42."},
      {"two blanks kept in 150",
       [](vmsgContext *c) { vmsgAdd(c, vmsgUtilTable, 150, VMSG_ERROR, "WEB_ROOT_DIR"); },
       "Error   (QEL0150): Unable to determine Web Server root directory.  Please set "
       "environment variable WEB_ROOT_DIR to the full path of the root directory and "
       "restart."},
      {"odd spelling in 152",
       [](vmsgContext *c) { vmsgAdd(c, vmsgUtilTable, 152, VMSG_ERROR, "", 9000, 8192); },
       "Error   (QEL0152): Client attempting to send a message of length 9000. This exceeds "
       "nmaximum allowed size 8192."},
      {"odd spelling in 153",
       [](vmsgContext *c) { vmsgAdd(c, vmsgUtilTable, 153, VMSG_ERROR, "", "Bad fd"); },
       "Error   (QEL0153): Unable to perorm ioctl: Bad fd."},
      {"highest index",
       [](vmsgContext *c) { vmsgAdd(c, vmsgUtilTable, 153 - 100, VMSG_ERROR, "", "x"); },
       "Error   (QEL0053): Unable to perorm ioctl: x."},
      {"number without text (142)",
       [](vmsgContext *c) { vmsgAdd(c, vmsgUtilTable, 142, VMSG_ERROR); },
       "Error   (QEL0142): Error encountered."},
      {"index 1 is the highest index, not a text",
       [](vmsgContext *c) { vmsgAdd(c, vmsgUtilTable, 101, VMSG_ERROR); },
       "Error   (QEL0101): Error encountered."},
      {"index 0", [](vmsgContext *c) { vmsgAdd(c, vmsgUtilTable, 100, VMSG_ERROR); },
       "Error   (QEL0100): Error encountered."},
      {"negative number", [](vmsgContext *c) { vmsgAdd(c, vmsgUtilTable, -121, VMSG_ERROR); },
       "Error   (QEL-121): Error encountered."},
      {"catalogue claiming more rows than it has",
       [](vmsgContext *c) { vmsgAdd(c, shortTable, 4, VMSG_ERROR); },
       "Error   (ABC0004): Error encountered."},
      {"null row of a short catalogue",
       [](vmsgContext *c) { vmsgAdd(c, shortTable, 3, VMSG_ERROR); },
       "Error   (ABC0003): Error encountered."},
      {"row of a short catalogue",
       [](vmsgContext *c) { vmsgAdd(c, shortTable, 202, VMSG_ERROR, "one"); },
       "Error   (ABC0202): First one."},
      {"arguments forwarded as a va_list",
       [](vmsgContext *c) { addForwarded(c, 147, 12, "No child"); },
       "Warning (QEL0147): waitpid() failed for process 12: No child."},
      {"text added as is",
       [](vmsgContext *c) { EXPECT_EQ(vmsgAddText(c, "free text: 100%s", VMSG_ERROR), 0); },
       "free text: 100%s"},
  };
  // A fresh Context per case, so one case's stored lines and severity can't affect the next; each
  // add must leave exactly one line.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    c.add(ctx.get());
    EXPECT_EQ(texts(ctx.get()), std::vector<std::string>{c.expected});
  }
}

TEST(VmsgLine, SeverityLabels) {
  struct Case {
    uint32_t severity;
    const char *prefix;
  };
  // Labels are padded to seven characters, so the identifier always starts in the same column. Any
  // severity other than the four named ones, here 4, 9 and the largest uint32_t, gets the Error
  // label.
  const Case cases[] = {
      {VMSG_MESSAGE, "Message (ERR0007): "},
      {VMSG_WARNING, "Warning (ERR0007): "},
      {VMSG_ERROR, "Error   (ERR0007): "},
      {VMSG_FATAL, "Fatal   (ERR0007): "},
      {4, "Error   (ERR0007): "},
      {9, "Error   (ERR0007): "},
      {0xFFFFFFFFu, "Error   (ERR0007): "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.severity);
    char buffer[64];
    // Filling the buffer with 'Z' makes EXPECT_STREQ fail unless vmsgMakePrefix writes its own
    // terminator.
    std::memset(buffer, 'Z', sizeof buffer);
    // A null catalogue gives the identifier prefix ERR.
    vmsgMakePrefix(nullptr, 7, c.severity, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, c.prefix);
  }
}

TEST(VmsgLine, PrefixNumbersAsPrintfWritesThem) {
  // The number is zero-padded to four characters with the sign counted in the width, so -3 becomes
  // -003. 10000 and -12345 are wider than four and are written whole, making the prefix longer.
  const std::pair<int, const char *> cases[] = {{0, "Error   (ERR0000): "},
                                                {9999, "Error   (ERR9999): "},
                                                {10000, "Error   (ERR10000): "},
                                                {-3, "Error   (ERR-003): "},
                                                {-12345, "Error   (ERR-12345): "}};
  for (const auto &[number, expected] : cases) {
    SCOPED_TRACE(number);
    char buffer[64];
    vmsgMakePrefix(nullptr, number, VMSG_ERROR, buffer, sizeof buffer);
    EXPECT_STREQ(expected, buffer);
  }
}

TEST(VmsgLine, PrefixIsCutToTheBuffer) {
  struct Case {
    int size;
    const char *expected;
  };
  // A size of n holds at most n - 1 characters and a terminator. 19 bytes keep "Warning
  // (QEL0121):" without its trailing blank, 20 bytes keep the whole 19-character prefix, and a
  // size of 1 leaves only the terminator.
  const Case cases[] = {{1, ""},
                        {4, "War"},
                        {9, "Warning "},
                        {12, "Warning (QE"},
                        {19, "Warning (QEL0121):"},
                        {20, "Warning (QEL0121): "}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    // One byte more than the stated size is allocated and filled with 'Z', so the check after the
    // call catches a write one past the size.
    std::vector<char> buffer(static_cast<size_t>(c.size) + 1, 'Z');
    vmsgMakePrefix(vmsgUtilTable, 121, VMSG_WARNING, buffer.data(), c.size);
    EXPECT_STREQ(buffer.data(), c.expected);
    EXPECT_EQ(buffer[static_cast<size_t>(c.size)], 'Z') << "written past the buffer";
  }
  // A null buffer is accepted and ignored; the call only has to return.
  vmsgMakePrefix(vmsgUtilTable, 121, VMSG_WARNING, nullptr, 20);
  char untouched = 'Z';
  // With a size of 0, not even the terminator may be written.
  vmsgMakePrefix(vmsgUtilTable, 121, VMSG_WARNING, &untouched, 0);
  EXPECT_EQ(untouched, 'Z');
}

TEST(VmsgLine, OverlongTextIsCutToTheLineBuffer) {
  // 5000 characters is longer than one line buffer, so both the formatted catalogue line and the
  // unformatted text are cut. Each stored line then reports exactly VMSG_BUF_SIZE as its length.
  const std::string detail(5000, 'd');
  Context ctx;
  vmsgAdd(ctx.get(), vmsgUtilTable, 105, VMSG_ERROR, detail.c_str(), "x");
  vmsgAddText(ctx.get(), detail.c_str(), VMSG_ERROR);
  int length = 0;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(vmsgGetLength(ctx.get(), i, &length), 0);
    EXPECT_EQ(length, VMSG_BUF_SIZE);
  }
}

// ---- Collection rules --------------------------------------------------------------------

TEST(VmsgContext, SeverityOnlyRises) {
  struct Case {
    const char *name;
    std::vector<uint32_t> added;
    uint32_t expected;
  };
  // Severity is the largest value added so far, compared as unsigned: 0xFFFFFFFF stays above
  // VMSG_FATAL, and 9 replaces it. With nothing added, the severity stays 0.
  const Case cases[] = {
      {"empty", {}, 0},
      {"raised", {VMSG_WARNING, VMSG_FATAL}, VMSG_FATAL},
      {"not lowered", {VMSG_FATAL, VMSG_MESSAGE}, VMSG_FATAL},
      {"unknown severity above fatal", {VMSG_FATAL, 9}, 9},
      {"unsigned comparison", {0xFFFFFFFFu, VMSG_FATAL}, 0xFFFFFFFFu},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    // Each add gets the next number, so no two lines are identical. A duplicate line is dropped
    // before the severity is raised, which would hide the rule being tested.
    int number = 102;
    for (uint32_t severity : c.added) {
      vmsgAdd(ctx.get(), vmsgUtilTable, number++, severity, "", "");
    }
    // Preset to a value no case expects, to show the reader writes the severity instead of leaving
    // it.
    uint32_t severity = 77;
    EXPECT_EQ(vmsgGetSeverity(ctx.get(), &severity), 0);
    EXPECT_EQ(severity, c.expected);
  }
}

TEST(VmsgContext, IdenticalLinesAreKeptOnce) {
  Context ctx;
  // Counts allocations around the two adds: the first stores one copy, and the identical second
  // add must allocate nothing.
  const unsigned long before = ptmAllocCount();
  vmsgAdd(ctx.get(), vmsgUtilTable, 105, VMSG_ERROR, "a", "b");
  vmsgAdd(ctx.get(), vmsgUtilTable, 105, VMSG_ERROR, "a", "b");
  EXPECT_EQ(ptmAllocCount() - before, 1u) << "a duplicate allocates nothing";
  EXPECT_EQ(ctx->count, 1);

  // Severity 9 carries the same label as VMSG_ERROR: the same line, dropped before the
  // severity could be raised.
  vmsgAdd(ctx.get(), vmsgUtilTable, 105, 9, "a", "b");
  // Severity 9 also gets the Error label, so the line matches the stored one and is dropped. The
  // severity therefore stays VMSG_ERROR although 9 is higher.
  EXPECT_EQ(ctx->count, 1);
  EXPECT_EQ(ctx->severity, VMSG_ERROR);

  vmsgAdd(ctx.get(), vmsgUtilTable, 105, VMSG_ERROR, "a", "c");
  vmsgAdd(ctx.get(), vmsgUtilTable, 105, VMSG_WARNING, "a", "b");
  // Free text identical to a stored catalogue line is also a duplicate, so lines are compared by
  // their finished text. The changed detail and the Warning label each make a distinct line,
  // leaving three.
  vmsgAddText(ctx.get(), "Error   (QEL0105): Unable to open `a': b.", VMSG_ERROR);
  EXPECT_EQ(texts(ctx.get()), (std::vector<std::string>{
                                  "Error   (QEL0105): Unable to open `a': b.",
                                  "Error   (QEL0105): Unable to open `a': c.",
                                  "Warning (QEL0105): Unable to open `a': b.",
                              }));
}

// A text without arguments makes the same line whenever it is added; the line follows the
// number, the severity and the catalogue's elements, even when the elements are replaced or
// rewritten in place between two adds, or a text before the number closes the catalogue.
TEST(VmsgContext, LinesWithoutArgumentsFollowWhatTheyAreBuiltFrom) {
  // Same layout as the catalogue tables: prefix, highest index "4", rows 2 to 4, then an empty
  // string. The pointers are not const, so elements can be replaced between adds.
  const char *catalogue[] = {"TST", "4", "Plain two.", "Plain three.", "With %s.", ""};
  Context ctx;
  // Every add passes "argument"; only row 4 has a %s to take it, and the other rows ignore it.
  const auto add = [&](int number, uint32_t severity) {
    vmsgAdd(ctx.get(), catalogue, number, severity, "argument");
  };
  add(2, VMSG_ERROR);
  // Same number, severity and texts as the previous add, so nothing is stored; the next add
  // changes only the severity, and that does store a line.
  add(2, VMSG_ERROR);
  add(2, VMSG_WARNING);
  add(3, VMSG_WARNING);
  add(4, VMSG_WARNING);
  // Identical to an earlier line although other lines came between, so it is dropped: all stored
  // lines are searched, not only the last.
  add(2, VMSG_WARNING);
  // A new pointer with a new text for row 2 gives a new line.
  catalogue[2] = "Replaced two.";
  add(2, VMSG_WARNING);
  // Only the prefix changed, so the identifier differs and the line is new although the text is
  // the same.
  catalogue[0] = "NEW";
  add(2, VMSG_WARNING);
  // A catalogue rebuilt in place: the same addresses, other texts.
  char prefix[] = "ONE";
  char text[] = "In place.";
  catalogue[0] = prefix;
  catalogue[2] = text;
  add(2, VMSG_WARNING);
  // Editing the array in place keeps the element's address but changes its content, and a new line
  // results. Lines are told apart by content even when every element pointer is unchanged.
  text[0] = 'A';
  add(2, VMSG_WARNING);
  // Prefix edited in place: "ONE" becomes "TNE", which again makes a new line.
  prefix[0] = 'T';
  add(2, VMSG_WARNING);
  add(3, VMSG_WARNING);
  // An empty row ends the catalogue. Row 3 still points at "Plain three.", but it now lies after
  // the empty row 2, so the next add falls back to "Error encountered.".
  catalogue[2] = "";
  add(3, VMSG_WARNING);
  // Without a catalogue the number gives an ERR line, and the second identical add is dropped like
  // any other duplicate.
  vmsgAdd(ctx.get(), nullptr, 2, VMSG_WARNING);
  vmsgAdd(ctx.get(), nullptr, 2, VMSG_WARNING);
  EXPECT_EQ(texts(ctx.get()), (std::vector<std::string>{
                                  "Error   (TST0002): Plain two.",
                                  "Warning (TST0002): Plain two.",
                                  "Warning (TST0003): Plain three.",
                                  "Warning (TST0004): With argument.",
                                  "Warning (TST0002): Replaced two.",
                                  "Warning (NEW0002): Replaced two.",
                                  "Warning (ONE0002): In place.",
                                  "Warning (ONE0002): An place.",
                                  "Warning (TNE0002): An place.",
                                  "Warning (TNE0003): Plain three.",
                                  "Warning (TNE0003): Error encountered.",
                                  "Warning (ERR0002): Error encountered.",
                              }));
}

TEST(VmsgContext, FifteenSlotsKeepTheFirstFourteenAndTheNewest) {
  Context ctx;
  std::vector<std::string> added;
  // Twenty distinct texts for fifteen slots, so none is dropped as a duplicate.
  for (int i = 0; i < 20; ++i) {
    added.push_back("message " + std::to_string(i));
    vmsgAddText(ctx.get(), added.back().c_str(), VMSG_WARNING);
  }
  // Once the slots are full, each further add replaces the line in the last slot. Slots 0 to 13
  // keep messages 0 to 13, slot 14 ends with message 19, and the count stays at VMSG_MAX_MESSAGES.
  std::vector<std::string> expected(added.begin(), added.begin() + 14);
  expected.push_back(added[19]);
  EXPECT_EQ(texts(ctx.get()), expected);
  EXPECT_EQ(ctx->count, VMSG_MAX_MESSAGES);
}

TEST(VmsgContext, CountOutsideItsRangeIsTakenAsTheNearestBound) {
  Context ctx;
  // A count below zero is taken as zero, so the add lands in slot 0 and the context holds only
  // that line.
  ctx->count = -4;
  vmsgAddText(ctx.get(), "first", VMSG_ERROR);
  EXPECT_EQ(texts(ctx.get()), std::vector<std::string>{"first"});
}

TEST(VmsgContext, FailedCopyLeavesACountedNullSlot) {
  Context ctx;
  vmsgAddText(ctx.get(), "abc", VMSG_MESSAGE);
  {
    // The next allocation, the copy of the 121 line, fails.
    AllocGuard failNext(0, 1);
    vmsgAdd(ctx.get(), vmsgUtilTable, 121, VMSG_ERROR);
  }
  // The failed copy still takes a slot: the count rises to 2 and the slot stays null. The severity
  // becomes VMSG_FATAL although the line was added as an error.
  EXPECT_EQ(ctx->count, 2);
  EXPECT_EQ(ctx->messages[1], nullptr);
  EXPECT_EQ(ctx->severity, VMSG_FATAL);

  int length = 0;
  EXPECT_EQ(vmsgGetLength(ctx.get(), 0, &length), 0);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(vmsgGetLength(ctx.get(), 1, &length), 0);
  // A null slot reads as "Internal error: The system is out of heap memory.", 16 + 34 = 50
  // characters; the length, the text and the printed output all use that text.
  EXPECT_EQ(length, 50);
  EXPECT_EQ(texts(ctx.get()),
            (std::vector<std::string>{"abc", "Internal error: The system is out of heap memory."}));
  EXPECT_EQ(printed(ctx.get(), 0), "abc\nInternal error: The system is out of heap memory.\n");

  // The null slot is no duplicate of anything: the same message is stored this time.
  vmsgAdd(ctx.get(), vmsgUtilTable, 121, VMSG_ERROR);
  EXPECT_EQ(texts(ctx.get()).back(), "Error   (QEL0121): Out of heap memory.");
}

TEST(VmsgContext, FailedCopyKeepsAHigherSeverity) {
  Context ctx;
  // Severity 9 ranks above VMSG_FATAL (see SeverityOnlyRises). The failed copy that follows raises
  // the severity to fatal only when fatal is higher, so 9 stays.
  vmsgAddText(ctx.get(), "x", 9);
  AllocGuard failNext(0, 1);
  vmsgAddText(ctx.get(), "y", VMSG_WARNING);
  EXPECT_EQ(ctx->severity, 9u);
}

// ---- Readers ------------------------------------------------------------------------------

TEST(VmsgReaders, RefuseNullContextsPointersAndIndices) {
  Context ctx;
  vmsgAddText(ctx.get(), "abc", VMSG_WARNING);
  struct Case {
    const char *name;
    const vmsgContext *context;
    int index;
  };
  // Valid indices run from 0 to count - 1. With one line stored, 1 is refused although the slot
  // array is larger.
  const Case cases[] = {{"null context", nullptr, 0},
                        {"negative index", ctx.get(), -1},
                        {"index at count", ctx.get(), 1},
                        {"index past the slots", ctx.get(), VMSG_MAX_MESSAGES}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Preset outputs show that a refused read still clears them: the length becomes 0 and the
    // buffer an empty string, while the call returns -2.
    int length = 99;
    EXPECT_EQ(vmsgGetLength(c.context, c.index, &length), -2);
    EXPECT_EQ(length, 0);
    char buffer[8] = "ZZZZZZZ";
    EXPECT_EQ(vmsgGetText(c.context, c.index, buffer, sizeof buffer), -2);
    EXPECT_STREQ(buffer, "");
  }
  // Same rule for count and severity: a null context zeroes the output, and a null output pointer
  // returns -2.
  int count = 99;
  uint32_t severity = 99;
  EXPECT_EQ(vmsgGetCount(nullptr, &count), -2);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(vmsgGetSeverity(nullptr, &severity), -2);
  EXPECT_EQ(severity, 0u);
  EXPECT_EQ(vmsgGetCount(ctx.get(), nullptr), -2);
  EXPECT_EQ(vmsgGetSeverity(ctx.get(), nullptr), -2);
  EXPECT_EQ(vmsgGetLength(ctx.get(), 0, nullptr), -2);
  char untouched = 'Z';
  // A null buffer or a size of 0 is refused before anything is written, so untouched keeps its
  // 'Z'.
  EXPECT_EQ(vmsgGetText(ctx.get(), 0, nullptr, 8), -2);
  EXPECT_EQ(vmsgGetText(ctx.get(), 0, &untouched, 0), -2);
  EXPECT_EQ(untouched, 'Z');
}

TEST(VmsgReaders, TextIsCutToTheBuffer) {
  Context ctx;
  vmsgAddText(ctx.get(), "abcdef", VMSG_WARNING);
  {
    // The copy of "lost" fails, leaving slot 1 null; it reads back as the out-of-memory text.
    AllocGuard failNext(0, 1);
    vmsgAddText(ctx.get(), "lost", VMSG_WARNING);
  }
  struct Case {
    int index;
    int size;
    const char *expected;
  };
  // A size of n gives the first n - 1 characters: 4 bytes give "abc", and 9 bytes of the null
  // slot's text give "Internal".
  const Case cases[] = {{0, 1, ""}, {0, 4, "abc"}, {0, 7, "abcdef"}, {1, 9, "Internal"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + "/" + std::to_string(c.size));
    std::vector<char> buffer(static_cast<size_t>(c.size) + 1, 'Z');
    EXPECT_EQ(vmsgGetText(ctx.get(), c.index, buffer.data(), c.size), 0);
    EXPECT_STREQ(buffer.data(), c.expected);
    EXPECT_EQ(buffer[static_cast<size_t>(c.size)], 'Z') << "written past the buffer";
  }
}

TEST(VmsgReaders, NullContextIsIgnoredByEveryOperation) {
  // Each of these returns without touching anything. Only vmsgInit reports a null context with -2;
  // the adds, drops and clear return 0.
  vmsgAdd(nullptr, vmsgUtilTable, 121, VMSG_ERROR);
  EXPECT_EQ(vmsgAddText(nullptr, "x", VMSG_ERROR), 0);
  EXPECT_EQ(vmsgDropFirst(nullptr, 1), 0);
  EXPECT_EQ(vmsgKeepLast(nullptr, 0), 0);
  EXPECT_EQ(vmsgClear(nullptr), 0);
  EXPECT_EQ(vmsgInit(nullptr), -2);
  // printed also checks that vmsgPrint returns 0, so printing a null context succeeds and writes
  // nothing.
  EXPECT_EQ(printed(nullptr, 1), "");
  Context ctx;
  // A null text is refused with -2 and takes no slot.
  EXPECT_EQ(vmsgAddText(ctx.get(), nullptr, VMSG_ERROR), -2);
  EXPECT_EQ(ctx->count, 0);
  EXPECT_EQ(vmsgPrint(ctx.get(), nullptr, 1), -2);
}

TEST(VmsgReaders, InitEmptiesFreshMemory) {
  // A plain vmsgContext, not the Context wrapper, since the wrapper's destructor would pass these
  // fields to vmsgClear after the test.
  vmsgContext ctx;
  // Every byte is set to 0xA5 first, so each check shows vmsgInit wrote the field rather than
  // finding a zero already there.
  std::memset(&ctx, 0xA5, sizeof ctx);
  ASSERT_EQ(vmsgInit(&ctx), 0);
  EXPECT_EQ(ctx.count, 0);
  EXPECT_EQ(ctx.severity, 0u);
  for (char *slot : ctx.messages) {
    EXPECT_EQ(slot, nullptr);
  }
}

// ---- Dropping and keeping ---------------------------------------------------------------------

TEST(VmsgDispose, DropFirstAndKeepLast) {
  struct Case {
    const char *name;
    int (*op)(vmsgContext *, int);
    int n;
    std::vector<std::string> left;
    uint32_t severity;
  };
  // The starting lines are A (warning), B (error) and C (message), so the severity is VMSG_ERROR.
  // It is not recomputed from the lines left: dropping two leaves only the message C, yet the
  // severity stays VMSG_ERROR. It returns to 0 only when no line is left. A negative count drops
  // nothing and keeps nothing, and counts above three are taken as three.
  const Case cases[] = {
      {"drop one", vmsgDropFirst, 1, {"B", "C"}, VMSG_ERROR},
      {"drop two", vmsgDropFirst, 2, {"C"}, VMSG_ERROR},
      {"drop none", vmsgDropFirst, 0, {"A", "B", "C"}, VMSG_ERROR},
      {"drop negative", vmsgDropFirst, -1, {"A", "B", "C"}, VMSG_ERROR},
      {"drop all", vmsgDropFirst, 3, {}, 0},
      {"drop more than held", vmsgDropFirst, 8, {}, 0},
      {"keep one", vmsgKeepLast, 1, {"C"}, VMSG_ERROR},
      {"keep two", vmsgKeepLast, 2, {"B", "C"}, VMSG_ERROR},
      {"keep all", vmsgKeepLast, 3, {"A", "B", "C"}, VMSG_ERROR},
      {"keep more than held", vmsgKeepLast, 8, {"A", "B", "C"}, VMSG_ERROR},
      {"keep none", vmsgKeepLast, 0, {}, 0},
      {"keep negative", vmsgKeepLast, -1, {}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    vmsgAddText(ctx.get(), "A", VMSG_WARNING);
    vmsgAddText(ctx.get(), "B", VMSG_ERROR);
    vmsgAddText(ctx.get(), "C", VMSG_MESSAGE);
    EXPECT_EQ(c.op(ctx.get(), c.n), 0);
    EXPECT_EQ(texts(ctx.get()), c.left);
    EXPECT_EQ(ctx->severity, c.severity);
    // Slots emptied by the shift must be null again.
    for (size_t i = c.left.size(); i < VMSG_MAX_MESSAGES; ++i) {
      EXPECT_EQ(ctx->messages[i], nullptr) << "slot " << i;
    }
  }
}

// ---- Printing --------------------------------------------------------------------------------

class VmsgPrint : public ::testing::Test {
protected:
  // One line from the utility catalogue and one without a catalogue, so printing covers both kinds
  // of identifier.
  void SetUp() override {
    vmsgAdd(ctx.get(), vmsgUtilTable, 121, VMSG_ERROR);
    vmsgAdd(ctx.get(), nullptr, 7, VMSG_FATAL);
  }
  Context ctx;
  const std::string first = "Error   (QEL0121): Out of heap memory.";
  const std::string second = "Fatal   (ERR0007): Error encountered.";
};

TEST_F(VmsgPrint, WithoutHeaderOneLinePerMessage) {
  // Only 1 turns the header on; 0, 2 and -1 all print the bare lines, each followed by a newline.
  for (int flag : {0, 2, -1}) {
    SCOPED_TRACE(flag);
    EXPECT_EQ(printed(ctx.get(), flag), first + "\n" + second + "\n");
  }
  // Printing only reads the context, so both lines remain.
  EXPECT_EQ(texts(ctx.get()).size(), 2u) << "printing removes nothing";
}

TEST_F(VmsgPrint, WithHeaderEachMessageFollowsAHeaderLine) {
  const std::string out = printed(ctx.get(), 1);
  // Each header line holds month, day and time, then the program name with this process's id in
  // brackets, then a colon. Seconds up to 69 are allowed by the pattern.
  const std::regex header("(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] "
                          "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] CorvaneTrack\\[" +
                          std::to_string(getpid()) + "\\]:");
  std::vector<std::string> lines;
  // Collects each newline-terminated line; the check on out.back() makes sure no text follows the
  // last newline.
  for (size_t start = 0, end = 0; (end = out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(out.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 4u) << out;
  EXPECT_TRUE(std::regex_match(lines[0], header)) << lines[0];
  EXPECT_EQ(lines[1], first);
  EXPECT_TRUE(std::regex_match(lines[2], header)) << lines[2];
  EXPECT_EQ(lines[3], second);
  EXPECT_EQ(out.back(), '\n');
}

TEST(VmsgHeader, TimeStampHasTheFixedForm) {
  // A full line buffer pre-filled with 'Z', so strlen finds 16 only if vmsgTimeStamp writes its
  // terminator.
  char stamp[VMSG_BUF_SIZE];
  std::memset(stamp, 'Z', sizeof stamp);
  ASSERT_EQ(vmsgTimeStamp(stamp), 0);
  // Sixteen characters: three-letter month, blank, day padded with a blank, blank, hh:mm:ss and a
  // trailing blank.
  EXPECT_EQ(std::strlen(stamp), 16u);
  EXPECT_TRUE(std::regex_match(stamp, std::regex("[A-Z][a-z]{2} [ 123][0-9] [0-2][0-9]:[0-5]"
                                                 "[0-9]:[0-6][0-9] ")))
      << stamp;

  // Month, day and time as the C library's ctime writes them for the same second (retried
  // when the clock ticks between the two readings).
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A run is compared only when time() gives the same second before and after the call. If all
    // five runs cross a second, the comparison is skipped.
    const time_t before = std::time(nullptr);
    ASSERT_EQ(vmsgTimeStamp(stamp), 0);
    if (std::time(nullptr) == before) {
      // ctime writes "Www Mmm dd hh:mm:ss yyyy\n", so its 16 characters from index 4 run from the
      // month through the seconds plus the blank before the year.
      EXPECT_EQ(std::string(stamp), std::string(std::ctime(&before)).substr(4, 16));
      break;
    }
  }
  // Null buffers are refused with -2 by both the stamp and the header builder.
  EXPECT_EQ(vmsgTimeStamp(nullptr), -2);
  EXPECT_EQ(vmsgMakeHeader(nullptr), -2);
}

// ---- Word wrap --------------------------------------------------------------------------------

TEST(VmsgWrap, Lines) {
  // 18 characters; with the blank after it, the text starts in column 19, the hanging indent.
  const std::string head = "Error   (QEL0121):";
  const std::string x100(100, 'x');
  const std::string w59(59, 'w');
  const std::string y70(70, 'y');
  struct Case {
    const char *name;
    std::string source;
    std::string expected;
  };
  // Lines are at most 78 columns: 19 for the head and blank plus 59 for text, so a 100-character
  // word keeps 59 characters on the first line and 41 on the next. A word that would pass the
  // width moves whole to the next line: 19 + 50 + 1 + 10 = 80. Without a colon there is no indent,
  // so an 80-character word breaks after 78. A blank is added after the colon even when the source
  // has none.
  const Case cases[] = {
      {"short line gains one trailing blank", head + " Out of heap memory.",
       head + " Out of heap memory. "},
      {"blank runs shrink to one", head + "   Out   of  heap    memory.  ",
       head + " Out of heap memory. "},
      {"100-character word breaks at column 78", head + " " + x100,
       head + " " + x100.substr(0, 59) + "\n" + kIndent + x100.substr(59) + " "},
      {"word that does not fit starts a continuation line",
       head + " " + std::string(50, 'a') + " " + std::string(10, 'b'),
       head + " " + std::string(50, 'a') + " \n" + kIndent + std::string(10, 'b') + " "},
      {"word of a whole continuation line stays on the current line", head + " ab " + w59,
       head + " ab " + w59 + " "},
      {"long word after other words fills the line first", head + " ab " + x100,
       head + " ab " + x100.substr(0, 56) + "\n" + kIndent + x100.substr(56) + " "},
      {"newline inside a word", head + " abc\ndef ghi", head + " abc \n" + kIndent + "def ghi "},
      {"several newlines and an empty piece", head + " a\n\nb\nc",
       head + " a \n" + kIndent + " \n" + kIndent + "b \n" + kIndent + "c "},
      {"trailing newline", head + " abc\n", head + " abc \n" + kIndent + " "},
      {"long piece after a newline is broken, not dropped", head + " abc\n" + y70 + "\nz",
       head + " abc \n" + kIndent + y70.substr(0, 59) + "\n" + kIndent + y70.substr(59) + " \n" +
           kIndent + "z "},
      {"no colon: no indent", "hello   world", "hello world "},
      {"no colon, long word", std::string(80, 'q'),
       std::string(78, 'q') + "\n" + std::string(2, 'q') + " "},
      {"character after the colon is kept", "a:b c", "a: b c "},
      {"empty source", "", ""},
  };
  // Every result ends with one blank after its last word, and blank runs shrink to one. Each
  // newline in the source starts an indented continuation line, and an empty piece between two
  // newlines still gets its indent and blank.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wrap(c.source), c.expected);
  }
}

TEST(VmsgWrap, HeadLongerThanTheWidth) {
  // The part before the colon is already wider than 78 columns, and this text after it is not
  // broken at all.
  const std::string head(90, 'h');
  const std::string out = wrap(head + ": " + std::string(30, 'a') + " b");
  EXPECT_EQ(out, head + ": " + std::string(30, 'a') + " b ");
}

TEST(VmsgWrap, NullArgumentsWriteNothing) {
  char destination[8] = "ZZZZZZZ";
  // A null source writes nothing, not even a terminator; a null destination or a size of 0 also
  // writes nothing and returns 0.
  EXPECT_EQ(vmsgWrap(nullptr, destination, sizeof destination), 0);
  EXPECT_STREQ(destination, "ZZZZZZZ");
  EXPECT_EQ(vmsgWrap("a: b", nullptr, 8), 0);
  EXPECT_EQ(vmsgWrap("a: b", destination, 0), 0);
  EXPECT_STREQ(destination, "ZZZZZZZ");
}

// Generated lines: the destination is an exact-size heap block (ASan catches any write past
// it); a cut destination holds the start of the uncut result; every line the wrapper starts
// is indented by the hanging indent; no character of the source is lost.
TEST(VmsgWrap, RandomLinesStayInsideTheDestination) {
  // A fixed seed makes every round reproducible, and the trace prints it with any failure.
  const unsigned seed = 20240611u;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&rng](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(rng);
  };
  const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789.,;()'`%-\t";
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string source;
    // One source in four has no head, so it has no colon and no indent. The alphabet holds no
    // colon, so the only colon is the head's.
    if (pick(0, 3) != 0) {
      source = std::string(static_cast<size_t>(pick(0, 40)), 'H') + ":";
    }
    const int words = pick(0, 30);
    for (int w = 0; w < words; ++w) {
      source.append(static_cast<size_t>(pick(1, 3)), ' ');
      // About one word in six may be up to 130 characters, longer than a 78-column line, so breaks
      // inside words are exercised; the rest are 1 to 12 characters.
      const int length = pick(1, pick(0, 5) == 0 ? 130 : 12);
      for (int k = 0; k < length; ++k) {
        // Roughly one character in sixteen is a newline. The highest index, sizeof alphabet - 2,
        // leaves out the string's terminating NUL, and tab and '%' are kept as ordinary
        // characters.
        source.push_back(pick(0, 15) == 0 ? '\n' : alphabet[pick(0, sizeof alphabet - 2)]);
      }
    }
    const size_t colon = source.find(':');
    const size_t indent = colon == std::string::npos ? 0 : colon + 2;

    // 65536 bytes is far more than a generated source can grow to when wrapped, so this result is
    // uncut and serves as the reference.
    const std::string full = wrap(source, 1 << 16);
    for (size_t pos = full.find('\n'); pos != std::string::npos; pos = full.find('\n', pos + 1)) {
      ASSERT_EQ(full.compare(pos + 1, indent, std::string(indent, ' ')), 0)
          << "continuation line without the indent at " << pos << " in\n"
          << full;
    }
    // Blanks and newlines are stripped from both sides, which checks that every other character of
    // the source survives, in order.
    std::string kept;
    std::string given;
    for (char ch : full) {
      if (ch != ' ' && ch != '\n') {
        kept.push_back(ch);
      }
    }
    for (char ch : source) {
      if (ch != ' ' && ch != '\n') {
        given.push_back(ch);
      }
    }
    ASSERT_EQ(kept, given);

    // A random size from 1 to 400 is often smaller than the result, so cuts at many positions are
    // tried.
    const int size = pick(1, 400);
    // An exact-size heap block, so ASan reports a write even one byte past it.
    auto destination = std::make_unique<char[]>(static_cast<size_t>(size));
    std::memset(destination.get(), 'Z', static_cast<size_t>(size));
    vmsgWrap(source.c_str(), destination.get(), size);
    // A cut result is the uncut one's first size - 1 characters, and the last byte must be NUL
    // whether or not anything was cut.
    const size_t cut = std::min(full.size(), static_cast<size_t>(size) - 1);
    ASSERT_EQ(destination[static_cast<size_t>(size) - 1], '\0');
    ASSERT_EQ(std::string(destination.get()), full.substr(0, cut));
  }
}

// ---- One-shot formatting ------------------------------------------------------------------------

TEST(VmsgFormat, WrapsOneMessageIntoTheBuffer) {
  struct Case {
    const char *name;
    std::function<void(char *, int)> format;
    int size;
    std::string expected;
  };
  // vmsgFormat builds the prefixed line and wraps it into the caller's buffer in one call, so the
  // wrap rules show here. The two blanks after "directory." in message 150 become one, lines stay
  // within 78 columns with the 19-blank indent, and a size of n keeps n - 1 characters, so 24
  // bytes give the first 23.
  const Case cases[] = {
      {"short message", [](char *b, int s) { vmsgFormat(vmsgUtilTable, 121, VMSG_ERROR, b, s); },
       200, "Error   (QEL0121): Out of heap memory. "},
      {"no catalogue", [](char *b, int s) { vmsgFormat(nullptr, 7, VMSG_FATAL, b, s); }, 200,
       "Fatal   (ERR0007): Error encountered. "},
      {"three lines",
       [](char *b, int s) { vmsgFormat(vmsgUtilTable, 150, VMSG_ERROR, b, s, "WEB_ROOT_DIR"); },
       VMSG_BUF_SIZE,
       "Error   (QEL0150): Unable to determine Web Server root directory. Please set \n" + kIndent +
           "environment variable WEB_ROOT_DIR to the full path of the \n" + kIndent +
           "root directory and restart. "},
      {"cut to the buffer",
       [](char *b, int s) { vmsgFormat(vmsgUtilTable, 121, VMSG_ERROR, b, s); }, 24,
       "Error   (QEL0121): Out "},
      {"one byte", [](char *b, int s) { vmsgFormat(vmsgUtilTable, 121, VMSG_ERROR, b, s); }, 1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // One byte past the size is filled with 'Z' to catch a write beyond the buffer.
    std::vector<char> buffer(static_cast<size_t>(c.size) + 1, 'Z');
    c.format(buffer.data(), c.size);
    EXPECT_EQ(std::string(buffer.data()), c.expected);
    EXPECT_EQ(buffer[static_cast<size_t>(c.size)], 'Z') << "written past the buffer";
  }
  // A null buffer makes vmsgFormat return 0 without writing.
  EXPECT_EQ(vmsgFormat(vmsgUtilTable, 121, VMSG_ERROR, nullptr, 10), 0);
}

// ---- Threads
// ---------------------------------------------------------------------------------------

// Threads that fill their own contexts never see each other's text.
TEST(VmsgThreads, SeparateContextsStayApart) {
  // Each worker has its own Context and its own flag, and it stops at the first mismatch.
  auto worker = [](int id, bool *ok) {
    Context ctx;
    for (int i = 0; i < 2000 && *ok; ++i) {
      const std::string detail = std::to_string(id) + "-" + std::to_string(i);
      // The detail holds the worker's id and the round, so every line is new and none is dropped
      // as a duplicate.
      vmsgAdd(ctx.get(), vmsgUtilTable, 105, VMSG_ERROR, detail.c_str(), "x");
      char buffer[128];
      // Reading slot 0 and then dropping it keeps one line per round, so slot 0 always holds the
      // line just added; any text from the other thread's context would fail the comparison.
      vmsgGetText(ctx.get(), 0, buffer, sizeof buffer);
      *ok = std::string(buffer) == "Error   (QEL0105): Unable to open `" + detail + "': x.";
      vmsgDropFirst(ctx.get(), 1);
    }
  };
  // Two separate flags, so each thread writes only its own bool, and the main thread reads them
  // only after join.
  bool ok[2] = {true, true};
  std::thread a(worker, 1, &ok[0]);
  std::thread b(worker, 2, &ok[1]);
  a.join();
  b.join();
  EXPECT_TRUE(ok[0]);
  EXPECT_TRUE(ok[1]);
}

} // namespace
