// File: dotenv.hpp
// The optional ".env" file: KEY=VALUE lines that fill in the process environment without ever
// overriding a variable the real environment already has.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vestrel {

struct DotenvEntry {
  std::string key;
  std::string value;
};

// Parses the text of an environment file. Blank lines and "#" comments are skipped, "export "
// may prefix a key, and values may be bare (a " #" starts a comment), single-quoted (literal) or
// double-quoted (\\ \" \n \r \t \$ escapes, may span lines). Parsing stops at the first
// malformed line; the entries before it are returned. A leading UTF-8 byte-order mark is skipped.
std::vector<DotenvEntry> parse_dotenv(std::string_view text);

// The first regular file named ".env" in `start` or one of its parents.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

// What load_dotenv found: where it looked from, the file it read, and the keys of that file's
// entries in their order (none when no file was read).
struct DotenvLoad {
  std::filesystem::path searched_from;        // the working directory; empty when it is unknown
  std::optional<std::filesystem::path> file;  // the .env read, or nullopt when none was found
  std::vector<std::string> keys;
};

// Finds .env from the working directory up and applies it. Every failure is silent: a file that
// cannot be read counts as none found. Logs nothing, since it runs before the logger is set up
// (.env may set the log filter); the caller reports what it returns.
DotenvLoad load_dotenv();

}  // namespace vestrel
