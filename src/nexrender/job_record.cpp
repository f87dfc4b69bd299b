/*
 * Picks the uid and state out of a parsed job record as views into its strings, so the result
 * holds only while that JSON value lives unchanged.
 */
#include "nexrender/job_record.hpp"

#include "nexrender/detail/json_members.hpp"

namespace vestrel::nexrender {

std::optional<JobRecord> read_job_record(const boost::json::value& record) {
  const auto* object = record.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* uid = detail::string_member(*object, "uid");
  if (uid == nullptr) return std::nullopt;
  JobRecord read{std::string_view(*uid), {}};
  if (const auto* state = detail::string_member(*object, "state")) read.state = std::string_view(*state);
  return read;
}

}  // namespace vestrel::nexrender
