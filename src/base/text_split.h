#pragma once

// A text walked part by part between separators. Paths of a pack's every file go through it,
// so the parts are views and the walk allocates nothing.
#include <cstddef>
#include <iterator>
#include <string_view>

namespace zern {

// The parts of a text between the single-character separators, left to right: n separators
// make n + 1 parts, empty parts included, so "" is one empty part and "a/" is "a" and "".
class SplitText {
 public:
  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    iterator(std::string_view text, char separator) : separator_(separator), done_(false) {
      take(text);
    }

    std::string_view operator*() const { return part_; }
    iterator& operator++() {
      if (more_)
        take(rest_);
      else
        done_ = true;
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return done_; }

   private:
    void take(std::string_view text) {
      const size_t at = text.find(separator_);
      more_ = at != std::string_view::npos;
      part_ = text.substr(0, at);
      rest_ = more_ ? text.substr(at + 1) : std::string_view();
    }

    std::string_view part_;
    // What follows the separator after part_, when there is one.
    std::string_view rest_;
    char separator_ = 0;
    bool more_ = false;
    bool done_ = true;
  };

  SplitText(std::string_view text, char separator) : text_(text), separator_(separator) {}
  iterator begin() const { return {text_, separator_}; }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::string_view text_;
  char separator_;
};

inline SplitText split_text(std::string_view text, char separator) {
  return {text, separator};
}

}  // namespace zern
