#include "app/cli.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <filesystem>

#include "vestrel/version.hpp"

namespace vestrel {

namespace {

struct OptionHelp {
  const char* flags;
  const char* text;
};
constexpr OptionHelp kOptions[] = {
    {"-w, --web", "Run web server instead of one-time processing"},
    {"-o, --once", "Run one-time processing (default if no flags)"},
    {"    --dry-run", "Print the job documents a one-time run would submit, and submit nothing"},
    {"-h, --help", "Print help"},
    {"-V, --version", "Print version"},
};

std::string usage_line(const std::string& program) {
  return fmt::format("Usage: {} [OPTIONS]", program);
}

std::string help_text(const std::string& program) {
  std::string out = fmt::format("{}\n\n{}\n\nOptions:\n", kDescription, usage_line(program));
  for (const auto& o : kOptions) out += help_line(o.flags, o.text);
  return out;
}

CliExit usage_error(const std::string& program, const std::string& message) {
  return {2, usage_error_text(usage_line(program), message), true};
}

}  // namespace

std::variant<Cli, CliExit> parse_command_line(int argc, const char* const* argv) {
  const std::string program =
      argc > 0 ? std::filesystem::path(argv[0]).filename().string() : std::string("vestrel");
  Cli cli;
  bool help = false, version = false;

  // CLI11 parses; the texts are ours, so that help and errors read the same everywhere.
  CLI::App app{kDescription, program};
  app.set_help_flag();
  app.allow_extras(false);
  auto* web = app.add_flag("-w,--web", cli.web);
  auto* once = app.add_flag("-o,--once", cli.once);
  auto* dry_run = app.add_flag("--dry-run", cli.dry_run);
  auto* help_flag = app.add_flag("-h,--help", help);
  auto* version_flag = app.add_flag("-V,--version", version);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ExtrasError&) {
    // Name the first argument that is not ours.
    for (const auto& extra : app.remaining()) {
      return usage_error(program, fmt::format("unexpected argument '{}' found", extra));
    }
    return usage_error(program, "unexpected argument found");
  } catch (const CLI::ParseError& e) {
    return usage_error(program, e.what());
  }
  const std::pair<CLI::Option*, const char*> given[] = {{web, "--web"},
                                                        {once, "--once"},
                                                        {dry_run, "--dry-run"},
                                                        {help_flag, "--help"},
                                                        {version_flag, "--version"}};
  for (const auto& [option, name] : given) {
    if (option->count() > 1) {
      return usage_error(program, fmt::format("the argument '{}' cannot be used multiple times", name));
    }
  }
  if (help) return CliExit{0, help_text(program), false};
  if (version) return CliExit{0, fmt::format("vestrel {}\n", kVersion), false};
  if (cli.web && cli.dry_run) {
    // Web mode's runs are started from the dashboard and always submit.
    return usage_error(program, "the argument '--dry-run' cannot be used with '--web'");
  }
  return cli;
}

}  // namespace vestrel
