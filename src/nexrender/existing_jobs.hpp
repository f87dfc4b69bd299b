// File: existing_jobs.hpp
// Which of a run's job documents the render server already holds, so that a run repeated while
// its jobs are still on the server (queued, rendering or finished) submits none of them twice.
// A listed job is the same job when its "template", "assets" and "actions" equal the document's
// as JSON values (object members in any order): the server adds members of its own (uid, state,
// times) to what it was sent, and keeps those three as they came. A job in the "error" state
// never counts, so that a failed render is submitted again. Makes no request.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vestrel::nexrender {

class ExistingJobs {
 public:
  // From the render server's job list. Records that are not objects or have no string "uid" are
  // left out. The list must outlive this index, which points into it.
  explicit ExistingJobs(std::span<const boost::json::value> listed);

  // The uid of the first listed job that is the same job as `document` (a job document as it is
  // posted), or nullopt.
  std::optional<std::string_view> find(const boost::json::value& document) const;

  // The uids of every listed job that is the same job as `document`, in list order.
  std::vector<std::string_view> find_all(const boost::json::value& document) const;

 private:
  struct Listed {
    const boost::json::object* job;
    std::string_view uid;
    std::size_t position;  // in the list
  };
  // By the hash of the three compared members, which equal values share; a hit is confirmed by
  // comparing the values, so a run of thousands of jobs against a list of thousands stays linear.
  std::unordered_multimap<std::size_t, Listed> by_hash_;
};

}  // namespace vestrel::nexrender
