// File: spare_texts.hpp
// The buffers of the texts that long job lists are kept in, handed from one list to the next.
// Private to src/nexrender.
#pragma once

#include <string>

namespace vestrel::nexrender::detail {

// A fresh page costs a fault when it is first written, and the pages of a long list's text took
// longer to fault than to read: so a list's text goes on to the next one's. Safe to use from any
// thread.
class SpareTexts {
 public:
  // An empty text, with the room of one given back earlier when there is one.
  static std::string take();
  // `text`'s buffer for a later take(), unless it is too big to be worth holding.
  static void give(std::string&& text);
  // Frees the buffers held.
  static void release();
};

}  // namespace vestrel::nexrender::detail
