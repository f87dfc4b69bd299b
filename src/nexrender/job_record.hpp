// File: job_record.hpp
// The two members of a render server job record that every action on one job reads: the uid
// that names it in the job's URL, and its state (job_states.hpp). The server answers a
// submission with such a record too. Reads values only.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

namespace vestrel::nexrender {

struct JobRecord {
  std::string_view uid;
  std::string_view state;  // empty when the record has no string "state"
};

// The uid and state of `record`, viewing into it; nullopt when it is not an object with a string
// "uid".
std::optional<JobRecord> read_job_record(const boost::json::value& record);

}  // namespace vestrel::nexrender
