/*
 * Drives an XmlTokenizer over one part and replays its tokens as calls on an XmlHandler. The entry
 * points differ in the ByteSource they build, over a zip member, bytes in memory or a background
 * inflater, and all end in the same loop. After each call the loop looks first for a refusal by
 * the handler, then for an early finish. Errors in the markup and refusals gain the part name,
 * line and column.
 */
#include "xlsx/detail/xml_parser.hpp"

#include <fmt/format.h>

#include "xlsx/detail/background_inflate.hpp"

namespace vestrel::xlsx::detail {

namespace {

class MemberSource final : public ByteSource {
 public:
  explicit MemberSource(ZipMemberReader& member) : member_(member) {}
  Result<std::size_t> read(char* out, std::size_t size) override { return member_.read(out, size); }
  std::unique_ptr<ByteSource> reopen() const override;
  bool reopenable() const override { return true; }

 private:
  // Not owned: the reader must outlive this source.
  ZipMemberReader& member_;
};

// The new source owns its reader, unlike this one, so it does not depend on the caller's. The
// reason for a failed reopening is dropped, and the caller sees only null.
std::unique_ptr<ByteSource> MemberSource::reopen() const {
  auto again = member_.reopen();
  if (!again) return nullptr;
  return std::make_unique<OwnedMemberSource>(std::move(*again));
}

Error located(std::string_view what, std::string_view part_name, XmlPosition at) {
  return Error(fmt::format("{} in part '{}' at line {}, column {}", what, part_name, at.line, at.column));
}

Status parse(std::string_view part_name, ByteSource& source, XmlHandler& handler) {
  XmlTokenizer tokenizer(source);
  tokenizer.hand_over_leaves(true);
  using Token = XmlTokenizer::Token;
  // A handler that stops inside a Leaf points just past the part of it that it refused.
  const auto refused = [&](std::uint64_t offset) -> Status {
    return std::unexpected(located(handler.stop_message(), part_name, tokenizer.position_at(offset)));
  };
  while (true) {
    switch (tokenizer.next(handler.wants_text())) {
      case Token::StartElement:
        handler.start_element(tokenizer.name(), tokenizer.attributes());
        break;
      case Token::Leaf:
      case Token::Twig: {
        // As the tokens it stands for, each looked at by the handler before the next.
        const auto ends = tokenizer.part_ends();
        const bool twig = ends.size() == 4;
        handler.start_element(tokenizer.name(), tokenizer.attributes());
        if (!handler.stop_message().empty()) return refused(ends[0]);
        if (handler.finished()) return {};
        if (twig) {
          handler.start_element(tokenizer.child_name(), {});
          if (!handler.stop_message().empty()) return refused(ends[1]);
          if (handler.finished()) return {};
        }
        // Asked again because start_element may have changed the answer, and the tokenizer fills
        // in this text without regard to it.
        if (handler.wants_text() && !tokenizer.text().empty()) {
          handler.text(tokenizer.text());
          if (!handler.stop_message().empty()) return refused(ends[twig ? 2 : 1]);
          if (handler.finished()) return {};
        }
        if (twig) {
          handler.end_element(tokenizer.child_name());
          if (!handler.stop_message().empty()) return refused(ends[3]);
          if (handler.finished()) return {};
        }
        handler.end_element(tokenizer.name());
        break;
      }
      case Token::EndElement:
        handler.end_element(tokenizer.name());
        break;
      case Token::Text:
        handler.text(tokenizer.text());
        break;
      case Token::End:
        return {};
      case Token::Error:
        // A failure to get the bytes is no fault of the markup, so it is passed on without a
        // position.
        if (tokenizer.source_error()) return std::unexpected(*tokenizer.source_error());
        return std::unexpected(located(tokenizer.error_message(), part_name, tokenizer.error_position()));
    }
    // A handler that refuses what it got points just past the markup it refused.
    if (!handler.stop_message().empty())
      return std::unexpected(located(handler.stop_message(), part_name, tokenizer.position()));
    // Stops without reading the rest, so malformed markup further on goes unreported.
    if (handler.finished()) return {};
  }
}

}  // namespace

Status parse_xml(ZipMemberReader& member, XmlHandler& handler) {
  MemberSource source(member);
  return parse(member.name(), source, handler);
}

Status parse_xml(std::string_view part_name, std::string_view bytes, XmlHandler& handler) {
  MemorySource source(bytes);
  return parse(part_name, source, handler);
}

Status parse_part(ZipArchive& archive, std::string_view part_name, XmlHandler& handler) {
  auto member = archive.open_member(part_name);
  if (!member) return std::unexpected(std::move(member.error()));
  // `member` is declared outside this block, so it outlives the background source started on it.
  // When none starts, the same member is read directly.
  if (worth_inflating_in_background(archive.declared_size(part_name))) {
    if (auto background = BackgroundInflateSource::start(*member))
      return parse(member->name(), *background, handler);
  }
  return parse_xml(*member, handler);
}

}  // namespace vestrel::xlsx::detail
