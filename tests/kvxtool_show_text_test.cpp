// SPDX-License-Identifier: MIT
// kvxtool data show: the bytes of names and values as people read them, wherever a byte that
// is not printable ASCII stands in a long run of printable ones (the run is tested many bytes
// at a time, the last ones read from before the end).
#include "kvxtool_test_support.h"

namespace kvxtooltest {
namespace {

TEST_F(KvxtoolTest, DataShowEscapesAByteAtEveryPlaceOfARun) {
  struct Odd {
    const char *byte;
    const char *shown;
  };
  const Odd odds[] = {
      {"\t", "\\t"},     {"\x7f", "\\x7f"},        {"\x01", "\\x01"}, {"\x1f", "\\x1f"},
      {"\xff", "\\xff"}, {"\xc3\xa9", "\xc3\xa9"}, {"~", "~"},        {"\xe2\x80\xae", "\\u202e"},
  };
  // Longer than two of the 16-byte pieces the test reads, so that the byte falls in the first,
  // the second and the overlapping last piece.
  const std::string printable = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  for (const Odd &odd : odds) {
    for (size_t at = 0; at <= printable.size(); ++at) {
      SCOPED_TRACE(std::string(odd.shown) + " at " + std::to_string(at));
      // Between printable bytes: the reader drops whitespace that ends a value.
      const std::string value =
          "v" + printable.substr(0, at) + odd.byte + printable.substr(at) + "z";
      const std::string file = path("odd.dat");
      writeFile(file, "[S 1]\nk = " + value + "\n");
      Result shown = run({"data", "show", file});
      EXPECT_EQ(shown.status, 0) << shown.err;
      EXPECT_EQ(shown.out, file + ": 1 section\n[S 1]  no sum\n  k = v" + printable.substr(0, at) +
                               odd.shown + printable.substr(at) + "z\n");
    }
  }
}

} // namespace
} // namespace kvxtooltest
