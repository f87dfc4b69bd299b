#include "nexrender/job_document.hpp"

#include <fmt/format.h>

namespace vestrel::nexrender {

namespace {

// The date lines of the today and tomorrow variants, which the DATA size rule tells apart.
constexpr std::string_view kToday = "сегодня";
constexpr std::string_view kTomorrow = "завтра";

void add_value(std::vector<Asset>& assets,
               std::string_view layer,
               std::string_view property,
               std::string value) {
  assets.emplace_back(ValueAsset{std::string(layer), std::string(property), std::move(value)});
}

void add_anchor(std::vector<Asset>& assets, std::string_view layer, int x, int y) {
  assets.emplace_back(ValueAsset{std::string(layer), "transform.anchorPoint", std::array<int, 2>{x, y}});
}

// An optional sign and then at least one ASCII digit, as a number below 20.
bool reads_as_integer_below_20(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    if (text.front() == '-') {
      text.remove_prefix(1);
      return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    }
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  int value = 0;
  for (const char c : text) value = value * 10 + (c - '0');  // at most two digits here
  return value < 20;
}

void add_team_logo(std::vector<Asset>& assets,
                   const std::string& url,
                   const std::optional<std::string>& size,
                   std::string_view layer) {
  if (url.empty()) return;
  assets.emplace_back(FileAsset{url, FileAsset::Kind::image, std::string(layer), false});
  if (size) assets.emplace_back(ExpressionAsset{std::string(layer), "scale", logo_scale_expression(*size)});
}

// JSON string contents: only what JSON requires is escaped; everything else, UTF-8 included,
// goes through byte for byte. Most texts need no escape at all and are copied in one piece.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto needs_escape = [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == '"' || c == '\\';
  };
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(text[i])) continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(text.data() + plain, text.size() - plain);
}

void append_string(std::string& out, std::string_view text) {
  out += '"';
  append_escaped(out, text);
  out += '"';
}

// ,"key":"value" or "key":"value" for the first member.
void append_member(std::string& out, std::string_view key, std::string_view value, bool first = false) {
  if (!first) out += ',';
  append_string(out, key);
  out += ':';
  append_string(out, value);
}

void append_asset(std::string& out, const ValueAsset& asset) {
  out += "{\"type\":\"data\"";
  append_member(out, "layerName", asset.layer_name);
  append_member(out, "property", asset.property);
  if (const auto* text = std::get_if<std::string>(&asset.value)) {
    append_member(out, "value", *text);
  } else {
    const auto& point = std::get<std::array<int, 2>>(asset.value);
    fmt::format_to(std::back_inserter(out), ",\"value\":[{},{}]", point[0], point[1]);
  }
  out += '}';
}

void append_asset(std::string& out, const ExpressionAsset& asset) {
  out += "{\"type\":\"data\"";
  append_member(out, "layerName", asset.layer_name);
  append_member(out, "property", asset.property);
  append_member(out, "expression", asset.expression);
  out += '}';
}

void append_asset(std::string& out, const FileAsset& asset) {
  out += '{';
  append_member(out, "src", asset.src, true);
  append_member(out, "type", asset.kind == FileAsset::Kind::image ? "image" : "video");
  append_member(out, "layerName", asset.layer_name);
  if (asset.cache) out += ",\"cache\":true";
  out += '}';
}

}  // namespace

std::string logo_scale_expression(std::string_view size) {
  return fmt::format(
      "if (width > height) {{max_size = width;}} else {{max_size = height;}} var real_size = "
      "{}/max_size*100;[real_size,real_size]",
      size);
}

NexrenderJob build_job_document(const JobSpec& spec, const Config& config) {
  const bool two_teams = !spec.team_b.empty();
  NexrenderJob job;
  job.job_template = {two_teams ? config.template_double_src : config.template_single_src,
                      config.template_composition, config.template_output_module, config.template_output_ext};
  // The encoder always writes mp4; only the copy follows the configured extension, so a project
  // whose output module makes another container still ends up in the output folder.
  job.actions.postrender.push_back({"@nexrender/action-encode", "mp4", std::nullopt, "encoded.mp4"});
  job.actions.postrender.push_back(
      {"@nexrender/action-copy", std::nullopt, "encoded." + config.template_output_ext,
       fmt::format("{}/{}.{}", config.output_folder, spec.output_name, config.template_output_ext)});

  auto& assets = job.assets;
  assets.reserve(20);
  add_value(assets, "DATA", "Source Text", spec.date_text);
  if (!two_teams) {
    add_value(assets, "TIME", "Source Text", spec.time_raw);
  } else {
    // Short date lines get their own size and anchor; all lengths are in bytes, not characters.
    const char* size = nullptr;
    int anchor_y = 0;
    if (spec.date_text == kToday) {
      size = "105", anchor_y = 5;
    } else if (spec.date_text == kTomorrow) {
      size = "115", anchor_y = 25;
    } else if (spec.date_text.size() < 6) {
      size = "120", anchor_y = 20;
    }
    if (size != nullptr) {
      add_value(assets, "DATA", "Source Text.fontSize", size);
      add_anchor(assets, "DATA", 0, anchor_y);
    }
    add_value(assets, "TIME_H", "Source Text", spec.hours);
    add_value(assets, "TIME_M", "Source Text", spec.minutes);
    // A one-digit hour, or a two-digit one below 20, shifts the three clock layers.
    int shift = 0;
    if (spec.hours.size() < 2) {
      shift = 60;
    } else if (spec.hours.size() == 2 && reads_as_integer_below_20(spec.hours)) {
      shift = 20;
    }
    if (shift != 0) {
      for (const auto layer : {"TIME_H", "TIME_M", "TIME"}) add_anchor(assets, layer, shift, 0);
    }
  }
  add_value(assets, "LEAGUE", "Source Text", spec.league);
  if (spec.league.size() >= 17) add_value(assets, "LEAGUE", "Source Text.fontSize", "73");
  if (!spec.sport.empty()) add_value(assets, "SPORT", "Source Text", spec.sport);
  if (two_teams) {
    add_value(assets, "TEAMS", "Source Text", fmt::format("{} - {}", spec.team_a, spec.team_b));
    if (spec.team_a.size() + spec.team_b.size() >= 32)
      add_value(assets, "TEAMS", "Source Text.fontSize", "55");
  }
  add_team_logo(assets, spec.team_a_logo_url, spec.team_a_logo_size, "TEAM_A_LOGO");
  add_team_logo(assets, spec.team_b_logo_url, spec.team_b_logo_size, "TEAM_B_LOGO");
  if (!spec.channel_logo_url.empty()) {
    assets.emplace_back(FileAsset{spec.channel_logo_url, FileAsset::Kind::image, "CHANELL", true});
  }
  if (!spec.sport_pack_url.empty()) {
    assets.emplace_back(FileAsset{spec.sport_pack_url, FileAsset::Kind::video, "TOP", true});
  }
  return job;
}

std::string to_json_text(const NexrenderJob& job) {
  std::string out;
  out.reserve(2048);
  const auto& t = job.job_template;
  out += "{\"template\":{";
  append_member(out, "src", t.src, true);
  append_member(out, "composition", t.composition);
  append_member(out, "outputModule", t.output_module);
  append_member(out, "outputExt", t.output_ext);
  out += "},\"actions\":{\"postrender\":[";
  bool first = true;
  for (const auto& action : job.actions.postrender) {
    if (!first) out += ',';
    first = false;
    out += '{';
    append_member(out, "module", action.module, true);
    if (action.preset) append_member(out, "preset", *action.preset);
    if (action.input) append_member(out, "input", *action.input);
    append_member(out, "output", action.output);
    out += '}';
  }
  out += "]},\"assets\":[";
  first = true;
  for (const auto& asset : job.assets) {
    if (!first) out += ',';
    first = false;
    std::visit([&](const auto& a) { append_asset(out, a); }, asset);
  }
  out += "]}";
  return out;
}

}  // namespace vestrel::nexrender
