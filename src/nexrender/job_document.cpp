#include "nexrender/job_document.hpp"

#include <boost/json/parse.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <utility>

#include "core/json_text.hpp"

namespace vestrel::nexrender {

namespace {

// ---------------------------------------------------------------------------------------------
// JSON text

// Only '"', '\\' and the control characters need an escape; everything else, UTF-8 included,
// goes through byte for byte. The table gives each byte's length in the JSON text.
constexpr std::array<std::uint8_t, 256> kEscapedLength = [] {
  std::array<std::uint8_t, 256> lengths{};
  for (std::size_t c = 0; c < 256; ++c) lengths[c] = c < 0x20 ? 6 : 1;
  for (const char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) lengths[static_cast<unsigned char>(c)] = 2;
  return lengths;
}();

// The most bytes one byte of text can take in the JSON text (\u00XX).
constexpr std::size_t kMaxEscapedLength = 6;

// Whether any byte of `word` is below 0x20 or equals '"' or '\\' (the usual has-less and
// has-zero tests, exact for a whole word).
[[gnu::always_inline]] inline bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  return (((w - kOnes * 0x20) & ~w & kHigh) | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) !=
         0;
}

[[gnu::always_inline]] inline std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Sixteen bytes at a time, in the vector registers of whichever machine this is built for.
using Bytes16 = unsigned char __attribute__((vector_size(16)));

[[gnu::always_inline]] inline bool block_needs_escape(const char* p) {
  Bytes16 v;
  std::memcpy(&v, p, 16);
  const auto flagged = (v < 0x20) | (v == '"') | (v == '\\');
  std::uint64_t halves[2];
  std::memcpy(halves, &flagged, 16);
  return (halves[0] | halves[1]) != 0;
}

// Whether any byte of `text` needs an escape. Almost no text here has one, so the test looks at
// sixteen or eight bytes at a time. Most texts are short, so their last bytes are not looked at
// one by one either: the last block overlaps the one before, and a text of four to seven bytes is
// looked at as its first four and its last four bytes in one word (a byte seen twice changes
// nothing).
[[gnu::always_inline]] inline bool needs_escape(std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  if (left >= 16) {
    for (; left > 16; p += 16, left -= 16) {
      if (block_needs_escape(p)) return true;
    }
    return block_needs_escape(p + left - 16);
  }
  if (left >= 8) return word_needs_escape(load_word(p)) || word_needs_escape(load_word(p + left - 8));
  if (left >= 4) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + left - 4, 4);
    return word_needs_escape(std::uint64_t{head} | std::uint64_t{tail} << 32);
  }
  unsigned flagged = 0;
  for (; left > 0; ++p, --left) flagged |= kEscapedLength[static_cast<unsigned char>(*p)];
  return flagged > 1;  // lengths are 1, 2 and 6: any bit above the lowest means an escape
}

// Writes into room reserved beforehand for the worst case, so it checks no capacity. Texts
// without an escape, nearly all of them, are copied whole.
class Out {
 public:
  explicit Out(char* at) : at_(at) {}

  [[gnu::always_inline]] void raw(std::string_view text) {
    if (text.empty()) return;  // an empty view may have no data at all, which memcpy must not see
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }

  void text(std::string_view text) {
    if (!needs_escape(text)) return raw(text);
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (kEscapedLength[c] == 1) continue;
      raw(text.substr(plain, i - plain));
      at_ = write_json_escape(at_, c);
      plain = i + 1;
    }
    raw(text.substr(plain));
  }

  char* end() const { return at_; }

 private:
  char* at_;
};

// The escaped text appended to a std::string, for the parts escaped once per writer.
void append_escaped(std::string& out, std::string_view text) {
  char escape[kMaxEscapedLength];
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (kEscapedLength[byte] == 1) {
      out += c;
    } else {
      out.append(escape, static_cast<std::size_t>(write_json_escape(escape, byte) - escape));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The fixed texts of a document

constexpr std::string_view kTemplateSrc = R"({"template":{"src":")";
constexpr std::string_view kComposition = R"(","composition":")";
constexpr std::string_view kOutputModule = R"(","outputModule":")";
constexpr std::string_view kOutputExt = R"(","outputExt":")";
// The encoder always writes mp4; only the copy follows the configured extension, so a project
// whose output module makes another container still ends up in the output folder.
constexpr std::string_view kActions =
    R"("},"actions":{"postrender":[{"module":"@nexrender/action-encode","preset":"mp4","output":"encoded.mp4"},)"
    R"({"module":"@nexrender/action-copy","input":"encoded.)";
constexpr std::string_view kCopyOutput = R"(","output":")";
constexpr std::string_view kAssets = R"("}]},"assets":[)";

// Layer and property names are those of the After Effects templates. Each asset starts with the
// comma that separates it from the one before, except the first, which is always the date line.
constexpr std::string_view kDateText =
    R"({"type":"data","layerName":"DATA","property":"Source Text","value":")";
constexpr std::string_view kTimeText =
    R"(,{"type":"data","layerName":"TIME","property":"Source Text","value":")";
constexpr std::string_view kHoursText =
    R"(,{"type":"data","layerName":"TIME_H","property":"Source Text","value":")";
constexpr std::string_view kMinutesText =
    R"(,{"type":"data","layerName":"TIME_M","property":"Source Text","value":")";
constexpr std::string_view kLeagueText =
    R"(,{"type":"data","layerName":"LEAGUE","property":"Source Text","value":")";
constexpr std::string_view kLeagueSize =
    R"(,{"type":"data","layerName":"LEAGUE","property":"Source Text.fontSize","value":"73"})";
constexpr std::string_view kSportText =
    R"(,{"type":"data","layerName":"SPORT","property":"Source Text","value":")";
constexpr std::string_view kTeamsText =
    R"(,{"type":"data","layerName":"TEAMS","property":"Source Text","value":")";
constexpr std::string_view kTeamsSeparator = " - ";
constexpr std::string_view kTeamsSize =
    R"(,{"type":"data","layerName":"TEAMS","property":"Source Text.fontSize","value":"55"})";
constexpr std::string_view kTextEnd = R"("})";
constexpr std::string_view kSrc = R"(,{"src":")";
constexpr std::string_view kTeamALogo = R"(","type":"image","layerName":"TEAM_A_LOGO"})";
constexpr std::string_view kTeamBLogo = R"(","type":"image","layerName":"TEAM_B_LOGO"})";
constexpr std::string_view kTeamAScale =
    R"(,{"type":"data","layerName":"TEAM_A_LOGO","property":"scale","expression":")";
constexpr std::string_view kTeamBScale =
    R"(,{"type":"data","layerName":"TEAM_B_LOGO","property":"scale","expression":")";
// The scale expression around the size; neither part holds a byte that needs an escape.
constexpr std::string_view kScaleHead =
    "if (width > height) {max_size = width;} else {max_size = height;} var real_size = ";
constexpr std::string_view kScaleTail = "/max_size*100;[real_size,real_size]";
constexpr std::string_view kChannelLogo = R"(","type":"image","layerName":"CHANELL","cache":true})";
constexpr std::string_view kSportPack = R"(","type":"video","layerName":"TOP","cache":true})";
constexpr std::string_view kEnd = "]}";

// Short date lines get their own size and anchor (two-team layout).
constexpr std::string_view kTodaySize =
    R"(,{"type":"data","layerName":"DATA","property":"Source Text.fontSize","value":"105"})"
    R"(,{"type":"data","layerName":"DATA","property":"transform.anchorPoint","value":[0,5]})";
constexpr std::string_view kTomorrowSize =
    R"(,{"type":"data","layerName":"DATA","property":"Source Text.fontSize","value":"115"})"
    R"(,{"type":"data","layerName":"DATA","property":"transform.anchorPoint","value":[0,25]})";
constexpr std::string_view kShortDateSize =
    R"(,{"type":"data","layerName":"DATA","property":"Source Text.fontSize","value":"120"})"
    R"(,{"type":"data","layerName":"DATA","property":"transform.anchorPoint","value":[0,20]})";
// A one-digit hour, or a two-digit one below 20, shifts the three clock layers.
constexpr std::string_view kClockShift60 =
    R"(,{"type":"data","layerName":"TIME_H","property":"transform.anchorPoint","value":[60,0]})"
    R"(,{"type":"data","layerName":"TIME_M","property":"transform.anchorPoint","value":[60,0]})"
    R"(,{"type":"data","layerName":"TIME","property":"transform.anchorPoint","value":[60,0]})";
constexpr std::string_view kClockShift20 =
    R"(,{"type":"data","layerName":"TIME_H","property":"transform.anchorPoint","value":[20,0]})"
    R"(,{"type":"data","layerName":"TIME_M","property":"transform.anchorPoint","value":[20,0]})"
    R"(,{"type":"data","layerName":"TIME","property":"transform.anchorPoint","value":[20,0]})";

// The most fixed bytes the assets of one document can take: every piece above as often as one
// document can use it (the closing kTextEnd once per text asset, kSrc once per file asset, the
// scale expression's parts once per logo).
constexpr std::size_t kMostAssetBytes = [] {
  std::size_t total = 0;
  for (const std::string_view piece :
       {kDateText, kTimeText, kHoursText, kMinutesText, kLeagueText, kLeagueSize, kSportText, kTeamsText,
        kTeamsSeparator, kTeamsSize, kTeamALogo, kTeamBLogo, kTeamAScale, kTeamBScale, kChannelLogo,
        kSportPack, kEnd, kTomorrowSize, kClockShift60}) {
    total += piece.size();
  }
  total += 8 * kTextEnd.size();                              // date, time, hours, minutes, league, sport,
                                                             // teams, and one spare
  total += 4 * kSrc.size();                                  // two logos, the channel logo, the pack
  total += 2 * (kScaleHead.size() + kScaleTail.size() + 2);  // two scale expressions and their ends
  return total;
}();
static_assert(kTomorrowSize.size() >= kTodaySize.size() && kTomorrowSize.size() >= kShortDateSize.size());
static_assert(kClockShift60.size() >= kClockShift20.size());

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

[[gnu::always_inline]] inline void write_value(Out& out, std::string_view head, std::string_view value) {
  out.raw(head);
  out.text(value);
  out.raw(kTextEnd);
}

void write_team_logo(Out& out,
                     std::string_view url,
                     const std::optional<std::string_view>& size,
                     std::string_view image,
                     std::string_view scale) {
  if (url.empty()) return;
  out.raw(kSrc);
  out.text(url);
  out.raw(image);
  if (!size) return;
  out.raw(scale);
  out.raw(kScaleHead);
  out.text(*size);
  out.raw(kScaleTail);
  out.raw(kTextEnd);
}

// The assets, in the order the templates' layers expect them.
void write_assets(Out& out, const RenderJob& job) {
  const JobSpec& spec = *job.spec;
  const bool two_teams = !spec.team_b.empty();
  const std::string_view date_text = job.date_text();
  write_value(out, kDateText, date_text);
  if (!two_teams) {
    write_value(out, kTimeText, spec.time_raw);
  } else {
    // All lengths are in bytes, not characters.
    if (date_text == kTodayText) {
      out.raw(kTodaySize);
    } else if (date_text == kTomorrowText) {
      out.raw(kTomorrowSize);
    } else if (date_text.size() < 6) {
      out.raw(kShortDateSize);
    }
    write_value(out, kHoursText, spec.hours);
    write_value(out, kMinutesText, spec.minutes);
    if (spec.hours.size() < 2) {
      out.raw(kClockShift60);
    } else if (spec.hours.size() == 2 && reads_as_integer_below_20(spec.hours)) {
      out.raw(kClockShift20);
    }
  }
  write_value(out, kLeagueText, spec.league);
  if (spec.league.size() >= 17) out.raw(kLeagueSize);
  if (!spec.sport.empty()) write_value(out, kSportText, spec.sport);
  if (two_teams) {
    out.raw(kTeamsText);
    out.text(spec.team_a);
    out.raw(kTeamsSeparator);
    out.text(spec.team_b);
    out.raw(kTextEnd);
    if (spec.team_a.size() + spec.team_b.size() >= 32) out.raw(kTeamsSize);
  }
  write_team_logo(out, spec.team_a_logo_url, spec.team_a_logo_size, kTeamALogo, kTeamAScale);
  write_team_logo(out, spec.team_b_logo_url, spec.team_b_logo_size, kTeamBLogo, kTeamBScale);
  if (!spec.channel_logo_url.empty()) {
    out.raw(kSrc);
    out.text(spec.channel_logo_url);
    out.raw(kChannelLogo);
  }
  if (!spec.sport_pack_url.empty()) {
    out.raw(kSrc);
    out.text(spec.sport_pack_url);
    out.raw(kSportPack);
  }
  out.raw(kEnd);
}

// The bytes of the job's own texts that a document can hold.
std::size_t text_bytes(const RenderJob& job) {
  const JobSpec& s = *job.spec;
  std::size_t n = job.date_text().size() + s.time_raw.size() + s.hours.size() + s.minutes.size() +
                  s.league.size() + s.sport.size() + s.team_a.size() + s.team_b.size() +
                  s.team_a_logo_url.size() + s.team_b_logo_url.size() + s.channel_logo_url.size() +
                  s.sport_pack_url.size() + s.output_name.size() + job.name_suffix().size();
  if (s.team_a_logo_size) n += s.team_a_logo_size->size();
  if (s.team_b_logo_size) n += s.team_b_logo_size->size();
  return n;
}

}  // namespace

JobDocumentWriter::JobDocumentWriter(const Config& config) {
  std::string shared;
  append_escaped(shared, config.template_composition);
  shared += kOutputModule;
  append_escaped(shared, config.template_output_module);
  shared += kOutputExt;
  append_escaped(shared, config.template_output_ext);
  shared += kActions;
  append_escaped(shared, config.template_output_ext);
  shared += kCopyOutput;
  append_escaped(shared, config.output_folder);
  shared += '/';
  for (auto [head, src] : {std::pair{&single_head_, &config.template_single_src},
                           std::pair{&double_head_, &config.template_double_src}}) {
    *head = kTemplateSrc;
    append_escaped(*head, *src);
    *head += kComposition;
    *head += shared;
  }
  name_tail_ = '.';
  append_escaped(name_tail_, config.template_output_ext);
  name_tail_ += kAssets;
}

void JobDocumentWriter::append(std::string& out, const RenderJob& job) const {
  const std::string& head = job.spec->team_b.empty() ? single_head_ : double_head_;
  const std::size_t most =
      head.size() + name_tail_.size() + kMostAssetBytes + kMaxEscapedLength * text_bytes(job);
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + most, [&](char* data, std::size_t) {
    Out writer(data + start);
    writer.raw(head);
    writer.text(job.spec->output_name);
    writer.raw(job.name_suffix());
    writer.raw(name_tail_);
    write_assets(writer, job);
    return static_cast<std::size_t>(writer.end() - data);
  });
}

std::string job_document_text(const RenderJob& job, const Config& config) {
  return JobDocumentWriter(config).text(job);
}

boost::json::value JobDocumentWriter::value(const RenderJob& job) const {
  return boost::json::parse(text(job));
}

boost::json::value job_document_value(const RenderJob& job, const Config& config) {
  return JobDocumentWriter(config).value(job);
}

std::string logo_scale_expression(std::string_view size) {
  std::string out;
  out.reserve(kScaleHead.size() + size.size() + kScaleTail.size());
  out.append(kScaleHead).append(size).append(kScaleTail);
  return out;
}

}  // namespace vestrel::nexrender
