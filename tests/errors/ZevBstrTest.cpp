/*
 * Checks that Bstr converts ANSI text both ways, copies by length and reads a null pointer as
 * empty text.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/Bstr.h"

namespace {

using zev::Bstr;

TEST(ZevBstrTest, AnsiTextUsesTheThreadsAnsiCodePage) {
  const Bstr text = Bstr::FromAnsi("Gr\xFC\xDF \xC4nderung");
  EXPECT_EQ(text.View(), u"Gr\u00fc\u00df \u00c4nderung");
  EXPECT_EQ(text.ToAnsi(), "Gr\xFC\xDF \xC4nderung");
}

TEST(ZevBstrTest, CopiesKeepEmbeddedZeros) {
  // The explicit length 3 keeps the zero and the B; from the literal alone the string would end
  // after the A.
  const std::u16string withZero(u"A\0B", 3);
  const Bstr original(withZero);
  const Bstr copy = Bstr::CopyOf(original.Get());
  const Bstr assigned = copy;

  EXPECT_EQ(copy.View(), withZero);
  EXPECT_EQ(assigned.View(), withZero);
  EXPECT_NE(copy.Get(), original.Get());
}

TEST(ZevBstrTest, NullAndEmptyAreTheSameText) {
  const Bstr null(static_cast<const OLECHAR*>(nullptr));
  const Bstr empty(u"");

  // Null text creates no BSTR, yet it must read like u"".
  EXPECT_EQ(null.Get(), nullptr);
  EXPECT_EQ(Bstr::CopyOf(nullptr).Get(), nullptr);
  EXPECT_TRUE(null.Empty());
  EXPECT_TRUE(empty.Empty());
  EXPECT_EQ(null.View(), empty.View());
  EXPECT_EQ(null.ToAnsi(), "");
}

} // namespace
