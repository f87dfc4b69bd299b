// File: encoding.hpp
// How values are written into DSM requests: the byte-wise percent-encoding of query and form
// values, the query text of a parameter list, and a file name as one URL path segment.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vestrel::synology {

// Ordered (key, value) pairs of one request; keys are plain ASCII and written unchanged.
using Params = std::vector<std::pair<std::string, std::string>>;

// Every byte except ASCII letters, digits and "-._~" as %XX (upper-case hex).
std::string percent_encode(std::string_view value);

// "k1=v1&k2=v2" with the values percent-encoded; empty for an empty list.
std::string build_query(const Params& params);

// `name` as a single path segment: what a URL path cannot hold (controls, space, non-ASCII bytes,
// " # < > ? ` { }) is percent-encoded as URL parsers do for paths, and so are "%", "/" and "\",
// which would otherwise be read as an escape or a separator.
std::string encode_path_segment(std::string_view name);

}  // namespace vestrel::synology
