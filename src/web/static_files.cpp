/*
 * Turns seven files linked into the program into HTTP responses. Assembler directives place each
 * file between a begin and an end label, and a table built on first use pairs the span between
 * them with a URL path and a content type. embedded_files() exposes that table, and
 * embedded_response() turns one of its entries into a response. Adding a file takes an embed line,
 * a pair of label declarations and a table row with the array size raised.
 */
#include "web/static_files.hpp"

#include <array>

// The files are pulled in by the assembler at build time (src/web/CMakeLists.txt passes their
// locations and makes this file depend on them), so they sit in .rodata like any constant and
// the server writes them to the socket straight from there.
// clang-format off
#define VESTREL_EMBED(symbol, file)                       \
  ".section .rodata\n"                                    \
  ".balign 16\n"                                          \
  ".globl " symbol "_begin\n"                             \
  ".hidden " symbol "_begin\n"                            \
  symbol "_begin:\n"                                      \
  ".incbin \"" file "\"\n"                                \
  ".globl " symbol "_end\n"                               \
  ".hidden " symbol "_end\n"                              \
  symbol "_end:\n"                                        \
  ".previous\n"

// The adjacent literals join into one asm string, so both path macros must expand to string
// literals. Each block ends with .previous, which returns to the section in use before it; without
// that, what the compiler emits next would land in .rodata.
asm(VESTREL_EMBED("vestrel_embedded_index_html", VESTREL_STATIC_DIR "/index.html")
    VESTREL_EMBED("vestrel_embedded_favicon_ico", VESTREL_STATIC_DIR "/favicon.ico")
    VESTREL_EMBED("vestrel_embedded_style_css", VESTREL_STATIC_DIR "/style.css")
    VESTREL_EMBED("vestrel_embedded_app_js", VESTREL_STATIC_DIR "/app.js")
    VESTREL_EMBED("vestrel_embedded_schedule_js", VESTREL_STATIC_DIR "/schedule.js")
    VESTREL_EMBED("vestrel_embedded_all_min_css", VESTREL_FONTAWESOME_CSS)
    VESTREL_EMBED("vestrel_embedded_logo_png", VESTREL_STATIC_DIR "/logo.png"));
// clang-format on

extern "C" {
// Declared as arrays so that each name is the label's address; a pointer declaration would read
// the file's first bytes as an address. C linkage keeps the names equal to the assembler's labels.
extern const char vestrel_embedded_index_html_begin[], vestrel_embedded_index_html_end[];
extern const char vestrel_embedded_favicon_ico_begin[], vestrel_embedded_favicon_ico_end[];
extern const char vestrel_embedded_style_css_begin[], vestrel_embedded_style_css_end[];
extern const char vestrel_embedded_app_js_begin[], vestrel_embedded_app_js_end[];
extern const char vestrel_embedded_schedule_js_begin[], vestrel_embedded_schedule_js_end[];
extern const char vestrel_embedded_all_min_css_begin[], vestrel_embedded_all_min_css_end[];
extern const char vestrel_embedded_logo_png_begin[], vestrel_embedded_logo_png_end[];
}

namespace vestrel::web {

namespace {

// `begin` and `end` are the assembler's labels on either side of one embedded file.
std::string_view bytes(const char* begin, const char* end) {
  // The length comes from the labels alone, as no terminating zero follows the data. Alignment
  // padding precedes a begin label and is not counted: a 100-byte file at offset 0 gives 100,
  // though the next starts at 112.
  return {begin, static_cast<std::size_t>(end - begin)};  // NOLINT(clang-analyzer-security.PointerSub)
}

const std::array<EmbeddedFile, 7>& files() {
  // Initialised once, even if several threads make the first call. A row too many fails to
  // compile, but a row too few leaves an entry with an empty path.
  static const std::array<EmbeddedFile, 7> table{{
      {"/", "text/html; charset=utf-8",
       bytes(vestrel_embedded_index_html_begin, vestrel_embedded_index_html_end)},
      {"/favicon.ico", "image/x-icon",
       bytes(vestrel_embedded_favicon_ico_begin, vestrel_embedded_favicon_ico_end)},
      {"/static/style.css", "text/css",
       bytes(vestrel_embedded_style_css_begin, vestrel_embedded_style_css_end)},
      {"/static/app.js", "text/javascript; charset=utf-8",
       bytes(vestrel_embedded_app_js_begin, vestrel_embedded_app_js_end)},
      {"/static/schedule.js", "text/javascript; charset=utf-8",
       bytes(vestrel_embedded_schedule_js_begin, vestrel_embedded_schedule_js_end)},
      {"/static/fontawesome/all.min.css", "text/css",
       bytes(vestrel_embedded_all_min_css_begin, vestrel_embedded_all_min_css_end)},
      {"/assets/logo.png", "image/png",
       bytes(vestrel_embedded_logo_png_begin, vestrel_embedded_logo_png_end)},
  }};
  return table;
}

}  // namespace

// The span stays valid because the table has static storage.
std::span<const EmbeddedFile> embedded_files() {
  return files();
}

Response embedded_response(const EmbeddedFile& file) {
  Response r;
  r.headers.push_back({"Content-Type", std::string(file.content_type)});
  // The body refers to the linked-in bytes, not to `file` itself, so the entry need not outlive
  // the response.
  r.body = file.bytes;
  return r;
}

}  // namespace vestrel::web
