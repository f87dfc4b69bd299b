// File: record_scanner.hpp
// A reader of single job records in the shape the render server writes them, several times
// faster than Boost.JSON's parser, that hands the same events to a JobListHandler. Private to
// src/nexrender.
#pragma once

#include <boost/json/error.hpp>

#include <string>
#include <string_view>

#include "nexrender/detail/job_list_handler.hpp"

namespace vestrel::nexrender::detail {

// It does no more than the handler needs (a value the handler ignores is only checked, never
// decoded) and leaves anything unusual to the parser. It reads one record from text that is all
// at hand; it gives up (false) where the text ends before the record does, and at anything it
// does not check as exactly as the parser would: an exponent, a \u escape of a surrogate, a
// control character, malformed UTF-8, deep nesting, or any text that is not JSON. Given up or
// not, it never refuses a text that the parser would take, nor takes one that the parser would
// refuse: the parser then reads the record again from its start, and its first event resets what
// the scanner's had gathered.
class RecordScanner {
 public:
  explicit RecordScanner(JobListHandler& handler) : handler_(handler) {}

  // Reads the record at `at`, which is its "{", and moves `at` past its "}".
  bool record(const char*& at, const char* end);

 private:
  bool more() const;
  bool space();
  bool value(bool wanted);
  bool object(bool wanted);
  bool array(bool wanted);
  bool string(bool decode, std::string_view& text);
  bool escape(bool decode);
  bool unicode_escape(bool decode);
  bool utf8_sequence();
  bool literal(std::string_view word);
  bool number(bool wanted);

  JobListHandler& handler_;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  int depth_ = 0;
  std::string scratch_;         // a string's text when it holds escapes
  boost::json::error_code ec_;  // the handler's, which it never sets
};

}  // namespace vestrel::nexrender::detail
