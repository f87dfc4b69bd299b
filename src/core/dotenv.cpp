/*
 * Finds the nearest .env file at or above the working directory, parses it and adds its entries to
 * the process environment. Parser moves a single position forward through the text, and each
 * helper leaves it where the next expects it. The first malformed entry ends the parse, and the
 * entries before it still count. A variable that is already set wins over the file. load_dotenv
 * changes the environment, so it belongs before load_config and before other threads read
 * variables.
 */
#include "core/dotenv.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vestrel {

namespace {

bool key_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.';
}
bool key_char(char c) {
  return key_start(c) || (c >= '0' && c <= '9');
}
bool blank(char c) {
  return c == ' ' || c == '\t';
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::vector<DotenvEntry> run() {
    std::vector<DotenvEntry> entries;
    while (pos_ < text_.size()) {
      skip_blanks();
      if (at_end_of_line()) {
        skip_line();
        continue;
      }
      if (peek() == '#') {
        skip_line();
        continue;
      }
      auto entry = parse_entry();
      if (!entry) break;
      entries.push_back(std::move(*entry));
    }
    return entries;
  }

 private:
  // The '\0' given at the end matches nothing the callers test for, which spares them a check for
  // the end of the text.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool at_end_of_line() const {
    // A carriage return ends a line only together with a newline. The size test comes first
    // because substr throws for a position past the end.
    return pos_ >= text_.size() || text_[pos_] == '\n' || text_.substr(pos_, 2) == "\r\n";
  }
  void skip_blanks() {
    while (pos_ < text_.size() && blank(text_[pos_])) ++pos_;
  }
  void skip_line() {
    const auto nl = text_.find('\n', pos_);
    pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
  }

  std::optional<DotenvEntry> parse_entry() {
    // The blank is part of the match, so a key such as EXPORTED or exported is not cut short.
    if (text_.substr(pos_, 7) == "export " || text_.substr(pos_, 7) == "export\t") {
      pos_ += 7;
      skip_blanks();
    }
    if (!key_start(peek())) return std::nullopt;
    const auto key_begin = pos_;
    while (pos_ < text_.size() && key_char(text_[pos_])) ++pos_;
    DotenvEntry entry{std::string(text_.substr(key_begin, pos_ - key_begin)), {}};
    skip_blanks();
    if (peek() != '=') return std::nullopt;
    ++pos_;
    skip_blanks();
    if (peek() == '\'') {
      const auto close = text_.find('\'', pos_ + 1);
      if (close == std::string_view::npos) return std::nullopt;
      // Single quotes take everything up to the next one literally, backslashes and line breaks
      // included.
      entry.value = std::string(text_.substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
    } else if (peek() == '"') {
      ++pos_;
      bool closed = false;
      // The loop does not stop at a line break, so a double-quoted value may span lines.
      while (pos_ < text_.size()) {
        const char c = text_[pos_++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c != '\\') {
          entry.value += c;
          continue;
        }
        if (pos_ >= text_.size()) return std::nullopt;
        const char e = text_[pos_++];
        switch (e) {
          case 'n':
            entry.value += '\n';
            break;
          case 'r':
            entry.value += '\r';
            break;
          case 't':
            entry.value += '\t';
            break;
          case '\\':
          case '"':
          case '$':
          case '\'':
            entry.value += e;
            break;
          default:
            // An escape not listed above keeps its backslash: \d stays as two characters.
            entry.value += '\\';
            entry.value += e;
        }
      }
      if (!closed) return std::nullopt;
    } else {
      const auto begin = pos_;
      while (!at_end_of_line()) {
        // A '#' opens a comment only after a blank inside the value: a#b is kept whole, a #b gives
        // a.
        if (text_[pos_] == '#' && pos_ > begin && blank(text_[pos_ - 1])) break;
        ++pos_;
      }
      auto value = text_.substr(begin, pos_ - begin);
      while (!value.empty() && (blank(value.back()) || value.back() == '\r')) value.remove_suffix(1);
      entry.value = std::string(value);
      // A trailing comment, or the line's end.
      if (!at_end_of_line() || pos_ < text_.size()) skip_line();
      return entry;
    }
    // After a quoted value only blanks and a comment may follow on the line.
    skip_blanks();
    if (peek() == '#') {
      skip_line();
    } else if (at_end_of_line()) {
      if (pos_ < text_.size()) skip_line();
    } else {
      return std::nullopt;
    }
    return entry;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::vector<DotenvEntry> parse_dotenv(std::string_view text) {
  // Windows editors (Notepad among them) may start a UTF-8 file with a byte-order mark; it is
  // not part of the first key.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return Parser(text).run();
}

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start) {
  std::error_code ec;
  for (auto dir = start; !dir.empty(); dir = dir.parent_path()) {
    auto candidate = dir / ".env";
    // With the error code overload, a directory that cannot be examined counts as having no file,
    // and the search goes on upwards.
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    // The root is its own parent; without this test the loop would not end there.
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

DotenvLoad load_dotenv() {
  DotenvLoad load;
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return load;
  load.searched_from = cwd;
  const auto file = find_dotenv(cwd);
  if (!file) return load;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return load;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return load;
  // Set only after the file was read; the returns above leave it as DotenvLoad made it.
  load.file = *file;
  for (const auto& entry : parse_dotenv(text.str())) {
    ::setenv(entry.key.c_str(), entry.value.c_str(), /*overwrite=*/0);
    // Keys are listed even when the environment already had the variable and the file's value was
    // not used.
    load.keys.push_back(entry.key);
  }
  return load;
}

}  // namespace vestrel
