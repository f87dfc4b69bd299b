// Response bodies as text, and status lines.
#include <gtest/gtest.h>

#include "http/client.hpp"

namespace vestrel::http {
namespace {

// Each row puts raw bytes into a response body and states the text they must decode to, written as
// UTF-8, so a single loop covers both charset selection and the handling of malformed input.
TEST(ResponseText, DecodesByTheContentTypeCharset) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string bytes;
    std::string text;
  };
  // Malformed input costs one U+FFFD per cut-off prefix: E2 82 before `z` could still have become
  // a character and collapses into one, while in ED A0 80 the second byte already rules the
  // sequence out, so the three bytes are replaced one by one. The first literal is split before
  // `e` because a hex escape swallows every hex digit after it.
  const Case cases[] = {
      {"no header, UTF-8", "",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC \xF0\x9F\x8E\xAC",
       "Grüße € 🎬"},
      {"no charset, UTF-8", "application/json", "{\"t\":\"\xC3\xA9\"}", "{\"t\":\"é\"}"},
      {"explicit UTF-8, any case", "text/plain; Charset=UTF-8", "\xC3\xA9", "é"},
      {"stray continuation byte", "", "a\x80z", "a\uFFFDz"},
      {"sequence cut by ASCII", "", "\xE2\x82z", "\uFFFDz"},
      {"sequence cut by the end", "", "ok\xF0\x9F\x98", "ok\uFFFD"},
      {"overlong form", "", "\xC0\xAF", "\uFFFD\uFFFD"},
      {"encoded surrogate", "", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"Latin-1", "text/plain; charset=ISO-8859-1", "caf\xE9 \xC4\xD6\xDC", "café ÄÖÜ"},
      {"Latin-1 label reads windows-1252", "text/csv;charset=latin1", "\x80 \x93q\x94", "€ “q”"},
      {"windows-1251, quoted", "text/html; charset=\"windows-1251\"",
       "\xCF\xF0\xE8\xE2\xE5\xF2, \xB8\xA8 \xB9", "Привет, ёЁ №"},
      {"cp1251 alias", "text/plain; format=flowed; charset=cp1251", "\xC4\xE0", "Да"},
      {"unknown charset reads as UTF-8", "text/plain; charset=x-unknown", "\xC3\xA9\xFF", "é\uFFFD"},
      {"byte order mark outranks the label", "text/plain; charset=windows-1251", "\xEF\xBB\xBF\xC3\xA9", "é"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r;
    // An empty content type leaves the header out altogether, which is a separate case from a
    // header without a charset.
    if (!c.content_type.empty()) r.headers.push_back({"content-type", c.content_type});
    r.body = c.bytes;
    EXPECT_EQ(r.text(), c.text);
  }
}

TEST(StatusLine, UsesTheStandardReasonPhrases) {
  struct Case {
    int status;
    const char* line;
  };
  // No standard phrase exists for 299, so its line is the bare number without a trailing space.
  const Case cases[] = {
      {200, "200 OK"},
      {201, "201 Created"},
      {404, "404 Not Found"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {299, "299"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(status_line(c.status), c.line);
  }
}

}  // namespace
}  // namespace vestrel::http
