#include "nexrender/job_document.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace vestrel::nexrender {
namespace {

Config template_config() {
  Config config;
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
  spec.team_b.clear();
  spec.team_b_logo_url.clear();
  spec.team_b_logo_size.reset();
  return spec;
}

// One line per asset: layer, property or kind, and the value in short.
std::string describe(const Asset& asset) {
  struct {
    std::string operator()(const ValueAsset& a) const {
      if (const auto* text = std::get_if<std::string>(&a.value))
        return std::string(a.layer_name) + " " + std::string(a.property) + " " + *text;
      const auto& p = std::get<std::array<int, 2>>(a.value);
      return std::string(a.layer_name) + " " + std::string(a.property) + " [" + std::to_string(p[0]) + "," +
             std::to_string(p[1]) + "]";
    }
    std::string operator()(const ExpressionAsset& a) const {
      return std::string(a.layer_name) + " " + std::string(a.property) + " expression";
    }
    std::string operator()(const FileAsset& a) const {
      return std::string(a.layer_name) + (a.kind == FileAsset::Kind::image ? " image" : " video") +
             (a.cache ? " cached" : "");
    }
  } visitor;
  return std::visit(visitor, asset);
}

std::vector<std::string> describe(const NexrenderJob& job) {
  std::vector<std::string> lines;
  for (const auto& asset : job.assets) lines.push_back(describe(asset));
  return lines;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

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
    std::vector<std::string> assets;
  } cases[] = {
      {"two teams, base", two_team_job(),
       concat({"DATA Source Text 5 марта", "TIME_H Source Text 20", "TIME_M Source Text 30"}, two_team_tail)},
      {"two teams, today",
       [] {
         auto s = two_team_job();
         s.date_text = "сегодня";
         return s;
       }(),
       concat({"DATA Source Text сегодня", "DATA Source Text.fontSize 105",
               "DATA transform.anchorPoint [0,5]", "TIME_H Source Text 20", "TIME_M Source Text 30"},
              two_team_tail)},
      {"two teams, tomorrow, hour 9",
       [] {
         auto s = two_team_job();
         s.date_text = "завтра";
         s.hours = "9";
         return s;
       }(),
       concat(
           {"DATA Source Text завтра", "DATA Source Text.fontSize 115", "DATA transform.anchorPoint [0,25]",
            "TIME_H Source Text 9", "TIME_M Source Text 30", "TIME_H transform.anchorPoint [60,0]",
            "TIME_M transform.anchorPoint [60,0]", "TIME transform.anchorPoint [60,0]"},
           two_team_tail)},
      {"one team, base", single_team_job(),
       concat({"DATA Source Text 5 марта", "TIME Source Text 20:30"}, single_team)},
      // The date and hour rules belong to the two-team layout only.
      {"one team, today, hour 9",
       [] {
         auto s = single_team_job();
         s.date_text = "сегодня";
         s.hours = "9";
         return s;
       }(),
       concat({"DATA Source Text сегодня", "TIME Source Text 20:30"}, single_team)},
      {"one team, tomorrow",
       [] {
         auto s = single_team_job();
         s.date_text = "завтра";
         return s;
       }(),
       concat({"DATA Source Text завтра", "TIME Source Text 20:30"}, single_team)},
  };
  const Config config = template_config();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto job = build_job_document(c.spec, config);
    EXPECT_EQ(describe(job), c.assets);
    EXPECT_EQ(job.job_template.src,
              c.spec.team_b.empty() ? config.template_single_src : config.template_double_src);
  }
}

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
         s.team_a = std::string(15, 'a');
         s.team_b = std::string(16, 'b');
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
      {"no sport", [](JobSpec& s) { s.sport.clear(); }, {}, {"SPORT Source Text "}},
      {"size without a logo",
       [](JobSpec& s) { s.team_a_logo_url.clear(); },
       {"TEAM_B_LOGO scale expression"},
       {"TEAM_A_LOGO image", "TEAM_A_LOGO scale expression"}},
      {"logo without a size",
       [](JobSpec& s) { s.team_b_logo_size.reset(); },
       {"TEAM_B_LOGO image"},
       {"TEAM_B_LOGO scale expression"}},
      {"no channel logo, no pack",
       [](JobSpec& s) {
         s.channel_logo_url.clear();
         s.sport_pack_url.clear();
       },
       {},
       {"CHANELL image cached", "TOP video cached"}},
  };
  const Config config = template_config();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobSpec spec = two_team_job();
    c.edit(spec);
    const auto lines = describe(build_job_document(spec, config));
    for (const auto& line : c.present) EXPECT_TRUE(has(lines, line)) << line;
    for (const auto& line : c.absent) EXPECT_FALSE(has(lines, line)) << line;
  }
}

TEST(BuildJobDocument, CopyActionFollowsTheExtensionTheEncoderDoesNot) {
  Config config = template_config();
  config.template_output_ext = "mov";
  const auto job = build_job_document(two_team_job(), config);
  ASSERT_EQ(job.actions.postrender.size(), 2u);
  EXPECT_EQ(
      to_json_text(NexrenderJob{{}, job.actions, {}}),
      R"({"template":{"src":"","composition":"","outputModule":"","outputExt":""},"actions":{"postrender":[)"
      R"({"module":"@nexrender/action-encode","preset":"mp4","output":"encoded.mp4"},)"
      R"({"module":"@nexrender/action-copy","input":"encoded.mov",)"
      R"("output":"D:\\out/20260305_Hokkey_Kubok_Oryol_Sokol_Sport-1.mov"}]},"assets":[]})");
}

TEST(ToJsonText, EscapesOnlyWhatJsonRequires) {
  NexrenderJob job;
  job.job_template = {"file:///a/b.aep", "Comp \"1\"", "H.264", "mp4"};
  job.assets.push_back(ValueAsset{"DATA", "Source Text", std::string("Орёл / \\ \t\n\x01\x1f\x7f é")});
  job.assets.push_back(ValueAsset{"DATA", "transform.anchorPoint", std::array<int, 2>{-20, 0}});
  job.assets.push_back(ExpressionAsset{"TEAM_A_LOGO", "scale", logo_scale_expression(" 250")});
  job.assets.push_back(FileAsset{"file://nas/a.png", FileAsset::Kind::image, "TEAM_A_LOGO", false});
  job.assets.push_back(FileAsset{"file://nas/p.mov", FileAsset::Kind::video, "TOP", true});
  EXPECT_EQ(
      to_json_text(job),
      R"({"template":{"src":"file:///a/b.aep","composition":"Comp \"1\"","outputModule":"H.264","outputExt":"mp4"},)"
      R"("actions":{"postrender":[]},"assets":[)"
      "{\"type\":\"data\",\"layerName\":\"DATA\",\"property\":\"Source Text\","
      "\"value\":\"Орёл / \\\\ \\t\\n\\u0001\\u001f\x7f é\"},"
      R"({"type":"data","layerName":"DATA","property":"transform.anchorPoint","value":[-20,0]},)"
      R"({"type":"data","layerName":"TEAM_A_LOGO","property":"scale","expression":)"
      R"("if (width > height) {max_size = width;} else {max_size = height;} var real_size =  250/max_size*100;)"
      R"([real_size,real_size]"},)"
      R"({"src":"file://nas/a.png","type":"image","layerName":"TEAM_A_LOGO"},)"
      R"({"src":"file://nas/p.mov","type":"video","layerName":"TOP","cache":true}]})");
}

}  // namespace
}  // namespace vestrel::nexrender
