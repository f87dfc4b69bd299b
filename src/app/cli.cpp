/*
 * Describes the program's flags in tables whose value pointers lead into one local Cli, which
 * command_line::parse fills in place before it is returned.
 */
#include "app/cli.hpp"

namespace vestrel {

std::variant<Cli, command_line::Exit> parse_command_line(int argc, const char* const* argv) {
  Cli cli;
  const command_line::Flag flags[] = {
      {"-w, --web", "Run web server instead of one-time processing", &cli.web},
      {"-o, --once", "Run one-time processing (default if no flags)", &cli.once},
      {"--dry-run", "Print the job documents a one-time run would submit, and submit nothing", &cli.dry_run},
  };
  // The flag alone stores 10 and "--runs 25" stores 25, while 0 or 10001 ends in a usage error.
  const command_line::CountFlag count_flags[] = {
      {"--runs", "[N]", "Print the last N runs of the run journal (default 10), and exit", 10, 10000,
       &cli.runs},
  };
  // Web mode's runs are started from the dashboard and always submit. The listing runs nothing.
  constexpr command_line::Conflict kConflicts[] = {
      {"--dry-run", "--web"}, {"--runs", "--web"}, {"--runs", "--once"}, {"--runs", "--dry-run"}};
  const command_line::Table table{
      .name = "vestrel",
      .description = "Automated Nexrender job generator from Synology Office spreadsheets",
      .flags = flags,
      .conflicts = kConflicts,
      .argument = std::nullopt,
      .count_flags = count_flags,
  };
  if (auto exit = command_line::parse(table, argc, argv)) return *std::move(exit);
  // With --web and --once both given, which no conflict above forbids, web mode runs, since
  // run_mode tests cli.web alone.
  return cli;
}

}  // namespace vestrel
