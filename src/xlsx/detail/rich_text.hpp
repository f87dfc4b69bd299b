// File: rich_text.hpp
// Rich text: the text of a shared string item (<si>) or an inline string (<is>) is the <t> right
// below it, followed by the <t> of every run (<r>); phonetic runs (<rPh>) are left out. Kept
// inline: a sheet's handler calls it for every element of an inline string.
#pragma once

#include <string_view>

namespace vestrel::xlsx::detail {

class RichTextCollector {
 public:
  // Call for every element start/end below the item; `depth` is 1 for the item's children.
  // Returns whether character data should now be collected.
  bool start(std::string_view name, int depth) {
    if (phonetic_depth_ == 0 && name == "rPh") phonetic_depth_ = depth;
    if (depth == 1 && name == "r") in_run_ = true;
    collecting_ = phonetic_depth_ == 0 && name == "t" && (depth == 1 || (depth == 2 && in_run_));
    return collecting_;
  }
  void end(std::string_view name, int depth) {
    collecting_ = false;
    if (depth == phonetic_depth_) phonetic_depth_ = 0;
    if (depth == 1 && name == "r") in_run_ = false;
  }
  void reset() { *this = RichTextCollector(); }

 private:
  int phonetic_depth_ = 0;
  bool in_run_ = false;
  bool collecting_ = false;
};

}  // namespace vestrel::xlsx::detail
