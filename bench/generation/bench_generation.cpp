// Job generation against reading the workbook it comes from. A schedule workbook with N open
// rows (and reference sheets of a realistic size) is written as .xlsx in memory; the anchor is
// read_workbook_tables on those bytes on one core, the figure is what a run does with the tables
// afterwards: plan_jobs, then every job's document written by one JobDocumentWriter into a reused
// buffer (as vestrel-preview and a run write them, one after the other). The default log filter is active
// (records go to a sink that drops them), since a real run formats its warnings too.
//
// --dump FILE writes what generation makes of the benchmark's schedule instead of timing it: the
// log messages of one run at "info" and of one at "trace", then every document, one a line. Two
// builds' dumps must be equal byte for byte whenever a change is meant to keep the output.
#include <sched.h>
#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/logging.hpp"
#include "jobs/job_plan.hpp"
#include "jobs/workbook_tables.hpp"
#include "nexrender/job_document.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string xml_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A cell: shared text, a number (dates are day serials, as the NAS export writes them) or a
// boolean.
struct Cell {
  enum class Kind { text, number, boolean } kind;
  std::string value;
};
Cell text(std::string value) {
  return {Cell::Kind::text, std::move(value)};
}
Cell number(long value) {
  return {Cell::Kind::number, std::to_string(value)};
}
Cell boolean(bool value) {
  return {Cell::Kind::boolean, value ? "1" : "0"};
}

struct Sheet {
  std::string name;
  std::vector<std::vector<Cell>> rows;  // the first row holds the headers
};

class SharedStrings {
 public:
  std::size_t index(const std::string& text) {
    const auto [it, added] = indices_.try_emplace(text, texts_.size());
    if (added) texts_.push_back(text);
    return it->second;
  }
  std::string xml() const {
    std::string out = fmt::format(
        R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
        R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="{0}" uniqueCount="{0}">)",
        texts_.size());
    for (const auto& t : texts_) out += "<si><t xml:space=\"preserve\">" + xml_escaped(t) + "</t></si>";
    return out + "</sst>";
  }

 private:
  std::unordered_map<std::string, std::size_t> indices_;
  std::vector<std::string> texts_;
};

std::string sheet_xml(const Sheet& sheet, SharedStrings& strings) {
  std::string out =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
  for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
    out += fmt::format("<row r=\"{}\">", r + 1);
    for (std::size_t c = 0; c < sheet.rows[r].size(); ++c) {
      const Cell& cell = sheet.rows[r][c];
      if (cell.kind == Cell::Kind::text && cell.value.empty()) continue;
      const std::string ref = fmt::format("{}{}", static_cast<char>('A' + c), r + 1);
      switch (cell.kind) {
        case Cell::Kind::text:
          out += fmt::format(R"(<c r="{}" t="s"><v>{}</v></c>)", ref, strings.index(cell.value));
          break;
        case Cell::Kind::number:
          out += fmt::format(R"(<c r="{}"><v>{}</v></c>)", ref, cell.value);
          break;
        case Cell::Kind::boolean:
          out += fmt::format(R"(<c r="{}" t="b"><v>{}</v></c>)", ref, cell.value);
          break;
      }
    }
    out += "</row>";
  }
  return out + "</sheetData></worksheet>";
}

// The parts of a minimal workbook, zipped in memory with libzip.
std::string write_xlsx(const std::vector<Sheet>& sheets) {
  SharedStrings strings;
  std::vector<std::pair<std::string, std::string>> parts;
  std::string types =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
      R"(<Default Extension="xml" ContentType="application/xml"/>)"
      R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
      R"(<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>)";
  std::string workbook =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
      R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)";
  std::string rels =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::size_t n = i + 1;
    types += fmt::format(
        R"(<Override PartName="/xl/worksheets/sheet{}.xml" )"
        R"(ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)",
        n);
    workbook +=
        fmt::format(R"(<sheet name="{}" sheetId="{}" r:id="rId{}"/>)", xml_escaped(sheets[i].name), n, n);
    rels += fmt::format(
        R"(<Relationship Id="rId{0}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" )"
        R"(Target="worksheets/sheet{0}.xml"/>)",
        n);
    parts.emplace_back(fmt::format("xl/worksheets/sheet{}.xml", n), sheet_xml(sheets[i], strings));
  }
  rels += fmt::format(
      R"(<Relationship Id="rId{}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" )"
      R"(Target="sharedStrings.xml"/></Relationships>)",
      sheets.size() + 1);
  parts.emplace_back("[Content_Types].xml", types + "</Types>");
  parts.emplace_back(
      "_rels/.rels",
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" )"
      R"(Target="xl/workbook.xml"/></Relationships>)");
  parts.emplace_back("xl/workbook.xml", workbook + "</sheets></workbook>");
  parts.emplace_back("xl/_rels/workbook.xml.rels", rels);
  parts.emplace_back("xl/sharedStrings.xml", strings.xml());

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) throw std::runtime_error("zip_source_buffer_create failed");
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open_from_source failed");
  for (const auto& [name, content] : parts) {
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      throw std::runtime_error("zip_file_add failed for " + name);
    }
  }
  if (zip_close(archive) < 0) throw std::runtime_error("zip_close failed");
  std::string bytes;
  if (zip_source_open(buffer) < 0) throw std::runtime_error("zip_source_open failed");
  zip_source_seek(buffer, 0, SEEK_END);
  bytes.resize(static_cast<std::size_t>(zip_source_tell(buffer)));
  zip_source_seek(buffer, 0, SEEK_SET);
  if (zip_source_read(buffer, bytes.data(), bytes.size()) != static_cast<zip_int64_t>(bytes.size())) {
    throw std::runtime_error("zip_source_read failed");
  }
  zip_source_close(buffer);
  zip_source_free(buffer);
  return bytes;
}

// Reference sheets of a busy channel group and `open_rows` schedule rows of every shape: one
// and two teams, '#' logo sizes, teams without a logo, long leagues.
std::vector<Sheet> schedule_workbook(std::size_t open_rows) {
  const std::vector<std::string> sports = {"Хоккей",  "Футбол", "Баскетбол", "Волейбол", "Теннис",
                                           "Гандбол", "Бокс",   "Биатлон",   "Регби",    "Без оформления"};
  constexpr std::size_t kTeams = 400;
  constexpr std::size_t kChannels = 12;
  const auto team = [](std::size_t i) { return fmt::format("Команда {} «Звезда»", i); };
  const auto channel = [](std::size_t i) { return fmt::format("Спорт {}", i); };

  Sheet sport{"SPORT", {{text("SPORT"), text("LINK")}}};
  for (const auto& s : sports) sport.rows.push_back({text(s), text("\\\\nas\\media\\packs\\" + s + ".mov")});
  Sheet teams{"TEAMS", {{text("TEAM"), text("SPORT"), text("LINK")}}};
  for (std::size_t i = 0; i < kTeams; ++i) {
    teams.rows.push_back({text(team(i)), text(sports[i % sports.size()]),
                          text(fmt::format("smb://nas/media/logos/team-{}.png", i))});
  }
  Sheet channels{"CHANELL", {{text("CHANELL"), text("LINK")}}};
  for (std::size_t i = 0; i < kChannels; ++i) {
    channels.rows.push_back({text(channel(i)), text(fmt::format("/volume1/media/channels/{}.png", i))});
  }
  Sheet start{"Start",
              {{text("STATE"), text("DATA"), text("TIME"), text("SPORT"), text("LEAGUE"), text("TEAM A"),
                text("TEAM B"), text("CHANEL")}}};
  // The reader keeps at most 10,000 data rows, so every row of the benchmark is open.
  for (std::size_t i = 0; i < open_rows; ++i) {
    const std::size_t a = (i * 7) % (kTeams + 40);  // some teams are not in TEAMS
    const std::string team_a = team(a) + (i % 4 == 0 ? "#1#250" : "");
    const std::string team_b = i % 3 == 0 ? "" : team((i * 13 + 1) % kTeams) + (i % 5 == 0 ? "#2#180" : "");
    start.rows.push_back({boolean(false), number(46000 + static_cast<long>(i % 120)),
                          text(fmt::format("{}:{:02}", 9 + i % 14, (i * 5) % 60)),
                          text(sports[a % sports.size()]),
                          text(i % 6 == 0 ? "Чемпионат России. Премьер-лига" : "Кубок"), text(team_a),
                          text(team_b), text(i % 8 == 0 ? "" : channel(i % (kChannels + 2)))});
  }
  return {sport, teams, channels, start};
}

template <class F>
double best_seconds(int rounds, F work) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// Writes the dump that --dump asks for; the log messages go without their time stamps.
int dump(const std::string& bytes, const vestrel::Config& config, const char* file) {
  auto tables = vestrel::read_workbook_tables(bytes);
  if (!tables) throw std::runtime_error("reading the workbook failed: " + tables.error().message());
  std::string out;
  std::optional<vestrel::JobPlan> plan;
  for (const char* level : {"info", "trace"}) {
    vestrel::log::CaptureForTesting filter(
        level, [&](std::string_view line) { out.append(line.substr(line.find("] ") + 2)); });
    plan = std::move(vestrel::plan_jobs(*tables).value());
  }
  const vestrel::nexrender::JobDocumentWriter writer(config);
  for (const auto& job : plan->jobs) {
    writer.append(out, job);
    out += '\n';
  }
  std::ofstream(file, std::ios::binary) << out;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = false;
  const char* dump_file = nullptr;
  for (int i = 1; i < argc; ++i) {
    smoke = smoke || std::strcmp(argv[i], "--smoke") == 0;
    if (std::strcmp(argv[i], "--dump") == 0 && i + 1 < argc) dump_file = argv[++i];
  }
  const std::size_t open_rows = smoke ? 10 : 10000;
  const int rounds = smoke ? 1 : 5;

  const std::string bytes = write_xlsx(schedule_workbook(open_rows));
  vestrel::Config config;
  config.output_folder = "D:\\renders";
  config.template_double_src = "file:///D:/templates/match_double.aep";
  config.template_single_src = "file:///D:/templates/match_single.aep";
  config.template_composition = "MAIN";
  config.template_output_module = "H.264";
  config.template_output_ext = "mp4";
  if (dump_file != nullptr) return dump(bytes, config, dump_file);
  vestrel::log::CaptureForTesting filter("info", [](std::string_view) {});

  std::vector<vestrel::SheetTable> tables;
  const auto read_once = [&] {
    auto result = vestrel::read_workbook_tables(bytes);
    if (!result) throw std::runtime_error("reading the workbook failed: " + result.error().message());
    tables = std::move(*result);
  };
  // Generation runs on one thread, and the reader inflates a large part on a second one when it
  // may: the anchor is the read narrowed to one core, so that both sides are one core's work. The
  // read as it runs is printed beside it.
  const double read_as_run = best_seconds(rounds, read_once);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);
  const double read = best_seconds(rounds, read_once);
  sched_setaffinity(0, sizeof allowed, &allowed);

  std::size_t jobs = 0;
  std::size_t json_total = 0;
  std::string document;
  const double generate = best_seconds(rounds, [&] {
    auto plan = vestrel::plan_jobs(tables);
    if (!plan) throw std::runtime_error("planning failed: " + plan.error().message());
    const vestrel::nexrender::JobDocumentWriter writer(config);
    jobs = plan->jobs.size();
    json_total = 0;
    for (const auto& job : plan->jobs) {
      document.clear();
      writer.append(document, job);
      json_total += document.size();
    }
  });
  // Where the time goes, for whoever tunes this: planning alone, then writing alone.
  vestrel::JobPlan planned;
  const double plan = best_seconds(rounds, [&] { planned = std::move(vestrel::plan_jobs(tables).value()); });
  const double write = best_seconds(rounds, [&] {
    const vestrel::nexrender::JobDocumentWriter writer(config);
    for (const auto& job : planned.jobs) {
      document.clear();
      writer.append(document, job);
    }
  });
  std::fprintf(stderr, "plan_jobs %.1f ms, writing the documents %.1f ms\n", plan * 1e3, write * 1e3);
  if (jobs != 3 * open_rows) {
    std::fprintf(stderr, "expected %zu jobs, planned %zu\n", 3 * open_rows, jobs);
    return 1;
  }

  std::fprintf(
      stderr,
      "workbook %zu bytes, %zu jobs, %zu bytes of JSON; read %.1f ms on one core, %.1f ms as it runs, "
      "generate %.1f ms\n",
      bytes.size(), jobs, json_total, read * 1e3, read_as_run * 1e3, generate * 1e3);
  std::printf("generation of %zu jobs vs reading their workbook on one core (ms)\t%.1f\t%.1f\t%.2f\t< 1\n",
              jobs, generate * 1e3, read * 1e3, generate / read);
  std::printf("generation per job vs reading per job (us)\t%.2f\t%.2f\t%.2f\t< 1\n", generate * 1e6 / jobs,
              read * 1e6 / jobs, generate / read);
  std::printf("generation of %zu jobs, tables to %.1f MB of written documents (MB/s)\t%.0f\t-\t-\t>= 1000\n",
              jobs, json_total / 1e6, json_total / 1e6 / generate);
  return 0;
}
