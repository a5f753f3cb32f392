// SPDX-License-Identifier: MIT
// Allocation failures in every operation of the data-file store leave nothing behind.
#include "datafile_test_support.h"

namespace datafiletest {
namespace {

// ---- Allocation failures ---------------------------------------------------------------

// Runs op with its n-th allocation failing, for every n the op makes; check sees the result.
template <typename Op, typename Check> void failEachAllocation(Op op, Check check) {
  unsigned long needed = 0;
  {
    const unsigned long before = ptmAllocCount();
    op(true);
    needed = ptmAllocCount() - before;
  }
  ASSERT_GT(needed, 0u);
  for (unsigned long skip = 0; skip < needed; ++skip) {
    SCOPED_TRACE("failing allocation " + std::to_string(skip) + " of " + std::to_string(needed));
    ptmAllocFailAfter(static_cast<long>(skip), 1);
    const int32_t status = op(false);
    ptmAllocFailClear();
    check(status);
  }
}

TEST_F(DatafileOps, AllocationFailuresLeaveNothingBehind) {
  const std::string path = makeFile();
  // The handle keeps memory of a released model for its next loads: the loads below meet
  // the state that one load and release leave.
  lviFile *warm = open(path);
  ASSERT_NE(nullptr, warm);
  ASSERT_EQ(LVI_OK, lviCloseFileNoSave(&warm));
  failEachAllocation(
      [&](bool succeed) {
        lviFile *file = nullptr;
        const int32_t status =
            lviOpenFile(lib_.id(), path.c_str(), LVI_MODE_UPDATE, &file, 0, nullptr);
        if (succeed) {
          EXPECT_EQ(LVI_OK, status);
        }
        if (status == 0) {
          lviCloseFileNoSave(&file);
        } else {
          EXPECT_EQ(nullptr, file);
        }
        return status;
      },
      [&](int32_t status) {
        EXPECT_TRUE(status == LVI_ERR_NO_MEMORY || status == LVI_ERR_PARAM) << status;
        const auto messages = lib_.messages();
        ASSERT_FALSE(messages.empty());
        EXPECT_NE(std::string::npos, messages.back().find(ident(status)));
        lib_.clearMessages();
      });

  lviFile *file = open(path);
  ASSERT_NE(nullptr, file);
  std::string before;
  lviSectionInfo info = infoFor("Main", "1");
  auto unchanged = [&](int32_t status) {
    EXPECT_TRUE(status == LVI_ERR_NO_MEMORY || status == LVI_ERR_PARAM) << status;
    EXPECT_EQ(before, modelState(file));
  };
  int round = 0;
  lviSectionInfo probe{};
  EXPECT_EQ(LVI_ERR_NOT_FOUND,
            lviGetSection(file, "Nope", "1", &probe)); // message 6 is held from now on
  before = modelState(file);
  failEachAllocation(
      [&](bool succeed) {
        lviSectionInfo out{};
        const std::string name = "Added" + std::to_string(round++);
        const int32_t status = lviAddSection(file, name.c_str(), "1", &out);
        if (succeed) {
          EXPECT_EQ(LVI_OK, status);
          before = modelState(file);
        }
        return status;
      },
      unchanged);
  failEachAllocation(
      [&](bool succeed) {
        const std::string name = "k" + std::to_string(round++);
        const int32_t status = lviAddKey(file, &info, name.c_str(), "value");
        if (succeed) {
          EXPECT_EQ(LVI_OK, status);
          before = modelState(file);
        }
        return status;
      },
      unchanged);
  const std::string longer(LVI_MAX_VALUE, 'x');
  ptmAllocFailAfter(0, -1);
  EXPECT_EQ(LVI_ERR_NO_MEMORY, lviSetKeyValue(file, &info, "a", longer.c_str()));
  ptmAllocFailClear();
  EXPECT_EQ(before, modelState(file));
  EXPECT_EQ(LVI_OK, lviCloseFileNoSave(&file));
}

} // namespace
} // namespace datafiletest
