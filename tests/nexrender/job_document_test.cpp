/*
 * Checks the job document made from a job spec, a variant and a config, both as a JSON value and
 * as text. Two builder functions give a two-team and a one-team spec; the tests edit copies of
 * these, build the document and squeeze its assets into short lines that tables can compare. The
 * tables cover the asset lists per variant and the limits at which font sizes and anchor points
 * change. The text tests then fix the exact bytes of a whole document, require the value to equal
 * the parsed text, and try bytes that need an escape at many places.
 */
#include "nexrender/job_document.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <functional>

namespace vestrel::nexrender {
namespace {

Config template_config() {
  Config config;
  // The folder has no trailing separator: the document puts a forward slash between it and the
  // file name, which gives D:\out/name.mp4 in the expectations below.
  config.output_folder = "D:\\out";
  config.template_double_src = "file:///templates/double.aep";
  config.template_single_src = "file:///templates/single.aep";
  config.template_composition = "MAIN";
  config.template_output_module = "H.264";
  config.template_output_ext = "mp4";
  return config;
}

// A two-team base job with every logo, the channel and the pack known.
JobSpec two_team_job() {
  // The texts stay clear of the size rules, so that a case sees a rule only after its own edit.
  // The date is 12 bytes, above the 5 that get font size 120; the league is 10, below the 17 that
  // bring size 73; the team names are 8 and 10, together below the 32 that bring size 55.
  JobSpec spec;
  spec.time_raw = "20:30";
  spec.hours = "20";  // no clock shift
  spec.minutes = "30";
  spec.time_text = "20:30";
  spec.channel = "Спорт 1";
  spec.sport = "Хоккей";
  spec.league = "Кубок";
  spec.team_a = "Орёл";
  spec.team_b = "Сокол";
  spec.date_text = "5 марта";
  spec.sport_pack_url = "file://nas/packs/hockey.mov";
  spec.team_a_logo_url = "file://nas/logos/a.png";
  spec.team_b_logo_url = "file://nas/logos/b.png";
  spec.channel_logo_url = "file://nas/logos/ch.png";
  spec.output_name = "20260305_Hokkey_Kubok_Oryol_Sokol_Sport-1";
  spec.team_a_logo_size = "250";
  spec.team_b_logo_size = "200";
  return spec;
}

JobSpec single_team_job() {
  JobSpec spec = two_team_job();
  // The tests expect the single-team template whenever this field is empty. The logo and its size
  // go as well, so nothing of team B is left to show up in the asset list.
  spec.team_b = {};
  spec.team_b_logo_url = {};
  spec.team_b_logo_size.reset();
  return spec;
}

// One line per asset of the document: layer, property or kind, and the value in short.
std::vector<std::string> describe(const boost::json::value& document) {
  // Turns the assets into lines in document order, choosing the form by the members an asset has:
  // src first, then expression, then a string or an array value. For example, a TOP asset with
  // src, type video and cache true becomes "TOP video cached".
  std::vector<std::string> lines;
  for (const auto& item : document.at("assets").as_array()) {
    const auto& asset = item.as_object();
    const std::string layer(asset.at("layerName").as_string());
    // File assets carry no property member, so they are dealt with before it is read below; at
    // would throw on them.
    if (asset.contains("src")) {
      lines.push_back(layer + (asset.at("type").as_string() == "image" ? " image" : " video") +
                      (asset.contains("cache") && asset.at("cache").as_bool() ? " cached" : ""));
      continue;
    }
    const std::string property(asset.at("property").as_string());
    if (asset.contains("expression")) {
      lines.push_back(layer + " " + property + " expression");
    } else if (const auto& value = asset.at("value"); value.is_string()) {
      lines.push_back(layer + " " + property + " " + std::string(value.as_string()));
    } else {
      // What is neither a file, an expression nor a string has to be a pair of integers. A font
      // size sent as a number would end up here and fail, so lines such as "fontSize 105" also
      // prove that sizes are strings.
      const auto& p = value.as_array();
      lines.push_back(layer + " " + property + " [" + std::to_string(p.at(0).as_int64()) + "," +
                      std::to_string(p.at(1).as_int64()) + "]");
    }
  }
  return lines;
}

boost::json::value document_of(const JobSpec& spec,
                               const Config& config,
                               JobVariant variant = JobVariant::base) {
  return job_document_value(RenderJob(spec, variant), config);
}

// Compares whole lines, not beginnings. The absent line "SPORT Source Text " in the table below
// thus stands for a sport asset with an empty value, trailing blank included.
bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Compares full asset lists, so a missing, extra or misplaced asset fails. A case gives the date
// and time lines itself and appends the shared tail, since variant and hour change the head alone.
TEST(BuildJobDocument, AssetListsOfTheThreeVariantsForOneAndTwoTeams) {
  const std::vector<std::string> two_team_tail = {"LEAGUE Source Text Кубок",
                                                  "SPORT Source Text Хоккей",
                                                  "TEAMS Source Text Орёл - Сокол",
                                                  "TEAM_A_LOGO image",
                                                  "TEAM_A_LOGO scale expression",
                                                  "TEAM_B_LOGO image",
                                                  "TEAM_B_LOGO scale expression",
                                                  "CHANELL image cached",
                                                  "TOP video cached"};
  const std::vector<std::string> single_team = {"LEAGUE Source Text Кубок", "SPORT Source Text Хоккей",
                                                "TEAM_A_LOGO image",        "TEAM_A_LOGO scale expression",
                                                "CHANELL image cached",     "TOP video cached"};
  const auto concat = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const struct {
    const char* name;
    JobSpec spec;
    JobVariant variant;
    std::vector<std::string> assets;
  } cases[] = {
      {"two teams, base", two_team_job(), JobVariant::base,
       concat({"DATA Source Text 5 марта", "TIME_H Source Text 20", "TIME_M Source Text 30"}, two_team_tail)},
      {"two teams, today", two_team_job(), JobVariant::today,
       concat({"DATA Source Text сегодня", "DATA Source Text.fontSize 105",
               "DATA transform.anchorPoint [0,5]", "TIME_H Source Text 20", "TIME_M Source Text 30"},
              two_team_tail)},
      {"two teams, tomorrow, hour 9",
       [] {
         // A one-digit hour moves TIME_H, TIME_M and TIME alike to [60,0], which puts three more
         // lines after the tomorrow rule's own size 115 and anchor [0,25].
         auto s = two_team_job();
         s.hours = "9";
         return s;
       }(),
       JobVariant::tomorrow,
       concat(
           {"DATA Source Text завтра", "DATA Source Text.fontSize 115", "DATA transform.anchorPoint [0,25]",
            "TIME_H Source Text 9", "TIME_M Source Text 30", "TIME_H transform.anchorPoint [60,0]",
            "TIME_M transform.anchorPoint [60,0]", "TIME transform.anchorPoint [60,0]"},
           two_team_tail)},
      {"one team, base", single_team_job(), JobVariant::base,
       concat({"DATA Source Text 5 марта", "TIME Source Text 20:30"}, single_team)},
      // The date and hour rules belong to the two-team layout only.
      {"one team, today, hour 9",
       [] {
         // The hour changes but the time line still reads 20:30: the single-team layout shows the
         // whole time text and has no use for the hour.
         auto s = single_team_job();
         s.hours = "9";
         return s;
       }(),
       JobVariant::today, concat({"DATA Source Text сегодня", "TIME Source Text 20:30"}, single_team)},
      {"one team, tomorrow", single_team_job(), JobVariant::tomorrow,
       concat({"DATA Source Text завтра", "TIME Source Text 20:30"}, single_team)},
      // A date cell that reads "сегодня" gets the today rule on the base job too.
      {"two teams, base, a date line like today's",
       [] {
         auto s = two_team_job();
         // The rule goes by the date text in the document, not by the variant, so a base job with
         // this text gets size 105 and anchor [0,5] but no _Today in its file name.
         s.date_text = "сегодня";
         return s;
       }(),
       JobVariant::base,
       concat({"DATA Source Text сегодня", "DATA Source Text.fontSize 105",
               "DATA transform.anchorPoint [0,5]", "TIME_H Source Text 20", "TIME_M Source Text 30"},
              two_team_tail)},
  };
  const Config config = template_config();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto document = document_of(c.spec, config, c.variant);
    EXPECT_EQ(describe(document), c.assets);
    EXPECT_EQ(document.at("template").at("src").as_string(),
              c.spec.team_b.empty() ? config.template_single_src : config.template_double_src);
    const std::string suffix = c.variant == JobVariant::base    ? ""
                               : c.variant == JobVariant::today ? "_Today"
                                                                : "_Tomorrow";
    EXPECT_EQ(document.at("actions").at("postrender").at(1).at("output").as_string(),
              "D:\\out/" + std::string(c.spec.output_name) + suffix + ".mp4");
  }
}

// Sets values on both sides of a limit and looks for certain lines, leaving the others unchecked.
// Limits count UTF-8 bytes, not letters: a league of 16 Latin or 8 Cyrillic letters is 16 bytes
// and keeps its size, while 17 Latin letters, or 9 Cyrillic ones with 18 bytes, get size 73. Hour
// 9 and an empty hour give [60,0]; 00, 19 and +5 give [20,0]; 20 and 0.75 give neither.
TEST(BuildJobDocument, SizeAndAnchorRulesAtTheirBoundaries) {
  using Edit = std::function<void(JobSpec&)>;
  const struct {
    const char* name;
    Edit edit;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"date of 5 bytes gets 120",
       [](JobSpec& s) { s.date_text = "abcde"; },
       {"DATA Source Text.fontSize 120", "DATA transform.anchorPoint [0,20]"},
       {}},
      {"date of 6 bytes gets none",
       [](JobSpec& s) { s.date_text = "abcdef"; },
       {},
       {"DATA Source Text.fontSize 120"}},
      {"three Cyrillic letters are 6 bytes",
       [](JobSpec& s) { s.date_text = "абв"; },
       {},
       {"DATA Source Text.fontSize 120"}},
      {"hour 9", [](JobSpec& s) { s.hours = "9"; }, {"TIME_H transform.anchorPoint [60,0]"}, {}},
      {"empty hour", [](JobSpec& s) { s.hours = ""; }, {"TIME transform.anchorPoint [60,0]"}, {}},
      {"hour 00", [](JobSpec& s) { s.hours = "00"; }, {"TIME_M transform.anchorPoint [20,0]"}, {}},
      {"hour 19", [](JobSpec& s) { s.hours = "19"; }, {"TIME transform.anchorPoint [20,0]"}, {}},
      {"hour 20",
       [](JobSpec& s) { s.hours = "20"; },
       {},
       {"TIME_H transform.anchorPoint [20,0]", "TIME_H transform.anchorPoint [60,0]"}},
      {"hour +5", [](JobSpec& s) { s.hours = "+5"; }, {"TIME_H transform.anchorPoint [20,0]"}, {}},
      {"hour ab", [](JobSpec& s) { s.hours = "ab"; }, {}, {"TIME_H transform.anchorPoint [20,0]"}},
      {"hour 0.75",
       [](JobSpec& s) { s.hours = "0.75"; },
       {},
       {"TIME_H transform.anchorPoint [20,0]", "TIME_H transform.anchorPoint [60,0]"}},
      {"league of 16 Latin letters",
       [](JobSpec& s) { s.league = "abcdefghijklmnop"; },
       {},
       {"LEAGUE Source Text.fontSize 73"}},
      {"league of 17 Latin letters",
       [](JobSpec& s) { s.league = "abcdefghijklmnopq"; },
       {"LEAGUE Source Text.fontSize 73"},
       {}},
      {"league of 9 Cyrillic letters",
       [](JobSpec& s) { s.league = "Чемпионат"; },
       {"LEAGUE Source Text.fontSize 73"},
       {}},
      {"league of 8 Cyrillic letters",
       [](JobSpec& s) { s.league = "Чемпиона"; },
       {},
       {"LEAGUE Source Text.fontSize 73"}},
      {"team names of 31 bytes",
       [](JobSpec& s) {
         s.team_a = "aaaaaaaaaaaaaaa";
         s.team_b = "bbbbbbbbbbbbbbbb";
       },
       {},
       {"TEAMS Source Text.fontSize 55"}},
      {"team names of 32 bytes",
       [](JobSpec& s) {
         s.team_a = "Локомотив";  // 18 bytes
         s.team_b = "Спартак";    // 14 bytes
       },
       {"TEAMS Source Text.fontSize 55"},
       {}},
      {"no sport", [](JobSpec& s) { s.sport = {}; }, {}, {"SPORT Source Text "}},
      {"size without a logo",
       [](JobSpec& s) { s.team_a_logo_url = {}; },
       {"TEAM_B_LOGO scale expression"},
       {"TEAM_A_LOGO image", "TEAM_A_LOGO scale expression"}},
      {"logo without a size",
       [](JobSpec& s) { s.team_b_logo_size.reset(); },
       {"TEAM_B_LOGO image"},
       {"TEAM_B_LOGO scale expression"}},
      {"no channel logo, no pack",
       [](JobSpec& s) {
         s.channel_logo_url = {};
         s.sport_pack_url = {};
       },
       {},
       {"CHANELL image cached", "TOP video cached"}},
  };
  const Config config = template_config();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobSpec spec = two_team_job();
    c.edit(spec);
    const auto lines = describe(document_of(spec, config));
    for (const auto& line : c.present) EXPECT_TRUE(has(lines, line)) << line;
    for (const auto& line : c.absent) EXPECT_FALSE(has(lines, line)) << line;
  }
}

// Compares the serialised actions as text, so the order of members and of the two actions is fixed
// too. The configured extension shows up in the copy's input and output and in the template's
// outputExt.
TEST(BuildJobDocument, CopyActionFollowsTheExtensionTheEncoderDoesNot) {
  Config config = template_config();
  config.template_output_ext = "mov";
  const auto document = document_of(two_team_job(), config);
  EXPECT_EQ(boost::json::serialize(document.at("actions")),
            R"({"postrender":[)"
            R"({"module":"@nexrender/action-encode","preset":"mp4","output":"encoded.mp4"},)"
            R"({"module":"@nexrender/action-copy","input":"encoded.mov",)"
            R"("output":"D:\\out/20260305_Hokkey_Kubok_Oryol_Sokol_Sport-1.mov"}]})");
  EXPECT_EQ(document.at("template").at("outputExt").as_string(), "mov");
}

TEST(JobDocumentText, WholeDocumentEscapingOnlyWhatJsonRequires) {
  Config config = template_config();
  config.template_single_src = "file:///a/b.aep";
  config.template_composition = "Comp \"1\"";
  JobSpec spec = single_team_job();
  // The slash, the byte 0x7f and the non-ASCII letters have to pass unchanged; the backslash, tab,
  // newline and the two control bytes need escapes. The blank after \x7f also ends the hex escape.
  spec.league = "Орёл / \\ \t\n\x01\x1f\x7f é";  // 22 bytes: the long-league size too
  spec.sport = {};
  spec.team_a_logo_url = "file://nas/a.png";
  // The leading blank is kept as given, which is why two blanks stand before 250 in the
  // expression.
  spec.team_a_logo_size = " 250";
  spec.channel_logo_url = {};
  spec.sport_pack_url = "file://nas/p.mov";
  spec.output_name = "name\"q";
  // The tomorrow variant adds _Tomorrow to the file name, but with one team the date gets no font
  // size or anchor. The league part is an ordinary literal because a raw one cannot write the byte
  // 0x7f as an escape.
  const std::string expected =
      R"({"template":{"src":"file:///a/b.aep","composition":"Comp \"1\"","outputModule":"H.264","outputExt":"mp4"},)"
      R"("actions":{"postrender":[{"module":"@nexrender/action-encode","preset":"mp4","output":"encoded.mp4"},)"
      R"({"module":"@nexrender/action-copy","input":"encoded.mp4","output":"D:\\out/name\"q_Tomorrow.mp4"}]},)"
      R"("assets":[{"type":"data","layerName":"DATA","property":"Source Text","value":"завтра"},)"
      R"({"type":"data","layerName":"TIME","property":"Source Text","value":"20:30"},)"
      "{\"type\":\"data\",\"layerName\":\"LEAGUE\",\"property\":\"Source Text\","
      "\"value\":\"Орёл / \\\\ \\t\\n\\u0001\\u001f\x7f é\"},"
      R"({"type":"data","layerName":"LEAGUE","property":"Source Text.fontSize","value":"73"},)"
      R"({"src":"file://nas/a.png","type":"image","layerName":"TEAM_A_LOGO"},)"
      R"({"type":"data","layerName":"TEAM_A_LOGO","property":"scale","expression":)"
      R"("if (width > height) {max_size = width;} else {max_size = height;} var real_size =  250/max_size*100;)"
      R"([real_size,real_size]"},)"
      R"({"src":"file://nas/p.mov","type":"video","layerName":"TOP","cache":true}]})";
  const RenderJob job(spec, JobVariant::tomorrow);
  EXPECT_EQ(job_document_text(job, config), expected);
  // A writer appends to what the buffer holds, and its value is the text parsed.
  std::string buffer = "x";
  JobDocumentWriter(config).append(buffer, job);
  EXPECT_EQ(buffer, "x" + expected);
  EXPECT_EQ(job_document_value(job, config), boost::json::parse(expected));
  EXPECT_EQ(logo_scale_expression(" 250"),
            "if (width > height) {max_size = width;} else {max_size = height;} var real_size =  "
            "250/max_size*100;[real_size,real_size]");
}

TEST(JobDocumentText, FindsAByteToEscapeAtEveryPlaceOfEveryLength) {
  // Texts are looked at in overlapping blocks of 16, 8 and 4 bytes, then byte by byte; a byte that
  // needs an escape must be found wherever it sits, or the document is no longer JSON.
  const JobDocumentWriter writer(template_config());
  JobSpec spec = single_team_job();
  std::string league;  // the text the league field views
  for (const char special : {'"', '\\', '\n', '\x01', '\x1f'}) {
    // Lengths 1 to 40 reach past two blocks of 16 and leave remainders of many sizes. That is 820
    // pairs of length and place, or 4100 documents over the five bytes.
    for (std::size_t length = 1; length <= 40; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        // Refills the whole text, which wipes out the byte set on the pass before. The spec is
        // then given the text again, since its length may have changed.
        league.assign(length, 'a');
        league[at] = special;
        spec.league = league;
        const auto document = writer.value(RenderJob(spec));
        // With one team the league follows DATA and TIME, hence index 2. ASSERT ends the test at
        // the first miss, which avoids thousands of alike messages.
        ASSERT_EQ(document.at("assets").at(2).at("value").as_string(), spec.league)
            << "byte " << static_cast<int>(special) << " at " << at << " of " << length;
      }
    }
  }
}

}  // namespace
}  // namespace vestrel::nexrender
