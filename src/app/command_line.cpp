// The one user of CLI11. It parses, and a few rules of ours come after it: a flag given twice
// is refused (CLI11 counts it as given), flags that exclude each other are refused, and the one
// argument must be given once.
#include "app/command_line.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/ascii.hpp"
#include "vestrel/version.hpp"

namespace vestrel::command_line {

namespace {

constexpr Flag kHelpFlag{"-h, --help", "Print help", nullptr};
constexpr Flag kVersionFlag{"-V, --version", "Print version", nullptr};

// "--web" of "-w, --web".
std::string_view long_name(std::string_view names) {
  return names.substr(names.find("--"));
}

// CLI11's form of the names: "-w,--web".
std::string cli11_names(std::string_view names) {
  std::string out;
  for (const char c : names) {
    if (c != ' ') out += c;
  }
  return out;
}

// One line of a help screen: the names, long names aligned whether or not a short one comes
// first, then the text in a column of its own.
std::string help_line(std::string_view names, std::string_view text) {
  const std::string column = names.starts_with("--") ? fmt::format("    {}", names) : std::string(names);
  // At least two blanks before the text, however long the names.
  return fmt::format("  {:<{}}{}\n", column, std::max<std::size_t>(15, column.size() + 2), text);
}

class Texts {
 public:
  Texts(const Table& table, std::string program) : table_(table), program_(std::move(program)) {}

  std::string usage_line() const {
    std::string out = fmt::format("Usage: {} [OPTIONS]", program_);
    if (table_.argument) out += fmt::format(" {}", table_.argument->name);
    return out;
  }

  std::string help() const {
    std::string out = fmt::format("{}\n\n{}\n\n", table_.description, usage_line());
    if (table_.argument)
      out += "Arguments:\n" + help_line(table_.argument->name, table_.argument->text) + "\n";
    out += "Options:\n";
    for (const Flag& flag : table_.flags) out += help_line(flag.names, flag.text);
    for (const CountFlag& flag : table_.count_flags) {
      out += help_line(fmt::format("{} {}", flag.names, flag.value_name), flag.text);
    }
    for (const Flag& flag : {kHelpFlag, kVersionFlag}) out += help_line(flag.names, flag.text);
    return out;
  }

  // "error: " and the message, the usage line, and a hint to use --help.
  Exit usage_error(std::string_view message) const {
    return {2, fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage_line()),
            true};
  }

 private:
  const Table& table_;
  std::string program_;
};

}  // namespace

std::optional<Exit> parse(const Table& table, int argc, const char* const* argv) {
  std::string program =
      argc > 0 ? std::filesystem::path(argv[0]).filename().string() : std::string(table.name);
  const Texts texts(table, program);
  bool help = false, version = false;

  CLI::App app{std::string(table.description), std::move(program)};
  app.set_help_flag();
  app.allow_extras(false);
  std::vector<std::pair<CLI::Option*, std::string_view>> given;
  for (const Flag& flag : table.flags) {
    given.emplace_back(app.add_flag(cli11_names(flag.names), *flag.value), long_name(flag.names));
  }
  // Each count flag's number as given, as text: none when the flag came alone.
  std::vector<std::vector<std::string>> counts(table.count_flags.size());
  for (std::size_t i = 0; i < table.count_flags.size(); ++i) {
    const CountFlag& flag = table.count_flags[i];
    // Every occurrence is taken, so that a repeated flag gets our refusal rather than CLI11's.
    CLI::Option* option = app.add_option(cli11_names(flag.names), counts[i])
                              ->expected(0, 1)
                              ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    given.emplace_back(option, long_name(flag.names));
  }
  given.emplace_back(app.add_flag(cli11_names(kHelpFlag.names), help), long_name(kHelpFlag.names));
  given.emplace_back(app.add_flag(cli11_names(kVersionFlag.names), version), long_name(kVersionFlag.names));
  if (table.argument) {
    // CLI11's name for it: "file" for "<FILE>".
    std::string_view name = table.argument->name;
    if (name.starts_with('<') && name.ends_with('>')) name = name.substr(1, name.size() - 2);
    app.add_option(ascii::lower(name), *table.argument->values);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ExtrasError&) {
    // Name the first argument that is not ours.
    for (const auto& extra : app.remaining()) {
      return texts.usage_error(fmt::format("unexpected argument '{}' found", extra));
    }
    return texts.usage_error("unexpected argument found");
  } catch (const CLI::ParseError& e) {
    return texts.usage_error(e.what());
  }
  for (const auto& [option, name] : given) {
    if (option->count() > 1) {
      return texts.usage_error(fmt::format("the argument '{}' cannot be used multiple times", name));
    }
  }
  if (help) return Exit{0, texts.help(), false};
  if (version) return Exit{0, fmt::format("{} {}\n", table.name, kVersion), false};
  for (std::size_t i = 0; i < table.count_flags.size(); ++i) {
    const CountFlag& flag = table.count_flags[i];
    if (given[table.flags.size() + i].first->count() == 0) continue;
    std::size_t number = flag.fallback;
    // CLI11 gives the flag alone an empty text.
    if (!counts[i].empty() && !counts[i].front().empty()) {
      const std::string& text = counts[i].front();
      const bool digits = !text.empty() && text.size() <= 9 &&
                          std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
      number = digits ? std::stoul(text) : 0;
      if (number < 1 || number > flag.most) {
        return texts.usage_error(fmt::format("invalid value '{}' for '{} {}': a whole number from 1 to {}",
                                             text, flag.names, flag.value_name, flag.most));
      }
    }
    *flag.value = number;
  }
  const auto set = [&](std::string_view name) {
    for (const Flag& flag : table.flags) {
      if (long_name(flag.names) == name) return *flag.value;
    }
    for (const CountFlag& flag : table.count_flags) {
      if (long_name(flag.names) == name) return flag.value->has_value();
    }
    return false;
  };
  for (const Conflict& conflict : table.conflicts) {
    if (set(conflict.flag) && set(conflict.with)) {
      return texts.usage_error(
          fmt::format("the argument '{}' cannot be used with '{}'", conflict.flag, conflict.with));
    }
  }
  if (table.argument) {
    const auto& values = *table.argument->values;
    if (values.empty()) {
      return texts.usage_error(
          fmt::format("the following required arguments were not provided:\n  {}", table.argument->name));
    }
    if (values.size() > 1) return texts.usage_error(fmt::format("unexpected argument '{}' found", values[1]));
  }
  return std::nullopt;
}

int finish(const Exit& exit) {
  if (exit.to_stderr) {
    std::fputs(exit.text.c_str(), stderr);
    return exit.status;
  }
  const int written = print_to_stdout(exit.text);
  return written != 0 ? written : exit.status;
}

}  // namespace vestrel::command_line

namespace vestrel {

int report_stdout_failure(int error) {
  const std::string why =
      error == 0 ? std::string() : ": " + std::error_code(error, std::generic_category()).message();
  std::fputs(fmt::format("error: cannot write to standard output{}\n", why).c_str(), stderr);
  return 1;
}

int print_to_stdout(std::string_view text) {
  errno = 0;
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return 0;
  return report_stdout_failure(errno);
}

}  // namespace vestrel
