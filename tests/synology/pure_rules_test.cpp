// The NAS client's rules that need no NAS: encoding, masking, the spreadsheet path derivations,
// the reply envelope, the item selection and the display texts of its errors.
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

#include "synology/api_response.hpp"
#include "synology/encoding.hpp"
#include "synology/masking.hpp"
#include "synology/nas_error.hpp"
#include "synology/spreadsheet.hpp"

namespace vestrel::synology {
namespace {

namespace json = boost::json;

// Tables of inputs and exact expected outputs pin the functions that build requests, hide secrets,
// choose a search result and word failures. The path derived from the configured file name feeds
// the item selection, while raw reply text passes through the envelope check before its payload is
// read. A loop runs each table and puts the row's name in the trace, so a mismatch points at its
// row. Nothing touches a network and no state is shared, so the tests can run in any order.
// TextCase serves the functions that map one string to another; tests with richer inputs or
// outcomes declare their own row type.
struct TextCase {
  // Used only for the trace, so it can be reworded freely without changing what a row checks.
  const char* name;
  std::string input;
  std::string expected;
};

// Encoding the values is what keeps the pairs apart. Sent raw, the password "a&b=c" would be read
// as passwd=a followed by a second parameter b=c; encoded as a%26b%3Dc it stays one value.
TEST(BuildQuery, KeepsOrderAndKeysAndEncodesValues) {
  EXPECT_EQ(build_query({}), "");
  EXPECT_EQ(build_query({{"api", "SYNO.API.Auth"}, {"passwd", "a&b=c"}, {"version", "3"}}),
            "api=SYNO.API.Auth&passwd=a%26b%3Dc&version=3");
  // An empty value keeps its key and equals sign, so the parameter is still sent instead of being
  // dropped.
  EXPECT_EQ(build_query({{"empty", ""}}), "empty=");
}

// Replaces ".osheet" wherever it occurs and then encodes the name for a URL path, which is a
// looser rule than percent_encode. "A&B=C+D" stays as it is here, while "Plan #2?.osheet" becomes
// "Plan%20%232%3F.xlsx". Swapping in percent_encode would break the row of characters a path
// keeps.
TEST(ExportUrl, NameBecomesOnePathSegment) {
  // A slash in the name must come out as %2F, or "a/b" would address a different resource. The
  // backslash is encoded too, since some URL parsers treat it as a slash. A percent sign becomes
  // %25 so that it cannot pass for the start of an escape.
  const std::vector<TextCase> cases = {
      {"osheet becomes xlsx", "Schedule.osheet", "http://nas:5000/webapi/entry.cgi/Schedule.xlsx"},
      {"no extension kept", "Plan", "http://nas:5000/webapi/entry.cgi/Plan"},
      {"every osheet replaced", "a.osheet.osheet", "http://nas:5000/webapi/entry.cgi/a.xlsx.xlsx"},
      {"space", "Weekly Schedule.osheet", "http://nas:5000/webapi/entry.cgi/Weekly%20Schedule.xlsx"},
      {"non-ASCII letters byte by byte", "Расписание.osheet",
       "http://nas:5000/webapi/entry.cgi/%D0%A0%D0%B0%D1%81%D0%BF%D0%B8%D1%81%D0%B0%D0%BD%D0%B8%D0%B5.xlsx"},
      {"characters a path keeps", "A&B=C+D,(1);'x'!$@:*[]|^.osheet",
       "http://nas:5000/webapi/entry.cgi/A&B=C+D,(1);'x'!$@:*[]|^.xlsx"},
      {"characters a path cannot hold", "\"<>`{}.osheet",
       "http://nas:5000/webapi/entry.cgi/%22%3C%3E%60%7B%7D.xlsx"},
      // Left raw, these would end the path, start an escape or add a segment.
      {"fragment and query marks", "Plan #2?.osheet", "http://nas:5000/webapi/entry.cgi/Plan%20%232%3F.xlsx"},
      {"percent sign", "100%.osheet", "http://nas:5000/webapi/entry.cgi/100%25.xlsx"},
      {"separators", "a/b\\c.osheet", "http://nas:5000/webapi/entry.cgi/a%2Fb%5Cc.xlsx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The base is given without a trailing slash; export_url itself adds "/webapi/entry.cgi/"
    // between it and the name.
    EXPECT_EQ(export_url("http://nas:5000", c.input), c.expected);
  }
}

// Only the whole keys passwd and _sid are matched, so old_passwd, my_sid and plain sid keep their
// values. The mask is eight asterisks whatever the secret's length, which therefore does not show
// either.
TEST(Masking, HidesPasswordAndSessionParameters) {
  // The rows also fix where a value ends: at "&", "#", ")" or "<". That lets masking work inside
  // an error text or an HTML page, where the URL is followed by other characters. In
  // "&amp;passwd=pw" the key follows a semicolon, so that must count as a key boundary as well.
  const std::vector<TextCase> cases = {
      {"login URL",
       "http://nas/webapi/auth.cgi?api=SYNO.API.Auth&account=op&passwd=p%26w%3Dd&session=FileStation",
       "http://nas/webapi/auth.cgi?api=SYNO.API.Auth&account=op&passwd=********&session=FileStation"},
      {"sid last", "http://nas/webapi/entry.cgi?api=x&_sid=Abc-123_x",
       "http://nas/webapi/entry.cgi?api=x&_sid=********"},
      {"URL quoted in an error text", "error sending request for url (http://n/a?passwd=pw&_sid=s1)",
       "error sending request for url (http://n/a?passwd=********&_sid=********)"},
      {"error page echoing the request", "<p>GET /webapi/auth.cgi?_sid=s1&amp;passwd=pw</p>",
       "<p>GET /webapi/auth.cgi?_sid=********&amp;passwd=********</p>"},
      {"fragment ends the value", "http://n/?passwd=pw#top", "http://n/?passwd=********#top"},
      {"longer keys are other parameters", "http://n/?old_passwd=x&my_sid=y&sid=z",
       "http://n/?old_passwd=x&my_sid=y&sid=z"},
      {"empty values stay empty", "http://n/?passwd=&_sid=", "http://n/?passwd=&_sid="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask_secret_params(c.input), c.expected);
  }
}

// Works on the reply's text without needing valid JSON: spacing survives, and a reply cut off
// inside the sid is still masked up to its end. The synotoken member is hidden as well as sid.
TEST(Masking, HidesSidMembersOfReplies) {
  const std::vector<TextCase> cases = {
      {"login reply",
       R"({"data":{"did":"d1","is_portal_port":false,"sid":"Kx3_iS-dQ","synotoken":"--"},"success":true})",
       R"({"data":{"did":"d1","is_portal_port":false,"sid":"********","synotoken":"********"},"success":true})"},
      {"spaced and escaped", R"({ "sid" : "a\"b\\" , "x":1})", R"({ "sid" : "********" , "x":1})"},
      {"every occurrence", R"([{"sid":"a"},{"sid":"b"}])", R"([{"sid":"********"},{"sid":"********"}])"},
      {"cut-off reply", R"({"data":{"sid":"Kx3_iS)", R"({"data":{"sid":"********)"},
      {"sid as a value is no secret", R"({"name":"sid","sid":7})", R"({"name":"sid","sid":7})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask_sid_members(c.input), c.expected);
  }
}

// The path is split into folder and file name; in the folder "Team Folder" becomes "team-folders"
// and spaces are removed, while the name keeps its spaces. "/Team Folder/Promo Plans/Weekly
// Schedule.osheet" gives "/team-folders/PromoPlans/Weekly Schedule.osheet", with the keyword
// "Weekly Schedule". The rename has to come first: once the spaces are gone, "TeamFolder" would no
// longer match.
TEST(LocateSpreadsheet, DerivesNameKeywordAndExpectedPath) {
  struct Case {
    const char* name;
    std::string nas_file;
    std::string file_name, keyword, expected_path;
    std::string spaced_path = {};  // empty: the same as expected_path
  };
  // Several rows fix edge cases of the split and join. Trailing and doubled separators vanish, and
  // folder and name are joined with "/" even when the folder uses backslashes. A file directly
  // under the root has the folder "/", so joining yields "//Schedule.osheet". Empty input and a
  // path ending in ".." have no usable name and get "unknown". The keyword loses every ".osheet",
  // including one in the middle.
  const std::vector<Case> cases = {
      {"team folder", "/Team Folder/Broadcast/Schedule.osheet", "Schedule.osheet", "Schedule",
       "/team-folders/Broadcast/Schedule.osheet"},
      // Spaces go from the folder part only; the spaced spelling keeps them.
      {"spaces in folder and name", "/Team Folder/Promo Plans/Weekly Schedule.osheet",
       "Weekly Schedule.osheet", "Weekly Schedule", "/team-folders/PromoPlans/Weekly Schedule.osheet",
       "/team-folders/Promo Plans/Weekly Schedule.osheet"},
      {"every space of the folder", "/mydrive/ a  b /c d/x y.osheet", "x y.osheet", "x y",
       "/mydrive/ab/cd/x y.osheet", "/mydrive/ a  b /c d/x y.osheet"},
      {"no extension", "/mydrive/Plan", "Plan", "Plan", "/mydrive/Plan"},
      {"extension twice", "/x/a.osheet.osheet", "a.osheet.osheet", "a", "/x/a.osheet.osheet"},
      {"no folder", "Schedule.osheet", "Schedule.osheet", "Schedule", "/Schedule.osheet"},
      {"under the root", "/Schedule.osheet", "Schedule.osheet", "Schedule", "//Schedule.osheet"},
      {"backslashes separate", "\\Team Folder\\Broadcast\\Schedule.osheet", "Schedule.osheet", "Schedule",
       "\\team-folders\\Broadcast/Schedule.osheet"},
      {"trailing separators", "/Team Folder/Broadcast/Schedule.osheet//", "Schedule.osheet", "Schedule",
       "/team-folders/Broadcast/Schedule.osheet"},
      {"doubled separator", "/a//b.osheet", "b.osheet", "b", "/a/b.osheet"},
      // "Team Folder" is renamed before the spaces go.
      {"every Team Folder renamed", "/Team Folder/Team Folder Archive/S.osheet", "S.osheet", "S",
       "/team-folders/team-foldersArchive/S.osheet", "/team-folders/team-folders Archive/S.osheet"},
      {"empty", "", "unknown", "unknown", "/unknown"},
      {"parent at the end", "/a/..", "unknown", "unknown", "/a/unknown"},
      {"keyword keeps other text", "/a/My.osheet backup.osheet", "My.osheet backup.osheet", "My backup",
       "/a/My.osheet backup.osheet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto location = locate_spreadsheet(c.nas_file);
    EXPECT_EQ(location.file_name, c.file_name);
    EXPECT_EQ(location.keyword, c.keyword);
    EXPECT_EQ(location.expected_path, c.expected_path);
    // An empty string can mean "same as expected_path" because no row expects an empty path. Rows
    // therefore name the spaced spelling only where the folder still has a space after the rename.
    EXPECT_EQ(location.spaced_path, c.spaced_path.empty() ? c.expected_path : c.spaced_path);
  }
}

// Selection compares display_path with the two spellings of the location and takes the first
// match; the file name alone is not enough. Only the chosen item has its file_id and name checked,
// and a numeric file_id is refused rather than converted to text.
TEST(SelectItem, PicksTheFirstItemAtTheExpectedPath) {
  // This folder contains a space, so the two spellings differ: "PromoPlans" is the expected one
  // and "Promo Plans" the spaced one. The rows match through the spaced spelling, while the
  // failure text names the one without spaces.
  const auto location = locate_spreadsheet("/Team Folder/Promo Plans/Schedule.osheet");
  struct Case {
    const char* name;
    std::string reply;
    std::string expected;  // "id|name" or the failure text
  };
  // Three failures are kept apart. A reply whose items are absent or not a list gives "No items in
  // search result", an empty list names the file, and a list without a match names the full path.
  // Entries that are not objects, or whose path is not text, are passed over without ending the
  // search.
  const std::vector<Case> cases = {
      {"first of two at the path",
       R"({"success":true,"data":{"items":[
           {"display_path":"/team-folders/Broadcast/Schedule.osheet","file_id":"1","name":"Schedule.osheet"},
           {"display_path":"/team-folders/Promo Plans/Schedule.osheet","file_id":"2","name":"Schedule.osheet"},
           {"display_path":"/team-folders/Promo Plans/Schedule.osheet","file_id":"3","name":"Schedule.osheet"}]}})",
       "2|Schedule.osheet"},
      {"right name, wrong folder",
       R"({"data":{"items":[{"display_path":"/team-folders/Broadcast/Schedule.osheet","file_id":"1","name":"Schedule.osheet"}]}})",
       "File not found at: /team-folders/PromoPlans/Schedule.osheet"},
      {"path compared case-sensitively",
       R"({"data":{"items":[{"display_path":"/team-folders/promo plans/Schedule.osheet","file_id":"1","name":"S"},
           {"display_path":"/team-folders/promoplans/Schedule.osheet","file_id":"2","name":"S"}]}})",
       "File not found at: /team-folders/PromoPlans/Schedule.osheet"},
      {"item without a text path is skipped",
       R"({"data":{"items":[{"display_path":7,"file_id":"1","name":"S"},"junk",
           {"display_path":"/team-folders/Promo Plans/Schedule.osheet","file_id":"9","name":"S"}]}})",
       "9|S"},
      {"empty list", R"({"data":{"items":[]}})", "File 'Schedule.osheet' not found"},
      {"items not a list", R"({"data":{"items":{}}})", "No items in search result"},
      {"no items", R"({"data":{"total":0}})", "No items in search result"},
      {"no data", R"({"success":true})", "No items in search result"},
      {"reply not an object", R"([1,2])", "No items in search result"},
      {"numeric file_id",
       R"({"data":{"items":[{"display_path":"/team-folders/Promo Plans/Schedule.osheet","file_id":5,"name":"S"}]}})",
       "Missing file_id"},
      {"no name",
       R"({"data":{"items":[{"display_path":"/team-folders/Promo Plans/Schedule.osheet","file_id":"5"}]}})",
       "Missing name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = select_item(json::parse(c.reply), location);
    // Success and failure are folded into one string, so a row that fails where it should succeed
    // prints its failure text in the mismatch.
    const auto got = found ? found->file_id + "|" + found->name : found.error().message();
    EXPECT_EQ(got, c.expected);
  }
}

// Builds the error for a search reply already parsed as JSON and known not to be a success. The
// code falls back to -1 unless it is an integer that fits a signed 64-bit value, and the message
// keeps the reply's whole error member, so a code that was not usable can still be read there.
TEST(SearchFailure, CodeAndDiagnosticMessage) {
  struct Case {
    const char* name;
    std::string reply;
    std::string display;
  };
  // The nesting comes from two steps. The error member {"code":408} is first written as
  // Some({"code":408}), and display() then quotes and escapes that message inside a Some of its
  // own. The literals use the delimiter t because the texts contain a parenthesis followed by a
  // quote, which would end a plain raw string. 9223372036854775808 is one more than the signed
  // maximum, so its code becomes -1; the signed minimum still fits.
  const std::vector<Case> cases = {
      {"integer code", R"({"success":false,"error":{"code":408}})",
       R"t(API error: code 408 - Some("Some({\"code\":408})"))t"},
      {"no error member", R"({"success":false})", R"t(API error: code -1 - Some("None"))t"},
      {"success not the value true", R"({"success":"true"})", R"t(API error: code -1 - Some("None"))t"},
      {"fractional code", R"({"error":{"code":1.5}})",
       R"t(API error: code -1 - Some("Some({\"code\":1.5E0})"))t"},
      {"code as text", R"({"error":{"code":"408"}})",
       R"t(API error: code -1 - Some("Some({\"code\":\"408\"})"))t"},
      {"code above the signed range", R"({"error":{"code":9223372036854775808}})",
       R"t(API error: code -1 - Some("Some({\"code\":9223372036854775808})"))t"},
      {"negative code", R"({"error":{"code":-9223372036854775808}})",
       R"t(API error: code -9223372036854775808 - Some("Some({\"code\":-9223372036854775808})"))t"},
      {"error without code", R"({"error":{"errors":[]}})",
       R"t(API error: code -1 - Some("Some({\"errors\":[]})"))t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(search_failure(json::parse(c.reply)).display(), c.display);
  }
}

// An absent message prints None, while an empty one prints Some(""), so the two remain
// distinguishable in the text. An http error shows only its outermost message here; its cause is
// not part of the display text.
TEST(NasErrorDisplay, EachKindHasItsText) {
  struct Case {
    const char* name;
    NasError error;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"api without message", NasError::api(400), "API error: code 400 - None"},
      {"api with message", NasError::api(503, "Service Unavailable"),
       R"(API error: code 503 - Some("Service Unavailable"))"},
      {"escapes", NasError::api(-1, std::string("say \"hi\"\\\n\r\t\x01\x7f end")),
       R"(API error: code -1 - Some("say \"hi\"\\\n\r\t\u{1}\u{7f} end"))"},
      {"non-ASCII kept", NasError::api(500, "Ошибка"), R"(API error: code 500 - Some("Ошибка"))"},
      {"empty message", NasError::api(500, ""), R"(API error: code 500 - Some(""))"},
      {"invalid format", NasError::invalid_response_format("Missing sid in response"),
       "Invalid response format: Missing sid in response"},
      {"http",
       NasError::http(Error("error sending request for url (http://n/)", Error("connection refused"))),
       "HTTP error: error sending request for url (http://n/)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.display);
    // Converting to the general Error must not change the wording, since callers may see either
    // form.
    EXPECT_EQ(c.error.to_error().message(), c.display);
  }
}

// Both the outer error and its cause carry a URL with a session id, so masking has to reach every
// level of the chain, not just the top message.
TEST(NasErrorDisplay, HttpKeepsItsCauseWithSecretsMasked) {
  const auto error = NasError::http(Error("error sending request for url (http://n/a?passwd=pw&_sid=s1)",
                                          Error("timed out waiting for http://n/a?_sid=s1")))
                         .to_error();
  EXPECT_EQ(error.message(),
            "HTTP error: error sending request for url (http://n/a?passwd=********&_sid=********)");
  // The chain starts with the wrapped error without the "HTTP error: " prefix, followed by that
  // error's own cause. The prefixed text is the message and is not repeated in the chain.
  EXPECT_EQ(
      error.cause_chain(),
      (std::vector<std::string>{"error sending request for url (http://n/a?passwd=********&_sid=********)",
                                "timed out waiting for http://n/a?_sid=********"}));
}

// Checks the reply's JSON, the types of its envelope and the payload's shape, and gives a failure,
// no payload or the payload. Format failures name the offending member by its path, with list
// positions counted from zero, as in 'data.support_virtual_protocol[1]'.
TEST(EvaluateReply, EnvelopeAndPayloadRules) {
  struct Case {
    const char* name;
    Payload payload;
    std::string body;
    std::string outcome;  // the payload as JSON, "none", or the display text of the failure
  };
  constexpr auto kInfo = Payload::FileStationInfo;
  // A fragment without braces: the rows open the data object before it and append optional members
  // after it, each with a leading comma.
  const std::string info = R"("is_manager":true,"hostname":"NAS","support_sharing":false)";
  // A missing or null error gives code -1, but an error object without a code is malformed;
  // search_failure is more lenient and answers -1 there. Null data counts as absent, which fails
  // for Any and is required for Empty, where even {} is refused. 18446744073709551615 fits an
  // unsigned 64-bit number but not a signed one, hence the range message. For info, null is
  // accepted for an optional member and refused for hostname.
  const std::vector<Case> cases = {
      {"login payload with extra members", Payload::Any,
       R"({"data":{"sid":"x","is_portal_port":false,"synotoken":"t"},"success":true,"extra":[1]})",
       R"({"sid":"x","is_portal_port":false,"synotoken":"t"})"},
      {"payload of any shape", Payload::Any, R"({"success":true,"data":[1,"a"]})", R"([1,"a"])"},
      {"no data", Payload::Any, R"({"success":true})", "Invalid response format: Missing data field"},
      {"null data", Payload::Any, R"({"success":true,"data":null})",
       "Invalid response format: Missing data field"},
      {"failure with code", Payload::Any, R"({"success":false,"error":{"code":400}})",
       "API error: code 400 - None"},
      {"failure without error", Payload::Any, R"({"success":false})", "API error: code -1 - None"},
      {"failure with null error", Payload::Any, R"({"success":false,"error":null})",
       "API error: code -1 - None"},
      {"failure with error list", Payload::Any,
       R"({"success":false,"error":{"code":1002,"errors":[{"x":1}]}})", "API error: code 1002 - None"},
      {"errors not a list", Payload::Any, R"({"success":false,"error":{"code":1,"errors":"x"}})",
       "Invalid response format: 'error.errors' is a string, expected an array"},
      {"error without code", Payload::Any, R"({"success":false,"error":{}})",
       "Invalid response format: 'error.code' is missing"},
      {"fractional code", Payload::Any, R"({"success":false,"error":{"code":1.5}})",
       "Invalid response format: 'error.code' is a number, expected an integer"},
      {"code beyond 64 bits", Payload::Any, R"({"success":false,"error":{"code":18446744073709551615}})",
       "Invalid response format: 'error.code' is out of the range of a signed 64-bit integer"},
      {"success missing", Payload::Any, R"({"data":{}})", "Invalid response format: 'success' is missing"},
      {"success as text", Payload::Any, R"({"success":"true","data":{}})",
       "Invalid response format: 'success' is a string, expected a boolean"},
      {"not JSON", Payload::Any, "<html>busy</html>",
       "Invalid response format: the reply is not valid JSON (syntax error)"},
      {"cut off", Payload::Any, R"({"success":true,"data":{"sid":)",
       "Invalid response format: the reply is not valid JSON (incomplete JSON)"},
      {"not an object", Payload::Any, "[true]",
       "Invalid response format: 'reply' is an array, expected an object"},
      {"logout without data", Payload::Empty, R"({"success":true})", "none"},
      {"logout with null data", Payload::Empty, R"({"success":true,"data":null})", "none"},
      {"logout with an object", Payload::Empty, R"({"success":true,"data":{}})",
       "Invalid response format: 'data' is an object, expected no value (absent or null)"},
      {"logout refused", Payload::Empty, R"({"success":false,"error":{"code":105}})",
       "API error: code 105 - None"},
      {"info", kInfo, "{\"success\":true,\"data\":{" + info + R"(,"uid":1026,"support_virtual":null}})",
       "{\"success\":true,\"data\":{" + info + R"(,"uid":1026,"support_virtual":null}})"},
      {"info without hostname", kInfo,
       R"({"success":true,"data":{"is_manager":true,"support_sharing":true}})",
       "Invalid response format: 'data.hostname' is missing"},
      {"info with a null hostname", kInfo,
       R"({"success":true,"data":{"is_manager":true,"hostname":null,"support_sharing":true}})",
       "Invalid response format: 'data.hostname' is null, expected a string"},
      {"info flag as number", kInfo,
       R"({"success":true,"data":{"is_manager":1,"hostname":"N","support_sharing":true}})",
       "Invalid response format: 'data.is_manager' is a number, expected a boolean"},
      {"optional flag of the wrong type", kInfo,
       "{\"success\":true,\"data\":{" + info + R"(,"support_vfs":"yes"}})",
       "Invalid response format: 'data.support_vfs' is a string, expected a boolean"},
      {"nested object checked", kInfo,
       "{\"success\":true,\"data\":{" + info + R"(,"support_virtual":{"enable_iso_mount":true}}})",
       "Invalid response format: 'data.support_virtual.enable_remote_mount' is missing"},
      {"list elements checked", kInfo,
       "{\"success\":true,\"data\":{" + info + R"(,"support_virtual_protocol":["cifs",2]}})",
       "Invalid response format: 'data.support_virtual_protocol[1]' is a number, expected a string"},
      {"uid must be an integer", kInfo, "{\"success\":true,\"data\":{" + info + R"(,"uid":"1026"}})",
       "Invalid response format: 'data.uid' is a string, expected an integer"},
      // The payload is typed even when the call failed: a reply that does not fit is malformed.
      {"failed call with a payload of the wrong shape", kInfo,
       R"({"success":false,"data":[],"error":{"code":1}})",
       "Invalid response format: 'data' is an array, expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = evaluate_reply(c.body, c.payload);
    std::string got;
    // The order of these tests matters: a failure has no optional to look into, and an empty
    // optional has no value to serialize.
    if (!result) {
      got = result.error().display();
    } else if (!*result) {
      got = "none";
    } else {
      got = json::serialize(**result);
    }
    // A successful info row stores the whole reply as its outcome, and only its data member is
    // compared. Comparing parsed values instead of text keeps member order and spacing from
    // mattering. An info row that fails takes the other branch and is compared by its failure
    // text.
    if (c.payload == kInfo && result) {
      EXPECT_EQ(json::parse(got), json::parse(c.outcome).at("data"));
    } else {
      EXPECT_EQ(got, c.outcome);
    }
  }
}

// The parser takes the data object itself, without the success envelope, and ignores members it
// does not know.
TEST(FileStationInfo, ReadsHostnameAndOptionalMembers) {
  const auto info = parse_file_station_info(json::parse(
      R"({"hostname":"BROADCAST-NAS","is_manager":false,"support_sharing":true,"system_codepage":"enu",
          "support_virtual":{"enable_iso_mount":true,"enable_remote_mount":false},"uid":1026,"unknown":{}})"));
  // A fatal assertion, because the lines below dereference the result; the same holds for
  // support_virtual further down.
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->hostname, "BROADCAST-NAS");
  EXPECT_FALSE(info->is_manager);
  EXPECT_EQ(info->system_codepage, "enu");
  ASSERT_TRUE(info->support_virtual);
  EXPECT_FALSE(info->support_virtual->enable_remote_mount);
  EXPECT_EQ(info->uid, 1026);
  // The input has no support_vfs, so parsing must succeed without it and leave the member unset.
  EXPECT_FALSE(info->support_vfs);
}

}  // namespace
}  // namespace vestrel::synology
