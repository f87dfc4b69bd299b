/*
 * Checks how LogoRegistry finds a logo link for a team cell and a sport, what it logs on the way,
 * and how retain_only thins it out. The tests start from the same small registry, built afresh for
 * each. Its overlapping names, Динамо and Динамо Киев, show the difference between exact and
 * prefix matches.
 */
#include "jobs/logo_registry.hpp"

#include <gtest/gtest.h>

#include "core/logging.hpp"

namespace vestrel {
namespace {

// Five inserts leave four entries, because team and sport together form the key and Зенит with
// Футбол comes twice.
LogoRegistry sample_registry() {
  LogoRegistry registry;
  registry.insert("Динамо", "Футбол", "/logos/dynamo.png");
  registry.insert("Динамо Киев", "Футбол", "/logos/dynamo-kyiv.png");
  registry.insert("Динамо", "Хоккей", "/logos/dynamo-hockey.png");
  registry.insert("Зенит", "Футбол", "/logos/old.png");
  registry.insert("Зенит", "Футбол", "/logos/zenit.png");  // a later row replaces the earlier
  return registry;
}

// The registry name must be the beginning of the cell, not the other way round: "Динамо#1#250"
// finds Динамо, but "Дина" finds nothing. "Динамо Киев#1#250" begins with two registered names,
// and the longer one is taken.
TEST(LogoRegistry, FindsExactThenLongestPrefixOfTheSameSport) {
  const auto registry = sample_registry();
  const struct {
    const char* name;
    const char* team;
    const char* sport;
    std::optional<std::string> path;
  } cases[] = {
      {"exact", "Динамо", "Футбол", "/logos/dynamo.png"},
      {"exact, other sport", "Динамо", "Хоккей", "/logos/dynamo-hockey.png"},
      {"later row wins", "Зенит", "Футбол", "/logos/zenit.png"},
      {"hash parts after the name", "Динамо#1#250", "Футбол", "/logos/dynamo.png"},
      {"name one byte shorter than the cell", "Зенит#", "Футбол", "/logos/zenit.png"},
      {"longest prefix wins", "Динамо Киев#1#250", "Футбол", "/logos/dynamo-kyiv.png"},
      {"prefix only within the sport", "Зенит#1#250", "Хоккей", std::nullopt},
      {"case matters", "динамо", "Футбол", std::nullopt},
      {"sport case matters", "Динамо", "футбол", std::nullopt},
      {"a registry name longer than the cell", "Дина", "Футбол", std::nullopt},
      {"empty team", "", "Футбол", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registry.find(c.team, c.sport), c.path);
  }
}

// Each lookup logs its arguments and then one outcome, so three calls give six lines.
TEST(LogoRegistry, LogsEachOutcomeUnderItsOwnTarget) {
  const auto registry = sample_registry();
  log::LogCapture capture("trace");
  registry.find("Динамо", "Футбол");
  registry.find("Динамо#1#250", "Футбол");
  registry.find("", "Футбол");
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                    "LogoRegistry::find: team='Динамо', sport='Футбол'",
                                    "Found exact match: /logos/dynamo.png",
                                    "LogoRegistry::find: team='Динамо#1#250', sport='Футбол'",
                                    "Found prefix match: t='Динамо', link='/logos/dynamo.png'",
                                    "LogoRegistry::find: team='', sport='Футбол'",
                                    "No logo found for team='', sport='Футбол'",
                                }));
  for (const auto& line : capture.lines())
    EXPECT_NE(line.find(" vestrel::nexrender] "), std::string::npos) << line;
  // The lookup with the empty team runs last, so the last line is its failure, which is logged as
  // a warning.
  const auto warn = capture.lines().back();
  EXPECT_NE(warn.find("WARN  vestrel::nexrender]"), std::string::npos) << warn;
}

// An entry stays only if its exact key is in the set. Of four entries just Динамо with Футбол
// qualifies, so the call returns 3, the number removed; a used key without an entry has no effect.
TEST(LogoRegistry, RetainOnlyKeepsExactlyTheUsedKeys) {
  auto registry = sample_registry();
  LogoKeySet used;
  used.insert({"Динамо", "Футбол"});
  used.insert({"Динамо Киев#1#250", "Футбол"});  // found by prefix only: its entry counts as unused
  used.insert({"Неизвестные", "Футбол"});
  EXPECT_EQ(registry.retain_only(used), 3u);
  EXPECT_EQ(registry.size(), 1u);
  log::LogCapture quiet("off");
  EXPECT_TRUE(registry.find("Динамо", "Футбол"));
  // The longer name is gone, so the prefix rule now falls back to the shorter one.
  EXPECT_EQ(registry.find("Динамо Киев#1#250", "Футбол"), "/logos/dynamo.png");
  EXPECT_FALSE(registry.find("Динамо", "Хоккей"));
  EXPECT_FALSE(registry.find("Зенит", "Футбол"));
}

}  // namespace
}  // namespace vestrel
