/*
 * Works out, for each cell format of a workbook, whether it shows numbers as dates. The parse
 * collects custom format codes and the format id of each cell format; only afterwards does
 * date_styles join the two, so their order in the part does not matter. The result is indexed by
 * position, which is what a cell's style attribute refers to.
 */
#include "xlsx/detail/styles.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "xlsx/detail/number_format.hpp"
#include "xlsx/detail/xml_parser.hpp"

namespace vestrel::xlsx::detail {

namespace {

class StylesHandler final : public XmlHandler {
 public:
  std::vector<std::uint32_t> xf_format_ids;
  std::unordered_map<std::uint32_t, std::string> custom_formats;

  void start_element(std::string_view name, XmlAttributes attributes) override {
    if (name == "numFmts") in_num_fmts_ = true;
    if (name == "cellXfs") {
      in_cell_xfs_ = true;
      depth_ = 0;
      return;
    }
    if (name == "numFmt" && in_num_fmts_) {
      const auto id = find_attribute(attributes, "numFmtId");
      const auto code = find_attribute(attributes, "formatCode");
      // A repeated id keeps the last code.
      if (id && code) custom_formats[parse_id(*id)] = std::string(*code);
    }
    if (!in_cell_xfs_) return;
    ++depth_;
    // Only direct children of cellXfs count, since an extra entry would shift the index of those
    // after it.
    if (depth_ == 1 && name == "xf") {
      const auto id = find_attribute(attributes, "numFmtId");
      // A missing id still adds an entry, as 0, to keep the positions aligned.
      xf_format_ids.push_back(id ? parse_id(*id) : 0);
    }
  }
  void end_element(std::string_view name) override {
    if (name == "numFmts") in_num_fmts_ = false;
    if (!in_cell_xfs_) return;
    if (depth_ == 0 && name == "cellXfs") {
      in_cell_xfs_ = false;
      return;
    }
    --depth_;
  }
  void text(std::string_view) override {}

  std::vector<bool> date_styles() const {
    std::vector<bool> out;
    out.reserve(xf_format_ids.size());
    for (const auto id : xf_format_ids) {
      const auto custom = custom_formats.find(id);
      // A custom code takes precedence over the built-in meaning of the same id.
      out.push_back(custom != custom_formats.end() ? is_date_format_code(custom->second)
                                                   : is_builtin_date_format(id));
    }
    return out;
  }

 private:
  // Text that does not start with a number gives 0.
  static std::uint32_t parse_id(std::string_view text) {
    std::uint32_t id = 0;
    std::from_chars(text.data(), text.data() + text.size(), id);
    return id;
  }
  bool in_num_fmts_ = false;
  bool in_cell_xfs_ = false;
  int depth_ = 0;
};

}  // namespace

Result<std::vector<bool>> read_date_styles(ZipArchive& archive, std::string_view part) {
  StylesHandler handler;
  if (auto parsed = parse_part(archive, part, handler); !parsed) return std::unexpected(parsed.error());
  return handler.date_styles();
}

}  // namespace vestrel::xlsx::detail
