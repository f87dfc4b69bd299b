// File: encoding.hpp
// How parameter lists are written into DSM requests: the query text of one list. The values'
// percent-encoding, and that of a file name as one path segment, are http/encoding.hpp's.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vestrel::synology {

// Ordered (key, value) pairs of one request; keys are plain ASCII and written unchanged.
using Params = std::vector<std::pair<std::string, std::string>>;

// "k1=v1&k2=v2" with the values percent-encoded (http::percent_encode); empty for an empty list.
std::string build_query(const Params& params);

}  // namespace vestrel::synology
