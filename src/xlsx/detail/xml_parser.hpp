// File: xml_parser.hpp
// Streams a part of a workbook through a handler, over XmlTokenizer. Element and attribute names
// are handed over by local name, so any namespace prefix ("x:c", "s:row") and the strict OOXML
// namespaces read alike. Document type and entity declarations are refused outright: a workbook
// never needs them, and refusing them means nothing can expand.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "xlsx/detail/xml_tokenizer.hpp"
#include "xlsx/detail/zip_archive.hpp"

namespace vestrel::xlsx::detail {

using XmlAttributes = std::span<const XmlAttribute>;

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void start_element(std::string_view name, XmlAttributes attributes) = 0;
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
// The same over bytes already in memory.
Status parse_xml(std::string_view part_name, std::string_view bytes, XmlHandler& handler);
// Opens the member `part_name` of `archive` and parses it; fails as open_member does when the
// member is missing.
Status parse_part(ZipArchive& archive, std::string_view part_name, XmlHandler& handler);

}  // namespace vestrel::xlsx::detail
