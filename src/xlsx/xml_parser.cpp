#include "xlsx/detail/xml_parser.hpp"

#include <expat.h>
#include <fmt/format.h>

#include <memory>

namespace vestrel::xlsx::detail {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

struct ParserState {
  XML_Parser parser;
  XmlHandler* handler;
  std::string refusal;  // why the parse was stopped by us rather than by expat
};

void on_start(void* data, const char* name, const char** attributes) {
  auto* state = static_cast<ParserState*>(data);
  state->handler->start_element(local_name(name), attributes);
  if (!state->handler->stop_message().empty() || state->handler->finished()) {
    XML_StopParser(state->parser, XML_FALSE);
  }
}

void on_end(void* data, const char* name) {
  auto* state = static_cast<ParserState*>(data);
  state->handler->end_element(local_name(name));
  if (!state->handler->stop_message().empty()) XML_StopParser(state->parser, XML_FALSE);
}

void on_text(void* data, const char* text, int length) {
  auto* state = static_cast<ParserState*>(data);
  if (state->handler->wants_text())
    state->handler->text(std::string_view(text, static_cast<std::size_t>(length)));
}

void refuse(ParserState* state, const char* what) {
  if (state->refusal.empty()) state->refusal = what;
  XML_StopParser(state->parser, XML_FALSE);
}

void on_doctype(void* data, const char*, const char*, const char*, int) {
  refuse(static_cast<ParserState*>(data), "document type declarations are not allowed");
}

void on_entity(
    void* data, const char*, int, const char*, int, const char*, const char*, const char*, const char*) {
  refuse(static_cast<ParserState*>(data), "entity declarations are not allowed");
}

struct FreeParser {
  void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

class Parse {
 public:
  Parse(std::string_view part_name, XmlHandler& handler) : part_name_(part_name) {
    parser_.reset(XML_ParserCreate(nullptr));
    state_ = {parser_.get(), &handler, {}};
    XML_SetUserData(parser_.get(), &state_);
    XML_SetElementHandler(parser_.get(), on_start, on_end);
    XML_SetCharacterDataHandler(parser_.get(), on_text);
    XML_SetStartDoctypeDeclHandler(parser_.get(), on_doctype);
    XML_SetEntityDeclHandler(parser_.get(), on_entity);
    XML_SetParamEntityParsing(parser_.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  }

  bool ok() const { return parser_ != nullptr; }
  XML_Parser parser() const { return parser_.get(); }

  // The error for a failed XML_Parse* call.
  Error failure() const {
    const XML_Parser p = parser_.get();
    const auto line = XML_GetCurrentLineNumber(p);
    const auto column = XML_GetCurrentColumnNumber(p) + 1;
    std::string what;
    if (!state_.handler->stop_message().empty()) {
      what = state_.handler->stop_message();
    } else if (!state_.refusal.empty()) {
      what = state_.refusal;
    } else {
      what = XML_ErrorString(XML_GetErrorCode(p));
    }
    return Error(fmt::format("{} in part '{}' at line {}, column {}", what, part_name_, line, column));
  }

 private:
  std::string part_name_;
  std::unique_ptr<XML_ParserStruct, FreeParser> parser_;
  ParserState state_{};
};

}  // namespace

Status parse_xml(ZipMemberReader& member, XmlHandler& handler) {
  Parse parse(member.name(), handler);
  if (!parse.ok()) return fail("cannot create an XML parser");
  while (true) {
    void* buffer = XML_GetBuffer(parse.parser(), static_cast<int>(kChunk));
    if (buffer == nullptr) return std::unexpected(parse.failure());
    auto n = member.read(static_cast<char*>(buffer), kChunk);
    if (!n) return std::unexpected(std::move(n.error()));
    const bool last = *n == 0;
    if (XML_ParseBuffer(parse.parser(), static_cast<int>(*n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      if (handler.finished()) return {};
      return std::unexpected(parse.failure());
    }
    if (last) return {};
  }
}

Status parse_xml(std::string_view part_name, std::string_view bytes, XmlHandler& handler) {
  Parse parse(part_name, handler);
  if (!parse.ok()) return fail("cannot create an XML parser");
  // expat takes an int length: feed large inputs in pieces.
  do {
    const std::size_t n = std::min(bytes.size(), kChunk);
    const bool last = n == bytes.size();
    if (XML_Parse(parse.parser(), bytes.data(), static_cast<int>(n), last ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK) {
      if (handler.finished()) return {};
      return std::unexpected(parse.failure());
    }
    bytes.remove_prefix(n);
    if (last) break;
  } while (true);
  return {};
}

}  // namespace vestrel::xlsx::detail
