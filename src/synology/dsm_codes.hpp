// File: dsm_codes.hpp
// What DSM means by the codes it refuses a call with, in words an operator can act on: the codes
// of SYNO.API.Auth's login, and the common codes that any DSM API may answer with. Codes of one
// API's own (FileStation's 400s, say) mean something else in another, so the login's codes are
// read as such only for a login.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vestrel::synology {

struct DsmCodeText {
  std::string_view meaning;  // what DSM says went wrong, e.g. "no such account or wrong password"
  std::string_view remedy;   // what to check or do, e.g. "check NAS_USER and NAS_PASS"
};

// A code of SYNO.API.Auth's login (400 to 410), or nullopt for one it does not define.
std::optional<DsmCodeText> login_code_text(std::int64_t code);

// A common code of every DSM API that a run can meet (105, 106, 107, 119), or nullopt.
std::optional<DsmCodeText> common_code_text(std::int64_t code);

}  // namespace vestrel::synology
