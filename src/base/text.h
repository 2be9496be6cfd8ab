// Reading text in place: pieces between separators, a cut, trimmed ends, hex digits.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

// The pieces of a text as views into it, one at a time, for a range-for.
// Nothing is copied or allocated: the scrape path splits every request.
class Pieces {
 public:
  class Iterator {
   public:
    using iterator_concept = std::input_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    std::string_view operator*() const { return piece_; }
    Iterator& operator++() {
      advance();
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      advance();
      return old;
    }
    bool operator==(std::default_sentinel_t) const { return done_; }

   private:
    friend class Pieces;
    Iterator(std::string_view text, char sep, bool terminated)
        : rest_(text), sep_(sep), terminated_(terminated), last_(terminated && text.empty()) {
      advance();
    }
    void advance() {
      if (last_) {
        done_ = true;
        return;
      }
      size_t at = rest_.find(sep_);
      piece_ = rest_.substr(0, at);
      if (at == std::string_view::npos) {
        last_ = true;
        return;
      }
      rest_.remove_prefix(at + 1);
      last_ = terminated_ && rest_.empty();
    }

    std::string_view rest_;   // after the last separator taken
    std::string_view piece_;  // the current piece
    char sep_ = 0;
    bool terminated_ = false;  // a separator at the very end starts no piece
    bool last_ = false;        // piece_ is the last one
    bool done_ = false;        // past the last one
  };

  Iterator begin() const { return Iterator(text_, sep_, terminated_); }
  std::default_sentinel_t end() const { return {}; }

 private:
  friend Pieces split(std::string_view text, char sep);
  friend Pieces lines(std::string_view text);
  Pieces(std::string_view text, char sep, bool terminated)
      : text_(text), sep_(sep), terminated_(terminated) {}

  std::string_view text_;
  char sep_;
  bool terminated_;
};

// The pieces between separators: "a,,b" gives "a", "", "b"; "a," ends with
// an empty piece, and "" is one empty piece.
inline Pieces split(std::string_view text, char sep) { return Pieces(text, sep, false); }

// The lines of a text, each without its "\n": a line feed at the very end
// starts no further line, and "" has no lines.
inline Pieces lines(std::string_view text) { return Pieces(text, '\n', true); }

// A text cut at the first separator. Without one, before is the whole text.
struct Cut {
  std::string_view before;
  std::string_view after;
  bool found = false;
};

inline Cut cut(std::string_view text, char sep) {
  size_t at = text.find(sep);
  if (at == std::string_view::npos) return {text, {}, false};
  return {text.substr(0, at), text.substr(at + 1), true};
}

// The text without the blanks (by default spaces and tabs) at either end.
inline std::string_view trim(std::string_view text, std::string_view blanks = " \t") {
  while (!text.empty() && blanks.find(text.front()) != std::string_view::npos) {
    text.remove_prefix(1);
  }
  while (!text.empty() && blanks.find(text.back()) != std::string_view::npos) {
    text.remove_suffix(1);
  }
  return text;
}

// The value of a hexadecimal digit of either case, -1 for any other
// character: the reverse of hexDigit (format.h).
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
