#include "xlsx/detail/shared_strings.hpp"

#include <algorithm>
#include <charconv>

#include "xlsx/detail/rich_text.hpp"
#include "xlsx/detail/text_escapes.hpp"
#include "xlsx/detail/xml_parser.hpp"

namespace vestrel::xlsx::detail {

namespace {

class SharedStringsHandler final : public XmlHandler {
 public:
  // `part_size`: the inflated size the archive declares, an upper bound of the text (a hint only).
  SharedStringsHandler(SharedStrings& out, std::uint64_t part_size) : out_(out) {
    out_.arena.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(part_size, std::uint64_t{64} << 20)));
  }

  void start_element(std::string_view name, XmlAttributes attributes) override {
    if (depth_ < 0) {
      if (name == "si") {
        depth_ = 0;
        start_ = out_.arena.size();
        collector_.reset();
      } else if (name == "sst") {
        if (const auto v = find_attribute(attributes, "uniqueCount")) {
          std::size_t n = 0;
          std::from_chars(v->data(), v->data() + v->size(), n);
          out_.spans.reserve(std::min<std::size_t>(n, 1 << 20));
        }
      }
      return;
    }
    ++depth_;
    wants_text_ = collector_.start(name, depth_);
  }

  void end_element(std::string_view name) override {
    if (depth_ < 0) return;
    if (depth_ == 0) {
      finish_item();
      depth_ = -1;
      return;
    }
    collector_.end(name, depth_);
    wants_text_ = false;
    --depth_;
  }

  void text(std::string_view data) override { out_.arena.append(data); }

 private:
  void finish_item() {
    std::string_view item = std::string_view(out_.arena).substr(start_);
    if (may_hold_escapes(item)) {
      std::string decoded(item);
      decode_escapes(decoded);
      out_.arena.resize(start_);
      out_.arena += decoded;
    }
    out_.spans.emplace_back(static_cast<std::uint32_t>(start_),
                            static_cast<std::uint32_t>(out_.arena.size() - start_));
  }

  SharedStrings& out_;
  RichTextCollector collector_;
  int depth_ = -1;  // below the current <si>; -1 outside any
  std::size_t start_ = 0;
};

}  // namespace

Result<SharedStrings> read_shared_strings(ZipArchive& archive, std::string_view part) {
  SharedStrings strings;
  SharedStringsHandler handler(strings, archive.declared_size(part));
  if (auto parsed = parse_part(archive, part, handler); !parsed) return std::unexpected(parsed.error());
  // The arena was sized to the part, and the text is smaller than its markup. Shrinking copies
  // the arena (and briefly holds both), so it is only worth it when most of it went unused.
  if (strings.arena.size() < strings.arena.capacity() / 2) strings.arena.shrink_to_fit();
  strings.spans.shrink_to_fit();
  return strings;
}

}  // namespace vestrel::xlsx::detail
