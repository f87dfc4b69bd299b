// The font directory: which request paths may name a file, ranges, dates, and what reaches disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/logging.hpp"
#include "process.hpp"
#include "web/font_directory.hpp"
#include "web/http_date.hpp"

namespace vestrel::web {
namespace {

namespace fs = std::filesystem;

// The argument is the path as it stands in the request, still percent-encoded; an accepted path
// comes back decoded, a refused one as nullopt. An encoded dot is refused wherever it stands:
// font%2ettf gives nullopt although it would decode to an ordinary name, while %20 becomes a
// blank.
TEST(FontPath, OnlyPlainRelativeNamesInsideTheDirectory) {
  struct Case {
    const char* encoded;
    std::optional<std::string> relative;
  };
  const Case cases[] = {
      {"fa-solid-900.woff2", "fa-solid-900.woff2"},
      {"sub/dir/font.ttf", "sub/dir/font.ttf"},
      {"with%20space.ttf", "with space.ttf"},
      {"..a.ttf", "..a.ttf"},  // dots inside a name are just dots
      {"", std::nullopt},
      {"..", std::nullopt},
      {"../../etc/passwd", std::nullopt},
      {"sub/../../secret", std::nullopt},
      {"./font.ttf", std::nullopt},
      {"/etc/passwd", std::nullopt},  // an absolute path: the request had "//"
      {"sub//font.ttf", std::nullopt},
      {"sub/", std::nullopt},
      {"%2e%2e/secret", std::nullopt},
      {"%2E%2E%2Fsecret", std::nullopt},
      {".%2e/secret", std::nullopt},
      {"font%2ettf", std::nullopt},
      {"..%2fsecret", std::nullopt},
      {"..%5csecret", std::nullopt},
      {"..\\secret", std::nullopt},
      {"sub\\font.ttf", std::nullopt},
      {"font.ttf%00.woff2", std::nullopt},
      {"%zz", std::nullopt},
      {"font%2", std::nullopt},
      {"font%", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(font_relative_path(c.encoded), c.relative);
  }
  // A raw NUL byte (the table's C strings stop at one).
  EXPECT_EQ(font_relative_path(std::string_view("font\0.ttf", 9)), std::nullopt);
}

// The type follows from the name alone, as no file exists here. An unknown extension, or none,
// gives the generic binary type and not an error.
TEST(FontPath, ContentTypeByExtension) {
  EXPECT_EQ(font_content_type("fa-solid-900.woff2"), "font/woff2");
  EXPECT_EQ(font_content_type("fa-solid-900.ttf"), "font/ttf");
  EXPECT_EQ(font_content_type("fa-solid-900.eot"), "application/octet-stream");
  EXPECT_EQ(font_content_type("README"), "application/octet-stream");
}

// Three outcomes are told apart: Part for a single range that selects bytes, Unsatisfiable for a
// well-formed range that selects none, and Whole for a header that is ignored, such as one with
// several ranges, another unit or a first byte after the last.
TEST(ByteRanges, OneRangeOfBytesOtherwiseTheWholeFile) {
  using K = ByteRange::Kind;
  struct Case {
    const char* header;
    std::uint64_t size;
    K kind;
    // Both ends are inclusive: bytes=-5 of 100 runs from 100 - 5 = 95 to 99. An end past the file
    // is cut to size - 1, and a suffix longer than the file starts at 0.
    std::uint64_t first, last;
  };
  // The very long start does not fit in 64 bits; it must count as beyond the end, not wrap round
  // to a small offset. In an empty file even bytes=0- has no byte to give.
  const Case cases[] = {
      {"bytes=0-9", 100, K::Part, 0, 9},
      {"bytes=10-", 100, K::Part, 10, 99},
      {"bytes=-5", 100, K::Part, 95, 99},
      {"bytes=-500", 100, K::Part, 0, 99},
      {"bytes=90-200", 100, K::Part, 90, 99},
      {"Bytes=1-2", 100, K::Part, 1, 2},
      {"bytes = 1-2", 100, K::Whole, 0, 0},
      {"bytes=99-99", 100, K::Part, 99, 99},
      {"bytes=100-", 100, K::Unsatisfiable, 0, 0},
      {"bytes=100-200", 100, K::Unsatisfiable, 0, 0},
      {"bytes=99999999999999999999999-", 100, K::Unsatisfiable, 0, 0},
      {"bytes=-0", 100, K::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, K::Unsatisfiable, 0, 0},
      {"bytes=5-1", 100, K::Whole, 0, 0},
      {"bytes=0-1,5-6", 100, K::Whole, 0, 0},
      {"items=0-1", 100, K::Whole, 0, 0},
      {"bytes=a-b", 100, K::Whole, 0, 0},
      {"bytes=", 100, K::Whole, 0, 0},
      {"bytes=-", 100, K::Whole, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const ByteRange r = parse_range(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == K::Part) {
      EXPECT_EQ(r.first, c.first);
      EXPECT_EQ(r.last, c.last);
    }
  }
}

// One moment in three spellings must give 784111777: the fixed-length form, the one with a
// two-digit year, where 94 means 1994, and the C asctime form, where a one-digit day is padded
// with a blank.
TEST(HttpDates, WrittenAsImfFixdateAndReadInAllThreeForms) {
  EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  struct Case {
    const char* text;
    std::optional<std::time_t> seconds;
  };
  // Impossible dates are refused, not rolled over: 31 Feb must not turn into 3 March, nor hour 25
  // into the next day. The leap day in 2028 exists and is accepted.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Tue, 29 Feb 2028 00:00:00 GMT", 1835395200},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_http_date(c.text), c.seconds);
  }
}

// A font directory with two fonts, a sub-folder, and the things a directory should never give
// away: a link to a file outside it, a folder, a FIFO.
class FontDirectoryTest : public ::testing::Test {
 protected:
  // The files are written first because the links, the folder and the FIFO need webfonts to exist.
  // Those entries all carry a font extension, so the name alone cannot tell them from real fonts.
  void SetUp() override {
    fonts = temp.path() / "webfonts";
    temp.write("webfonts/a.woff2", "0123456789");
    temp.write("webfonts/b.ttf", "TTF");
    temp.write("webfonts/sub/c.bin", "C");
    temp.write("secret.txt", "do not serve");
    fs::create_symlink(temp.path() / "secret.txt", fonts / "leak.woff2");
    fs::create_symlink(fonts / "b.ttf", fonts / "alias.ttf");
    fs::create_directory(fonts / "folder.woff2");
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so
    // code that opened it that way would hang the test.
    ASSERT_EQ(::mkfifo((fonts / "pipe.woff2").c_str(), 0600), 0);
    // A fixed modification time, so that dates can be compared exactly.
    const timespec times[2] = {{784111777, 0}, {784111777, 0}};
    // Comes after the write, which sets the time anew. The second entry of times is the
    // modification time, the one Last-Modified reports.
    ASSERT_EQ(::utimensat(AT_FDCWD, (fonts / "a.woff2").c_str(), times, 0), 0);
  }

  // Each call serves from a temporary FontDirectory that is gone when the response is returned, so
  // the response has to keep its file open by itself for bytes_of to read it later.
  Response get(std::string_view path, std::vector<Header> headers = {}) const {
    return FontDirectory(fonts).serve({"GET", "/static/fontawesome/webfonts/" + std::string(path), headers},
                                      path);
  }

  // Reads just the slice the response describes: for bytes=2-4 that is 3 bytes from offset 2,
  // "234". A body without a file, or a read that comes up short, gives a marker text that shows up
  // in the failed comparison.
  static std::string bytes_of(const Response& r) {
    const auto* slice = std::get_if<FileSlice>(&r.body);
    if (slice == nullptr) return "<no file>";
    std::string out(slice->length, '\0');
    const auto n = ::pread(slice->file->fd(), out.data(), out.size(), static_cast<off_t>(slice->offset));
    return n == static_cast<ssize_t>(out.size()) ? out : "<short read>";
  }

  testing::TempDir temp;
  fs::path fonts;
};

TEST_F(FontDirectoryTest, ServesFilesWithTypeLengthAndDate) {
  const Response r = get("a.woff2");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "font/woff2");
  EXPECT_EQ(r.header("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.content_length(), 10u);
  EXPECT_EQ(bytes_of(r), "0123456789");

  // An extension without a type of its own does not keep a file from being served.
  EXPECT_EQ(get("sub/c.bin").header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(bytes_of(get("sub/c.bin")), "C");
  // A link that stays inside the directory is fine.
  EXPECT_EQ(bytes_of(get("alias.ttf")), "TTF");
}

TEST_F(FontDirectoryTest, NothingOutsideOrNotAPlainFileIsServed) {
  // secret.txt really exists where the climbing paths lead, so a 404 for them means refusal, not
  // absence. A missing file and a refused one get the same status and an empty body.
  for (const char* path : {"missing.woff2", "leak.woff2", "folder.woff2", "pipe.woff2", "sub",
                           "../secret.txt", "sub/../../secret.txt", "%2e%2e/secret.txt"}) {
    SCOPED_TRACE(path);
    const Response r = get(path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.content_length(), 0u);
  }
  // A directory that is not there at all (set-up never ran) is a 404 too.
  EXPECT_EQ(FontDirectory(temp.path() / "absent").serve({"GET", "/x", {}}, "a.woff2").status, 404);
}

TEST_F(FontDirectoryTest, RangesAndConditionalRequests) {
  struct Case {
    const char* name;
    std::vector<Header> headers;
    int status;
    std::string body;
    std::string content_range;
  };
  // The file has 10 bytes, so the suffix bytes=-3 becomes 7-9/10. An If-Range date that differs
  // from the file's drops the range and sends everything with 200; a start at 10 is past the last
  // byte, 9, and gives 416.
  const Case cases[] = {
      {"middle", {{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {"suffix", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {"open end", {{"Range", "bytes=8-"}}, 206, "89", "bytes 8-9/10"},
      {"beyond the end", {{"Range", "bytes=10-"}}, 416, "<no file>", "bytes */10"},
      {"several ranges: all of it", {{"Range", "bytes=0-1,3-4"}}, 200, "0123456789", ""},
      {"If-Range matches",
       {{"Range", "bytes=0-0"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       206,
       "0",
       "bytes 0-0/10"},
      {"If-Range stale: all of it",
       {{"Range", "bytes=0-0"}, {"If-Range", "Sat, 05 Nov 1994 08:49:37 GMT"}},
       200,
       "0123456789",
       ""},
      {"modified since an older date",
       {{"If-Modified-Since", "Sat, 05 Nov 1994 08:49:37 GMT"}},
       200,
       "0123456789",
       ""},
      {"unreadable If-Modified-Since is ignored",
       {{"If-Modified-Since", "yesterday"}},
       200,
       "0123456789",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = get("a.woff2", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(bytes_of(r), c.body);
    EXPECT_EQ(r.header("Content-Range"), c.content_range);
  }
  // The file's own date and a later one both mean unchanged. The Range header is sent along to
  // show that the 304 takes precedence over a 206.
  for (const char* since : {"Sun, 06 Nov 1994 08:49:37 GMT", "Mon, 07 Nov 1994 08:49:37 GMT"}) {
    SCOPED_TRACE(since);
    const Response r = get("a.woff2", {{"If-Modified-Since", since}, {"Range", "bytes=0-1"}});
    EXPECT_EQ(r.status, 304);
    EXPECT_FALSE(r.send_content_length);
    EXPECT_EQ(r.header("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
  }
}

TEST_F(FontDirectoryTest, OtherOpenFailuresAre500WithTheSystemError) {
#if defined(__SANITIZE_ADDRESS__)
  // With every descriptor in use the sanitizer runtime cannot read /proc/self/maps for its own
  // checks and reports objects it cannot inspect as invalid.
  GTEST_SKIP() << "needs the descriptors that the sanitizer runtime uses itself";
#endif
  // Use up every descriptor the process may have, so that opening the font fails with EMFILE.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Only the soft limit is lowered; the hard limit stays, so the process may raise the soft one
  // again afterwards without privileges.
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> hogs;
  // Ends at the first open that fails, whose -1 is not stored, so hogs holds only descriptors that
  // must be closed.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hogs.push_back(fd);
  log::LogCapture capture("error");
  const Response r = get("a.woff2");
  // Descriptors and limit are given back before the response is checked. The limit holds for the
  // whole process and would otherwise carry over into later tests.
  for (int fd : hogs) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  // The font exists, so a 404 would be misleading: the failure lies with the server, and the log
  // must name its cause.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_length(), 0u);
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_TRUE(capture.messages()[0].starts_with("Failed to read file: Too many open files"))
      << capture.messages()[0];
}

}  // namespace
}  // namespace vestrel::web
