// The documents of a whole fixture schedule, byte for byte against the golden file, and through
// the render server's own job validator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/logging.hpp"
#include "fixture_schedule.hpp"
#include "jobs/job_plan.hpp"
#include "nexrender/job_document.hpp"
#include "process.hpp"

namespace vestrel::testing {
namespace {

const std::filesystem::path kGolden = source_dir() / "tests/jobs/golden/fixture_jobs.jsonl";

std::string documents_text(const std::vector<SheetTable>& tables, const Config& config) {
  log::LogCapture quiet("off");
  const auto plan = plan_jobs(tables);
  EXPECT_TRUE(plan.has_value());
  std::string text;
  if (!plan) return text;
  const nexrender::JobDocumentWriter writer(config);
  for (const auto& job : plan->jobs) {
    writer.append(text, job);
    text += '\n';
  }
  return text;
}

TEST(JobDocuments, FixtureScheduleMatchesTheGoldenDocuments) {
  const std::string text = documents_text(fixture_workbook(), fixture_config());
  // VESTREL_UPDATE_GOLDEN=1 rewrites the file after a deliberate change; review its diff.
  if (std::getenv("VESTREL_UPDATE_GOLDEN") != nullptr) std::ofstream(kGolden, std::ios::binary) << text;
  EXPECT_EQ(text, read_file(kGolden));
}

RunResult validate(const std::string& documents) {
  TempDir dir;
  const auto file = dir.write("documents.jsonl", documents);
  ProcessOptions options;
  options.argv = {"node", (peers_dir() / "validate_jobs.js").string(), file.string()};
  return run(std::move(options));
}

TEST(JobDocuments, RenderServerValidatorAcceptsEveryFixtureDocument) {
  const std::string documents = documents_text(fixture_workbook(), fixture_config());
  const auto result = validate(documents);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.out, "OK 15\n") << result.err;
}

TEST(JobDocuments, RenderServerValidatorRefusesADocumentWithoutTemplate) {
  // Shows that the validator really looks: the same schedule with no single-team project.
  Config config = fixture_config();
  config.template_single_src.clear();
  const auto result = validate(documents_text(fixture_workbook(), config));
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("INVALID line 1: job must have template.src defined"), std::string::npos)
      << result.out;
}

}  // namespace
}  // namespace vestrel::testing
