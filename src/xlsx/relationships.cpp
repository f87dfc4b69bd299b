/*
 * Loads the relationship entries of a package part and turns their targets into part names that
 * can be looked up in the archive. A caller gets the list's own name from relationships_part,
 * loads it with read_relationships, picks an entry by the end of its type, and passes that entry's
 * target to resolve_target. Percent-decoding is a separate step, so a name can first be tried as
 * written.
 */
#include "xlsx/detail/relationships.hpp"

#include <fmt/format.h>

#include <charconv>

#include "xlsx/detail/xml_parser.hpp"

namespace vestrel::xlsx::detail {

namespace {

class RelationshipsHandler final : public XmlHandler {
 public:
  std::vector<Relationship> relationships;

  void start_element(std::string_view name, XmlAttributes attributes) override {
    if (name != "Relationship") return;
    Relationship r;
    if (const auto v = find_attribute(attributes, "Id")) r.id = *v;
    if (const auto v = find_attribute(attributes, "Type")) r.type = *v;
    if (const auto v = find_attribute(attributes, "Target")) r.target = *v;
    if (const auto v = find_attribute(attributes, "TargetMode")) r.external = *v == "External";
    relationships.push_back(std::move(r));
  }
  void end_element(std::string_view) override {}
  void text(std::string_view) override {}
};

}  // namespace

Result<std::vector<Relationship>> read_relationships(ZipArchive& archive, std::string_view part) {
  RelationshipsHandler handler;
  if (auto parsed = parse_part(archive, part, handler); !parsed) return std::unexpected(parsed.error());
  // A member of a local object is not moved implicitly on return, so without std::move the whole
  // vector would be copied.
  return std::move(handler.relationships);
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels"; a part at the root, "workbook.xml", gives
// "_rels/workbook.xml.rels".
std::string relationships_part(std::string_view part) {
  const auto slash = part.rfind('/');
  if (slash == std::string_view::npos) return fmt::format("_rels/{}.rels", part);
  return fmt::format("{}/_rels/{}.rels", part.substr(0, slash), part.substr(slash + 1));
}

std::string_view type_suffix(std::string_view type) {
  const auto slash = type.rfind('/');
  return slash == std::string_view::npos ? type : type.substr(slash + 1);
}

// The first internal match wins, and null means none. Comparing only the last segment of the type
// lets different URI prefixes match. The result points into the given vector, so it is valid only
// while that vector is left unchanged.
const Relationship* find_by_type(const std::vector<Relationship>& relationships, std::string_view suffix) {
  for (const auto& r : relationships) {
    if (!r.external && type_suffix(r.type) == suffix) return &r;
  }
  return nullptr;
}

// From "xl/workbook.xml", the target "../a/b.xml" becomes "a/b.xml", while "/a/b.xml" ignores the
// source folder. The result never has a leading slash.
std::string resolve_target(std::string_view source_part, std::string_view target) {
  std::string path;
  if (!target.empty() && (target.front() == '/' || target.front() == '\\')) {
    path = std::string(target);
  } else {
    const auto slash = source_part.rfind('/');
    path = slash == std::string_view::npos ? std::string() : std::string(source_part.substr(0, slash + 1));
    path += target;
  }
  // The segments are views into path, so path must stay unchanged until they are joined.
  std::vector<std::string_view> segments;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto end = rest.find_first_of("/\\");
    const auto segment = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." above the root is dropped.
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string out;
  for (const auto segment : segments) {
    if (!out.empty()) out.push_back('/');
    out.append(segment);
  }
  return out;
}

// Decodes in a single pass: "a%20b" gives "a b", and "%2520" gives "%20". A '%' without two hex
// digits after it is kept as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned value = 0;
    if (text[i] == '%' && i + 2 < text.size()) {
      const auto r = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
      if (r.ec == std::errc() && r.ptr == text.data() + i + 3) {
        out.push_back(static_cast<char>(value));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace vestrel::xlsx::detail
