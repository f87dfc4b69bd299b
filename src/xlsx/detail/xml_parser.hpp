// File: xml_parser.hpp
// A streaming XML reader over expat for the parts of a workbook. Element and attribute names are
// handed over by local name, so any namespace prefix ("x:c", "s:row") and the strict OOXML
// namespaces read alike. Document type and entity declarations are refused outright: a
// workbook never needs them, and refusing them means nothing can expand.
#pragma once

#include <string_view>

#include "main/error.hpp"
#include "xlsx/detail/zip_archive.hpp"

namespace vestrel::xlsx::detail {

// The local part of a qualified name: "x:sheetData" -> "sheetData".
inline std::string_view local_name(const char* qualified) {
  // One pass: names are short, and this runs for every element start and end.
  const char* start = qualified;
  const char* end = qualified;
  for (; *end != '\0'; ++end) {
    if (*end == ':') start = end + 1;
  }
  return std::string_view(start, static_cast<std::size_t>(end - start));
}

// The value of the attribute with this local name, or nullptr. `attributes` is expat's
// null-terminated list of name, value pairs.
inline const char* find_attribute(const char** attributes, std::string_view name) {
  for (; attributes[0] != nullptr; attributes += 2) {
    if (local_name(attributes[0]) == name) return attributes[1];
  }
  return nullptr;
}

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void start_element(std::string_view name, const char** attributes) = 0;
  virtual void end_element(std::string_view name) = 0;
  // Character data, possibly in several pieces; only delivered while wants_text() holds.
  virtual void text(std::string_view data) = 0;
  bool wants_text() const { return wants_text_; }
  // A handler that finds the content unusable stops the parse with this message.
  void stop(std::string message) { stop_message_ = std::move(message); }
  const std::string& stop_message() const { return stop_message_; }
  // A handler that has seen all it needs ends the parse early, successfully.
  void finish() { finished_ = true; }
  bool finished() const { return finished_; }

 protected:
  bool wants_text_ = false;

 private:
  std::string stop_message_;
  bool finished_ = false;
};

// Parses the member through `handler`. The error says where in which part parsing failed.
Status parse_xml(ZipMemberReader& member, XmlHandler& handler);
// The same over bytes already in memory (used for parts read whole).
Status parse_xml(std::string_view part_name, std::string_view bytes, XmlHandler& handler);

}  // namespace vestrel::xlsx::detail
