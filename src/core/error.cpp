/*
 * Walks an error's chain of causes into a flat list of messages, then lays out the message and
 * that list as one text, masked as a whole at the end.
 */
#include "core/error.hpp"

#include <fmt/format.h>

#include "core/secrets.hpp"

namespace vestrel {

std::vector<std::string> Error::cause_chain() const {
  std::vector<std::string> chain;
  // The raw pointers stay valid because each error shares ownership of its cause.
  for (const Error* e = cause(); e != nullptr; e = e->cause()) chain.push_back(e->message());
  return chain;
}

namespace {

// Writes `text` with every line after the first indented by `indent` blanks.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t start = 0;
  while (true) {
    const auto nl = text.find('\n', start);
    // The line break is copied along with its line, so the indent lands on the next one: with 4,
    // "a\nb" becomes "a\n    b".
    out.append(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start + 1));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
    out.append(indent, ' ');
  }
}

}  // namespace

std::string format_error_report(const Error& error) {
  std::string out = "Error: ";
  append_indented(out, error.message(), 0);
  const auto causes = error.cause_chain();
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    if (causes.size() == 1) {
      out += "\n    ";
      append_indented(out, causes.front(), 4);
    } else {
      for (std::size_t i = 0; i < causes.size(); ++i) {
        out += fmt::format("\n{:>5}: ", i);
        // Five columns of number plus ": " make 7, so continuation lines align with the cause's
        // first.
        append_indented(out, causes[i], 7);
      }
    }
  }
  out += '\n';
  return secrets::needs_mask(out) ? secrets::mask(out) : out;
}

}  // namespace vestrel
