// File: encoding.hpp
// Percent-encoding of what both peers are sent inside a URL: a query or form value, and one
// segment of a path (a file name for DSM, a job uid for the render server).
#pragma once

#include <string>
#include <string_view>

namespace vestrel::http {

// Every byte except ASCII letters, digits and "-._~" as %XX (upper-case hex).
std::string percent_encode(std::string_view value);

// Which bytes encode_path_segment leaves as they are; every other one becomes %XX (upper-case hex).
enum class SegmentChars {
  // ASCII letters, digits and "-._~", but no "." in a segment of dots only, which a server would
  // read as "." or ".." and so leave the resource: for a name that must reach exactly one
  // resource below the URL it is joined to (a job uid).
  Unreserved,
  // What URL parsers leave in a path: every printable ASCII byte except " # < > ? ` { }, and
  // except "%", "/" and "\", which would be read as an escape or a separator: for a file name,
  // which the peer matches byte for byte as the URL carries it.
  Path,
};

// `segment` as a single path segment.
std::string encode_path_segment(std::string_view segment, SegmentChars kept);

}  // namespace vestrel::http
