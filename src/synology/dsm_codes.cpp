#include "synology/dsm_codes.hpp"

#include <array>
#include <utility>

namespace vestrel::synology {

namespace {

using Entry = std::pair<std::int64_t, DsmCodeText>;

// The login's codes as DSM's Login Web API lists them.
constexpr std::array<Entry, 10> kLoginCodes = {{
    {400, {"no such account or wrong password", "check NAS_USER and NAS_PASS"}},
    {401,
     {"the account is disabled",
      "enable the account in NAS_USER on the NAS, or set another in NAS_USER and NAS_PASS"}},
    {402,
     {"permission denied",
      "allow the account in NAS_USER to use DSM's applications (File Station, Synology Office) on the NAS"}},
    {403,
     {"the account asks for a two-step verification code",
      "turn two-step verification off for the account in NAS_USER, or set NAS_USER and NAS_PASS to an "
      "account without it"}},
    {404,
     {"the two-step verification code was refused",
      "turn two-step verification off for the account in NAS_USER, or set NAS_USER and NAS_PASS to an "
      "account without it"}},
    {406,
     {"the NAS enforces two-step verification for the account",
      "exempt the account in NAS_USER from the enforced two-step verification, or set NAS_USER and NAS_PASS "
      "to one that is"}},
    {407,
     {"the NAS blocks this machine's address",
      "remove this machine's address from the NAS's block list (too many failed logins block it), then check "
      "NAS_USER and NAS_PASS"}},
    {408,
     {"the password has expired and cannot be changed",
      "renew the password of the account in NAS_USER on the NAS, and put the new one in NAS_PASS"}},
    {409,
     {"the password has expired",
      "change the password of the account in NAS_USER on the NAS, and put the new one in NAS_PASS"}},
    {410,
     {"the password must be changed",
      "change the password of the account in NAS_USER on the NAS, and put the new one in NAS_PASS"}},
}};

constexpr std::array<Entry, 4> kCommonCodes = {{
    {105,
     {"the session has no permission for this call",
      "give the account in NAS_USER access to the schedule spreadsheet in NAS_FILE and to File Station and "
      "Synology Office"}},
    {106, {"the session timed out", "run again; if it keeps happening, look at the NAS's session time-out"}},
    {107,
     {"the session was ended by a second login of the same account",
      "run again, and keep other programs from logging in as the account in NAS_USER while a run goes on"}},
    {119,
     {"the NAS does not know the session id",
      "run again; if it keeps happening, check that NAS_FQDN names the NAS itself and not a proxy that drops "
      "the session"}},
}};

template <std::size_t N>
std::optional<DsmCodeText> look_up(const std::array<Entry, N>& table, std::int64_t code) {
  for (const auto& [known, text] : table) {
    if (known == code) return text;
  }
  return std::nullopt;
}

}  // namespace

std::optional<DsmCodeText> login_code_text(std::int64_t code) {
  return look_up(kLoginCodes, code);
}

std::optional<DsmCodeText> common_code_text(std::int64_t code) {
  return look_up(kCommonCodes, code);
}

}  // namespace vestrel::synology
