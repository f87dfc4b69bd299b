#include "nexrender/job_document.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace vestrel::nexrender {

namespace {

// The date lines of the today and tomorrow variants, which the DATA size rule tells apart.
constexpr std::string_view kToday = "сегодня";
constexpr std::string_view kTomorrow = "завтра";

constexpr std::string_view kEncodeModule = "@nexrender/action-encode";
constexpr std::string_view kCopyModule = "@nexrender/action-copy";

// One allocation for a text made of several pieces.
template <class... Parts>
std::string concat(const Parts&... parts) {
  std::string out;
  out.reserve((std::string_view(parts).size() + ...));
  (out.append(std::string_view(parts)), ...);
  return out;
}

void add_value(std::vector<Asset>& assets,
               std::string_view layer,
               std::string_view property,
               std::string value) {
  assets.emplace_back(std::in_place_type<ValueAsset>, layer, property, std::move(value));
}

void add_anchor(std::vector<Asset>& assets, std::string_view layer, int x, int y) {
  assets.emplace_back(std::in_place_type<ValueAsset>, layer, "transform.anchorPoint",
                      std::array<int, 2>{x, y});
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
  assets.emplace_back(std::in_place_type<FileAsset>, url, FileAsset::Kind::image, layer, false);
  if (size)
    assets.emplace_back(std::in_place_type<ExpressionAsset>, layer, "scale", logo_scale_expression(*size));
}

// JSON text: only '"', '\\' and the control characters need an escape; everything else, UTF-8
// included, goes through byte for byte. The table gives each byte's length in the JSON text.
constexpr std::array<std::uint8_t, 256> kEscapedLength = [] {
  std::array<std::uint8_t, 256> lengths{};
  for (std::size_t c = 0; c < 256; ++c) lengths[c] = c < 0x20 ? 6 : 1;
  for (const char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) lengths[static_cast<unsigned char>(c)] = 2;
  return lengths;
}();

constexpr std::size_t escaped_length(unsigned char c) {
  return kEscapedLength[c];
}

// Whether any byte of `text` needs an escape. Almost no text here has one, so the test looks at
// eight bytes at a time: a word holds such a byte exactly when one of its bytes is below 0x20 or
// equals '"' or '\\' (the usual has-less and has-zero tests, exact for a whole word). It runs for
// every text of every document, hence inline.
[[gnu::always_inline]] inline bool needs_escape(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const char* p = text.data();
  std::size_t left = text.size();
  for (; left >= 8; p += 8, left -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if ((((w - kOnes * 0x20) & ~w & kHigh) | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0)
      return true;
  }
  unsigned flagged = 0;
  for (; left > 0; ++p, --left) flagged |= kEscapedLength[static_cast<unsigned char>(*p)];
  return flagged > 1;  // lengths are 1, 2 and 6: any bit above the lowest means an escape
}

// Which texts of a document, in the order emit_document visits them, need an escape. A document
// has some fifty texts; any beyond the marks are simply tested again.
class EscapeMarks {
 public:
  static constexpr std::size_t kCapacity = 256;
  void set(std::size_t index) { bits_[index / 64] |= std::uint64_t{1} << (index % 64); }
  bool test(std::size_t index) const { return (bits_[index / 64] >> (index % 64)) & 1; }

 private:
  std::array<std::uint64_t, kCapacity / 64> bits_{};
};

// The document's layout is written once (emit_document) and run twice: Counter adds up the
// bytes and marks the texts that need an escape, then a writer puts the bytes into storage of
// exactly that size, so a document costs one allocation and no capacity checks. Texts without
// an escape, nearly all of them, are copied whole.
class Counter {
 public:
  void raw(std::string_view text) { size_ += text.size(); }
  void text(std::string_view text) {
    const std::size_t index = texts_++;
    size_ += text.size();
    if (!needs_escape(text)) return;
    escapes_ = true;
    if (index < EscapeMarks::kCapacity) marks_.set(index);
    for (const char c : text) size_ += escaped_length(static_cast<unsigned char>(c)) - 1;
  }
  const EscapeMarks& marks() const { return marks_; }
  void integer(int value) {
    char digits[16];
    size_ += static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits);
  }
  std::size_t size() const { return size_; }
  bool escapes() const { return escapes_; }

 private:
  std::size_t size_ = 0;
  std::size_t texts_ = 0;
  bool escapes_ = false;
  EscapeMarks marks_;
};

// Writer<false> copies every text as it is (the document has no escape at all); Writer<true>
// escapes the texts that the counter marked.
template <bool kEscape>
class Writer {
 public:
  Writer(char* out, const EscapeMarks& marks) : out_(out), marks_(marks) {}
  void raw(std::string_view text) {
    std::memcpy(out_, text.data(), text.size());
    out_ += text.size();
  }
  void text(std::string_view text) {
    const std::size_t index = texts_++;
    if (!kEscape || !(index < EscapeMarks::kCapacity ? marks_.test(index) : needs_escape(text))) {
      raw(text);
    } else {
      std::size_t plain = 0;
      for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (escaped_length(c) == 1) continue;
        raw(text.substr(plain, i - plain));
        escape(c);
        plain = i + 1;
      }
      raw(text.substr(plain));
    }
  }
  void integer(int value) { out_ = std::to_chars(out_, out_ + 16, value).ptr; }
  char* end() const { return out_; }

 private:
  void escape(unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
      case '"':
        return raw("\\\"");
      case '\\':
        return raw("\\\\");
      case '\b':
        return raw("\\b");
      case '\f':
        return raw("\\f");
      case '\n':
        return raw("\\n");
      case '\r':
        return raw("\\r");
      case '\t':
        return raw("\\t");
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        return raw({escape, sizeof escape});
      }
    }
  }
  char* out_;
  const EscapeMarks& marks_;
  std::size_t texts_ = 0;
};

template <class Out>
void emit_asset(Out& out, const ValueAsset& asset) {
  out.raw(R"({"type":"data","layerName":")");
  out.text(asset.layer_name);
  out.raw(R"(","property":")");
  out.text(asset.property);
  if (const auto* text = std::get_if<std::string>(&asset.value)) {
    out.raw(R"(","value":")");
    out.text(*text);
    out.raw(R"("})");
  } else {
    const auto& point = std::get<std::array<int, 2>>(asset.value);
    out.raw(R"(","value":[)");
    out.integer(point[0]);
    out.raw(",");
    out.integer(point[1]);
    out.raw("]}");
  }
}

template <class Out>
void emit_asset(Out& out, const ExpressionAsset& asset) {
  out.raw(R"({"type":"data","layerName":")");
  out.text(asset.layer_name);
  out.raw(R"(","property":")");
  out.text(asset.property);
  out.raw(R"(","expression":")");
  out.text(asset.expression);
  out.raw(R"("})");
}

template <class Out>
void emit_asset(Out& out, const FileAsset& asset) {
  out.raw(R"({"src":")");
  out.text(asset.src);
  out.raw(asset.kind == FileAsset::Kind::image ? R"(","type":"image","layerName":")"
                                               : R"(","type":"video","layerName":")");
  out.text(asset.layer_name);
  out.raw(asset.cache ? R"(","cache":true})" : R"("})");
}

template <class Out>
void emit_document(Out& out, const NexrenderJob& job) {
  const auto& t = job.job_template;
  out.raw(R"({"template":{"src":")");
  out.text(t.src);
  out.raw(R"(","composition":")");
  out.text(t.composition);
  out.raw(R"(","outputModule":")");
  out.text(t.output_module);
  out.raw(R"(","outputExt":")");
  out.text(t.output_ext);
  out.raw(R"("},"actions":{"postrender":[)");
  bool first = true;
  for (const auto& action : job.actions.postrender) {
    out.raw(first ? R"({"module":")" : R"(,{"module":")");
    first = false;
    out.text(action.module);
    if (action.preset) {
      out.raw(R"(","preset":")");
      out.text(*action.preset);
    }
    if (action.input) {
      out.raw(R"(","input":")");
      out.text(*action.input);
    }
    out.raw(R"(","output":")");
    out.text(action.output);
    out.raw(R"("})");
  }
  out.raw(R"(]},"assets":[)");
  first = true;
  for (const auto& asset : job.assets) {
    if (!first) out.raw(",");
    first = false;
    std::visit([&](const auto& a) { emit_asset(out, a); }, asset);
  }
  out.raw("]}");
}

}  // namespace

std::string logo_scale_expression(std::string_view size) {
  return concat("if (width > height) {max_size = width;} else {max_size = height;} var real_size = ", size,
                "/max_size*100;[real_size,real_size]");
}

NexrenderJob build_job_document(const JobSpec& spec, const Config& config) {
  const bool two_teams = !spec.team_b.empty();
  NexrenderJob job;
  job.job_template = {two_teams ? config.template_double_src : config.template_single_src,
                      config.template_composition, config.template_output_module, config.template_output_ext};
  // The encoder always writes mp4; only the copy follows the configured extension, so a project
  // whose output module makes another container still ends up in the output folder.
  auto& postrender = job.actions.postrender;
  postrender.reserve(2);
  postrender.push_back({kEncodeModule, "mp4", std::nullopt, "encoded.mp4"});
  postrender.push_back(
      {kCopyModule, std::nullopt, concat("encoded.", config.template_output_ext),
       concat(config.output_folder, "/", spec.output_name, ".", config.template_output_ext)});

  auto& assets = job.assets;
  assets.reserve(19);  // the most a two-team job with every logo, size and shift can have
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
    add_value(assets, "TEAMS", "Source Text", concat(spec.team_a, " - ", spec.team_b));
    if (spec.team_a.size() + spec.team_b.size() >= 32)
      add_value(assets, "TEAMS", "Source Text.fontSize", "55");
  }
  add_team_logo(assets, spec.team_a_logo_url, spec.team_a_logo_size, "TEAM_A_LOGO");
  add_team_logo(assets, spec.team_b_logo_url, spec.team_b_logo_size, "TEAM_B_LOGO");
  if (!spec.channel_logo_url.empty()) {
    assets.emplace_back(std::in_place_type<FileAsset>, spec.channel_logo_url, FileAsset::Kind::image,
                        "CHANELL", true);
  }
  if (!spec.sport_pack_url.empty()) {
    assets.emplace_back(std::in_place_type<FileAsset>, spec.sport_pack_url, FileAsset::Kind::video, "TOP",
                        true);
  }
  return job;
}

std::string to_json_text(const NexrenderJob& job) {
  std::string out;
  append_json_text(out, job);
  return out;
}

void append_json_text(std::string& out, const NexrenderJob& job) {
  Counter counter;
  emit_document(counter, job);
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + counter.size(), [&](char* data, std::size_t) {
    if (counter.escapes()) {
      Writer<true> writer(data + start, counter.marks());
      emit_document(writer, job);
      return static_cast<std::size_t>(writer.end() - data);
    }
    Writer<false> writer(data + start, counter.marks());
    emit_document(writer, job);
    return static_cast<std::size_t>(writer.end() - data);
  });
}

}  // namespace vestrel::nexrender
