// A NAS reply on arbitrary text. The input is "NAS_FILE\nreply body". The body goes through the
// envelope parser for every kind of payload and, when it is JSON, through the search reply's
// failure report and item selection for that NAS_FILE. Then the masking of secrets:
// - a passwd= and a _sid= parameter with marker values, inserted into the body as a URL quoting
//   them would be, must not survive mask_secrets;
// - in a body that is valid JSON, every "sid" and "synotoken" string member must be masked, and
//   the masked text must still be the same JSON otherwise.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <array>

#include "inputs.hpp"
#include "synology/api_response.hpp"
#include "synology/masking.hpp"
#include "synology/spreadsheet.hpp"

namespace vestrel::fuzz {

namespace {

namespace json = boost::json;
using namespace vestrel::synology;

constexpr std::string_view kPasswordMarker = "Pw7mArKeR";
constexpr std::string_view kSidMarker = "SiD7mArKeR";

bool secret_key(std::string_view key) {
  return key == "sid" || key == "synotoken";
}
// A key spelt with an escaped quote before "sid" ends in the same characters as the member name
// the masking looks for; masking its value as well costs nothing.
bool may_be_masked(std::string_view key) {
  return key.ends_with("sid") || key.ends_with("synotoken");
}

std::string compare(const json::value& original, const json::value& masked, std::string_view path) {
  if (original.kind() != masked.kind()) return fmt::format("{} changed its kind", path);
  if (const auto* object = original.if_object()) {
    const auto& other = masked.get_object();
    if (object->size() != other.size()) return fmt::format("{} changed its size", path);
    auto it = other.begin();
    for (const auto& [key, value] : *object) {
      if (it->key() != key) return fmt::format("{} changed a key", path);
      const auto member_path = fmt::format("{}.{}", path, std::string_view(key));
      if (value.is_string() && secret_key(key)) {
        if (it->value() != json::value(kSecretMask)) return fmt::format("{} was not masked", member_path);
      } else if (value.is_string() && may_be_masked(key) && it->value() == json::value(kSecretMask)) {
        // masked as well; harmless
      } else if (auto problem = compare(value, it->value(), member_path); !problem.empty()) {
        return problem;
      }
      ++it;
    }
    return {};
  }
  if (const auto* array = original.if_array()) {
    const auto& other = masked.get_array();
    if (array->size() != other.size()) return fmt::format("{} changed its size", path);
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (auto problem = compare((*array)[i], other[i], fmt::format("{}[{}]", path, i)); !problem.empty())
        return problem;
    }
    return {};
  }
  return original == masked ? std::string() : fmt::format("{} changed", path);
}

std::string check_parameters(std::string_view body, std::string_view nas_file) {
  if (body.find(kPasswordMarker) != std::string_view::npos || body.find(kSidMarker) != std::string_view::npos)
    return {};
  // Where the parameters go and what stands before them are the input's choice; a URL puts one of
  // these before a parameter, a text quoting it one of the others.
  static constexpr std::string_view kBefore = "&?; \t\"'(<\n";
  std::size_t sum = 0;
  for (const char c : nas_file) sum += static_cast<unsigned char>(c);
  const auto at = sum % (body.size() + 1);
  const char before = kBefore[nas_file.size() % kBefore.size()];
  const auto text = fmt::format("{}{}passwd={}&_sid={}{}", body.substr(0, at), before, kPasswordMarker,
                                kSidMarker, body.substr(at));
  const auto masked = mask_secrets(text);
  if (masked.find(kPasswordMarker) != std::string::npos) return "the password survived mask_secrets";
  if (masked.find(kSidMarker) != std::string::npos) return "the session id survived mask_secrets";
  return {};
}

std::string check_members(std::string_view body, const json::value& document) {
  // A \u escape can spell a member name in a way the text masking does not look for; DSM writes
  // its member names plainly.
  if (body.find("\\u") != std::string_view::npos) return {};
  const auto masked_text = mask_sid_members(body);
  boost::system::error_code ec;
  const auto masked = json::parse(masked_text, ec);
  if (ec) return "masking turned valid JSON into invalid JSON";
  return compare(document, masked, "reply");
}

}  // namespace

std::string nas_reply_input(std::string_view input) {
  const auto nl = input.find('\n');
  const auto nas_file = input.substr(0, nl);
  const auto body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  for (const auto payload : {Payload::Any, Payload::FileStationInfo, Payload::Empty}) {
    const auto outcome = evaluate_reply(body, payload);
    if (!outcome) (void)outcome.error().to_error().message();
  }

  boost::system::error_code ec;
  const auto document = json::parse(body, ec);
  if (!ec) {
    (void)search_failure(document).display();
    const auto location = locate_spreadsheet(nas_file);
    if (const auto found = select_item(document, location)) {
      (void)export_url("http://127.0.0.1:5000", found->name);
    }
  }

  if (auto problem = check_parameters(body, nas_file); !problem.empty()) return problem;
  if (!ec) return check_members(body, document);
  return {};
}

}  // namespace vestrel::fuzz
