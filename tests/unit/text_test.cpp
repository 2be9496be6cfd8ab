/*
 * Tests the text helpers. split and lines yield Pieces, a range of string_views into the given
 * text; cut splits at the first separator; trim strips chosen blanks from both ends; hexValue
 * inverts hexDigit. Each table gives inputs with exact outputs, including empty text and
 * separators at either end.
 */
#include "text.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "format.h"

namespace {

// Pieces' iterator must satisfy std::input_iterator, so it works with range-for and with standard
// algorithms over input ranges.
static_assert(std::input_iterator<Pieces::Iterator>);

std::vector<std::string> collect(Pieces pieces) {
  std::vector<std::string> out;
  // Copies each view into a string so the results outlive the text.
  for (std::string_view piece : pieces) out.emplace_back(piece);
  return out;
}

struct PiecesCase {
  std::string text;
  std::vector<std::string> want;
};

TEST(Split, EveryPieceBetweenSeparators) {
  // In these cases n separators give n+1 pieces, so an empty text gives one empty piece. Pieces
  // are not trimmed, and a NUL byte is ordinary data.
  const PiecesCase cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {",", {"", ""}},
      {"a,b", {"a", "b"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {",a", {"", "a"}},
      {" a , b ", {" a ", " b "}},
      {"a;b", {"a;b"}},
      {std::string("a\0,b", 4), {std::string("a\0", 2), "b"}},
  };
  for (const PiecesCase& c : cases) {
    EXPECT_EQ(collect(split(c.text, ',')), c.want) << testing::PrintToString(c.text);
  }
}

TEST(Lines, AFinalLineFeedStartsNoLine) {
  // Unlike split, an empty text gives no lines, and a final line feed ends the last line instead
  // of opening an empty one. A carriage return stays in its line.
  const PiecesCase cases[] = {
      {"", {}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\n\n", {"a", ""}},
      {"a\r\nb", {"a\r", "b"}},
  };
  for (const PiecesCase& c : cases) {
    EXPECT_EQ(collect(lines(c.text)), c.want) << testing::PrintToString(c.text);
  }
}

TEST(Pieces, ViewsIntoTheText) {
  std::string text = "ab,cd";
  auto it = split(text, ',').begin();
  // Pieces point into text, not into copies: the second piece starts at offset 3, just after ab
  // and the comma.
  EXPECT_EQ((*it).data(), text.data());
  ++it;
  EXPECT_EQ((*it).data(), text.data() + 3);
  // Post-increment returns the old position; past the last piece the iterator equals
  // default_sentinel.
  auto old = it++;
  EXPECT_EQ(*old, "cd");
  EXPECT_TRUE(it == std::default_sentinel);
}

TEST(Cut, AtTheFirstSeparator) {
  const struct {
    std::string text, before, after;
    bool found;
  } cases[] = {
      {"k=v", "k", "v", true}, {"k=v=w", "k", "v=w", true}, {"k=", "k", "", true},
      {"=v", "", "v", true},   {"k", "k", "", false},       {"", "", "", false},
  };
  for (const auto& c : cases) {
    // Without a separator, before holds the whole text; found tells this apart from a trailing
    // separator.
    Cut got = cut(c.text, '=');
    EXPECT_EQ(got.before, c.before) << c.text;
    EXPECT_EQ(got.after, c.after) << c.text;
    EXPECT_EQ(got.found, c.found) << c.text;
  }
}

TEST(Trim, BlanksAtEitherEndOnly) {
  const struct {
    std::string text, blanks, want;
  } cases[] = {
      {"", " \t", ""},       {" \t ", " \t", ""},       {" a b ", " \t", "a b"},
      {"\ta\t", " \t", "a"}, {"\na\n", " \t", "\na\n"}, {"\ta ", " ", "\ta"},
      {"a", " \t", "a"},     {"  a  b", " \t", "a  b"},
  };
  // Only characters listed in blanks are removed, so a line feed stays when blanks is space and
  // tab, and blanks inside the text are kept.
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.text, c.blanks), c.want) << testing::PrintToString(c.text);
  }
  // With no blanks argument, space and tab are both trimmed.
  EXPECT_EQ(trim(" \ta\t "), "a");
}

TEST(HexValue, DigitsOfEitherCaseOnly) {
  for (unsigned v = 0; v < 16; ++v) {
    EXPECT_EQ(hexValue(hexDigit(v)), static_cast<int>(v)) << v;
    // hexDigit(v, true) gives the other letter case, so both cases must map back to v.
    EXPECT_EQ(hexValue(hexDigit(v, true)), static_cast<int>(v)) << v;
  }
  // The neighbours of each digit range, and bytes above ASCII.
  for (char c : {'/', ':', '@', 'G', '`', 'g', ' ', '\0', '\x80', '\xff', 'x', '%'}) {
    EXPECT_EQ(hexValue(c), -1) << static_cast<int>(c);
  }
}

}  // namespace
