/*
 * Reads a job's attempt count and errors out of its JSON record and builds the JSON that queues it
 * again. The functions chain: the result of attempts_of goes through next_attempt into
 * requeue_document, which writes the same member that attempts_of reads. Nothing is kept between
 * calls, so the record alone carries the history.
 */
#include "nexrender/attempts.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>
#include <limits>
#include <utility>

namespace vestrel::nexrender {

namespace json = boost::json;

namespace {

// A record is rewritten whole on every change, and a worker's error can be megabytes long: each
// kept error is cut to its start, and only the latest ones are kept.
constexpr std::size_t kErrorBytes = 2000;
constexpr std::size_t kErrorsKept = 20;

// The first `bytes` of `text` at most, not cutting a UTF-8 sequence.
std::string cut(std::string text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  // text[end] is the first byte dropped; while it is a continuation byte, the cut would split a
  // character. With a three-byte character at 1999 to 2001, end moves from 2000 to 1999 and the
  // whole character goes.
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += "…";
  return text;
}

}  // namespace

int attempt_count(double number) {
  // The negated test also turns NaN away, and the range is checked before the cast, which is
  // undefined for a value int cannot hold.
  if (!(number >= 1) || number > std::numeric_limits<int>::max() || std::floor(number) != number) return 1;
  return static_cast<int>(number);
}

Attempts attempts_of(const json::value& record) {
  Attempts attempts;
  const auto* object = record.if_object();
  const auto* member = object != nullptr ? object->if_contains(kAttemptsMember) : nullptr;
  if (member == nullptr || !member->is_object()) return attempts;
  const auto& ours = member->get_object();
  if (const auto* count = ours.if_contains("attempts"); count != nullptr && count->is_number()) {
    attempts.count = attempt_count(count->to_number<double>());
  }
  // Read apart from the count, so a malformed count does not lose the errors.
  if (const auto* errors = ours.if_contains("errors"); errors != nullptr && errors->is_array()) {
    for (const auto& error : errors->get_array()) {
      if (error.is_string()) attempts.errors.emplace_back(error.get_string());
    }
  }
  return attempts;
}

std::string requeue_document(const Attempts& next) {
  json::array errors;
  for (const auto& error : next.errors) errors.emplace_back(error);
  json::object ours;
  ours["attempts"] = next.count;
  ours["errors"] = std::move(errors);
  json::object document;
  document["state"] = "queued";
  document["error"] = nullptr;
  document["errorAt"] = nullptr;
  document["renderProgress"] = 0;
  document[kAttemptsMember] = std::move(ours);
  return json::serialize(document);
}

Attempts next_attempt(const Attempts& current, std::string error) {
  Attempts next = current;
  if (next.count < std::numeric_limits<int>::max()) ++next.count;
  // An empty error is kept too, holding its attempt's place in the list.
  next.errors.push_back(cut(std::move(error), kErrorBytes));
  if (next.errors.size() > kErrorsKept) {
    // With 21 errors the oldest one goes, while count keeps rising.
    next.errors.erase(next.errors.begin(), next.errors.end() - kErrorsKept);
  }
  return next;
}

}  // namespace vestrel::nexrender
