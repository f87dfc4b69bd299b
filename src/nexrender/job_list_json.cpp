#include "nexrender/job_list_json.hpp"

#include <boost/json/parse.hpp>

#include <utility>

#include "core/json_text.hpp"
#include "nexrender/job_states.hpp"

namespace vestrel {

namespace {

// A JobListJson's room from the start: about 100 jobs' summaries, below the size that web mode
// maps memory for (a mapping costs every request that needs one); a longer list grows.
constexpr std::size_t kListRoom = std::size_t{16} * 1024;

void append_optional_json_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace

JobListJson::JobListJson() {
  text_.reserve(kListRoom);
  text_.push_back('[');
}

void JobListJson::add(const JobSummary& s) {
  if (text_.size() > 1) text_.push_back(',');
  text_ += "{\"uid\":";
  append_json_string(text_, s.uid);
  text_ += ",\"outfile_name\":";
  append_json_string(text_, s.outfile_name);
  text_ += ",\"state\":";
  append_json_string(text_, s.state);
  text_ += nexrender::is_active_state(s.state) ? ",\"active\":true" : ",\"active\":false";
  text_ += ",\"created_at\":";
  append_optional_json_string(text_, s.created_at);
  text_ += ",\"updated_at\":";
  append_optional_json_string(text_, s.updated_at);
  // Only what the record has, so that a record without them is written as it always was.
  if (s.progress) {
    text_ += ",\"progress\":";
    text_ += std::to_string(*s.progress);
  }
  if (s.error) {
    text_ += ",\"error\":";
    append_json_string(text_, *s.error);
  }
  if (s.worker) {
    text_ += ",\"worker\":";
    append_json_string(text_, *s.worker);
  }
  if (s.started_at) {
    text_ += ",\"started_at\":";
    append_json_string(text_, *s.started_at);
  }
  if (s.finished_at) {
    text_ += ",\"finished_at\":";
    append_json_string(text_, *s.finished_at);
  }
  if (s.attempts > 1) {
    text_ += ",\"attempts\":";
    text_ += std::to_string(s.attempts);
  }
  if (!s.attempt_errors.empty()) {
    text_ += ",\"attempt_errors\":[";
    for (std::size_t i = 0; i < s.attempt_errors.size(); ++i) {
      if (i > 0) text_.push_back(',');
      append_json_string(text_, s.attempt_errors[i]);
    }
    text_.push_back(']');
  }
  if (s.origin) {
    text_ += ",\"run\":";
    text_ += std::to_string(s.origin->run);
    text_ += ",\"air_date\":";
    append_json_string(text_, s.origin->air_date);
    text_ += ",\"air_time\":";
    append_json_string(text_, s.origin->air_time);
    text_ += ",\"variant\":";
    append_json_string(text_, s.origin->variant);
  }
  text_.push_back('}');
}

void JobListJson::add_all(const JobListJson& more) {
  if (more.text_.size() <= 1) return;
  if (text_.size() > 1) text_.push_back(',');
  text_.append(more.text_, 1);
}

std::string JobListJson::take() {
  text_.push_back(']');
  return std::exchange(text_, std::string());
}

std::string job_list_json(const std::vector<JobSummary>& summaries) {
  JobListJson answer;
  for (const auto& s : summaries) answer.add(s);
  return answer.take();
}

boost::json::object to_json(const JobSummary& summary) {
  return boost::json::parse(job_list_json({summary})).get_array().at(0).get_object();
}

}  // namespace vestrel
