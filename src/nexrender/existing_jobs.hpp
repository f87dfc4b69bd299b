// File: existing_jobs.hpp
// Which of a run's job documents the render server already holds, so that a run repeated while
// its jobs are still on the server (queued, rendering or finished) submits none of them twice.
// A listed job is the same job as a document when every member the document has is in the
// record with the same value, recursively: an object's members in any order, an array element by
// element, with as many elements. What the server adds (uid, state, times) and what a worker
// writes back into the record as it renders (the template's and each asset's "dest", the
// "workpath", the "output", …) does not count. A job in the "error" state never counts, so that
// a failed render is submitted again. Makes no request.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vestrel::nexrender {

// Whether `record` holds every member of `wanted` with the same value, by the rule above.
bool holds(const boost::json::value& record, const boost::json::value& wanted);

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
  std::vector<const Listed*> matches(const boost::json::object& document) const;

  std::vector<Listed> listed_;
  // Listed jobs by the output of each of their copy steps: a document's own copy output names the
  // few candidates, which a run of thousands of jobs against a list of thousands checks in linear
  // time. A document without one is checked against every listed job.
  std::unordered_multimap<std::string_view, std::size_t> by_output_;
};

}  // namespace vestrel::nexrender
