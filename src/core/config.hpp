// File: config.hpp
// Every setting of Vestrel, read once from the environment (after .env) and never changed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/error.hpp"

namespace vestrel {

struct Config {
  std::string nas_fqdn;                // NAS_FQDN: scheme, host and port of the NAS
  std::string nas_user;                // NAS_USER
  std::string nas_pass;                // NAS_PASS: secret, never logged
  std::string nas_file;                // NAS_FILE: path of the schedule spreadsheet
  std::string nexrender_api_url;       // NEXRENDER_API_URL: the render server's job collection URL
  std::string output_folder;           // OUTPUT_FOLDER
  std::string template_double_src;     // TEMPLATE_DOUBLE_SRC
  std::string template_single_src;     // TEMPLATE_SINGLE_SRC
  std::string template_composition;    // TEMPLATE_COMPOSITION
  std::string template_output_module;  // TEMPLATE_OUTPUT_MODULE
  std::string template_output_ext;     // TEMPLATE_OUTPUT_EXT
  std::uint16_t web_port = 3000;       // WEB_PORT, optional
  // NEXRENDER_SECRET, optional: sent as the "nexrender-secret" header on every request to the
  // render server when set and not empty. Secret, never logged or reported.
  std::optional<std::string> nexrender_secret;
  // SKIP_EXISTING_JOBS, optional, off by default: a run leaves out the jobs the render server
  // already holds (in any state but "error"), so that running it again submits no duplicates.
  bool skip_existing_jobs = false;
  // NEXRENDER_TIMEOUT, optional: the longest any one request to the render server may take,
  // whole seconds from 1 to 86400. None (unset or empty): requests to it have no time limit.
  std::optional<std::chrono::seconds> nexrender_timeout;
  // VESTREL_LOCK_FILE: with skip_existing_jobs, a generation run holds an exclusive lock on this
  // file for its whole length, so that two runs on one host never list the queue side by side.
  std::string lock_file = "vestrel.lock";
  // VESTREL_JOURNAL: the run journal's file, where every run is recorded (src/journal); unset or
  // empty, load_config makes it kDefaultJournal in the working directory, and "off" (any case)
  // turns it off. Empty here is off, so that a Config made by hand records nothing.
  std::string journal;
  // VESTREL_JOURNAL_DAYS: at a run's start, the runs that ended more than this many days ago
  // are removed from the journal.
  std::chrono::days journal_days{90};
  // WEB_BIND: the address web mode listens on, an IPv4 or IPv6 literal. Read here as text; the
  // entry point checks it with web::parse_bind_address right after load_config (in both modes),
  // since parsing it takes the network library, which this component stays clear of.
  std::string web_bind = "0.0.0.0";
  // WEB_USER and WEB_PASSWORD: the dashboard's login. Without a password (unset or empty) the
  // dashboard asks for none. The password is a secret like NAS_PASS: never logged or reported.
  std::string web_user = "vestrel";
  std::optional<std::string> web_password;
  // WEB_HOSTNAMES: the host names besides "localhost" that the dashboard answers to, in lower
  // case. A request whose Host header names any other host (an IP address is always answered)
  // is refused, so that a page of a name rebound to this machine's address cannot use it.
  std::vector<std::string> web_hostnames;

  // Web mode's watch over the render server (src/farm). FARM_POLL_ACTIVE and FARM_POLL_IDLE:
  // seconds between two listings while a page is connected or a job is active, and otherwise.
  std::chrono::seconds farm_poll_active{2};
  std::chrono::seconds farm_poll_idle{30};
  // FARM_STALL_AFTER: minutes without an update after which an active job a worker holds counts
  // as lost and is queued again; "off": never. FARM_RETRIES: how often a failed job is queued
  // again on its own (0: never), the first time after FARM_RETRY_DELAY seconds, then twice as
  // long each time.
  std::optional<std::chrono::minutes> farm_stall_after = std::chrono::minutes(30);
  int farm_retries = 0;
  std::chrono::seconds farm_retry_delay{60};
  // WEB_LIVE: the page follows the render server through a stream of events; off, it refreshes
  // every 60 s only.
  bool web_live = true;
};

inline constexpr std::string_view kDefaultJournal = "vestrel-journal.sqlite";

// A setting read as text: its environment variable and the member of Config it fills.
struct TextSetting {
  const char* name;
  std::string Config::*member;
};

// The settings that shape a job document, and nothing else: the output folder and the After
// Effects template. vestrel-preview reads these alone, since it needs neither the NAS nor the
// render server.
inline constexpr std::array<TextSetting, 6> kTemplateSettings = {{
    {"OUTPUT_FOLDER", &Config::output_folder},
    {"TEMPLATE_DOUBLE_SRC", &Config::template_double_src},
    {"TEMPLATE_SINGLE_SRC", &Config::template_single_src},
    {"TEMPLATE_COMPOSITION", &Config::template_composition},
    {"TEMPLATE_OUTPUT_MODULE", &Config::template_output_module},
    {"TEMPLATE_OUTPUT_EXT", &Config::template_output_ext},
}};

// The name of every setting Vestrel reads from the environment (and so from .env), its logging's
// included: the list a .env file's keys are checked against.
std::span<const std::string_view> known_settings();

// A key of a .env file that looks meant for Vestrel but is none of its settings gets the closest
// known name, to be offered in a warning. A key looks meant for Vestrel when it is made of ASCII
// letters, digits and "_" and, ignoring case, starts with VESTREL_, NAS_, TEMPLATE_ or FARM_, or
// is within one edit (two for a name of 12 characters or more) of a known name; an edit is a
// character added, dropped, changed, or two neighbours swapped. nullopt for a known name and for
// any other key, so that other programs' keys in a shared .env pass in silence.
std::optional<std::string_view> misspelt_setting(std::string_view key);

// The Error::code of a "{NAME} not set" failure for a variable that is absent.
enum class ConfigFault { missing = 1 };
const std::error_category& config_category() noexcept;
inline std::error_code make_error_code(ConfigFault fault) noexcept {
  return {static_cast<int>(fault), config_category()};
}

// Reads the configuration from the process environment. Fails with "{NAME} not set" or
// "Invalid WEB_PORT", each with the reason as its cause, with parse_switch's error for
// SKIP_EXISTING_JOBS, or with parse_timeout's for NEXRENDER_TIMEOUT.
Result<Config> load_config();

// Reads VESTREL_JOURNAL and VESTREL_JOURNAL_DAYS into `config`, as load_config does; for a
// caller that needs the journal alone (vestrel --runs). Fails with parse_whole's error for the
// days.
Status load_journal_settings(Config& config);

// An on/off setting: "true", "1", "yes", "on" or "false", "0", "no", "off" in any ASCII case;
// the empty text is off. Anything else fails with "{name} must be true or false, not '{text}'".
Result<bool> parse_switch(std::string_view name, std::string_view text);

// NEXRENDER_TIMEOUT's grammar: ASCII digits, 1 to 86400; the empty text is no limit. Anything else
// fails with "NEXRENDER_TIMEOUT must be a whole number of seconds, not '{text}'".
Result<std::optional<std::chrono::seconds>> parse_timeout(std::string_view text);

// A whole-number setting: ASCII digits from `least` to `most`; the empty text is `fallback`.
// Anything else fails with "{name} must be a whole number from {least} to {most}, not '{text}'".
Result<std::int64_t> parse_whole(std::string_view name,
                                 std::string_view text,
                                 std::int64_t least,
                                 std::int64_t most,
                                 std::int64_t fallback);

// WEB_HOSTNAMES' grammar: host names separated by commas, blanks around each ignored, empty
// entries skipped, each made of ASCII letters, digits, '-', '_' and '.' (one final dot dropped).
// Lowered. Anything else fails with "WEB_HOSTNAMES must be host names separated by commas, not
// '{entry}'", naming the first entry that is not one.
Result<std::vector<std::string>> parse_host_names(std::string_view text);

// WEB_PORT's grammar: an optional "+", then ASCII digits, at most 65535.
Result<std::uint16_t> parse_port(std::string_view text);

// `text` as a double-quoted literal with escapes: \" \\ \n \r \t, other control characters as
// \u{hex}, and bytes that are not valid UTF-8 as \xHH.
std::string quoted_debug(std::string_view text);

}  // namespace vestrel

template <>
struct std::is_error_code_enum<vestrel::ConfigFault> : std::true_type {};
