// File: inputs.hpp
// What each fuzz target does with one input. The libFuzzer targets call these, and so do the
// tests that replay the inputs a target once failed on, so a fixture is replayed exactly as it
// was found. Each returns the empty text, or which property the input broke.
#pragma once

#include <string>
#include <string_view>

namespace vestrel::fuzz {

// The .env parser: entries rendered again as a file parse back to the same entries.
std::string dotenv_input(std::string_view input);

// The log filter: parsing never fails, and levels are let through in order.
std::string log_filter_input(std::string_view input);

// A NAS reply: the envelope, the search reply's item selection, and the masking of secrets.
std::string nas_reply_input(std::string_view input);

// The render server's job list, each job's summary, and the final component of a path.
std::string job_list_input(std::string_view input);

// Raw bytes of one connection, parsed as the dashboard server parses them and routed.
std::string web_request_input(std::string_view input);

}  // namespace vestrel::fuzz
