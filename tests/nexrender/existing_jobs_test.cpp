// Which job documents the render server already holds: every member of the document held with the
// same value, what the server and a worker add, the "error" state, and which listed job a skip
// names.
#include "nexrender/existing_jobs.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <tuple>
#include <vector>

namespace vestrel::nexrender {
namespace {

namespace json = boost::json;

// A job document as Vestrel posts it: template, actions, assets.
const std::string kTemplate =
    R"({"src":"file:///D:/templates/double.aep","composition":"MAIN","outputModule":"Lossless","outputExt":"mov"})";
// The literals are raw, so the two backslashes in the copy step's output are JSON's escape for
// one: the parsed path is D:\renders/20260305_Owls_Hawks.mov.
const std::string kActions =
    R"({"postrender":[{"module":"@nexrender/action-encode","preset":"mp4","output":"encoded.mp4"},)"
    R"({"module":"@nexrender/action-copy","input":"encoded.mov","output":"D:\\renders/20260305_Owls_Hawks.mov"}]})";
// The tests derive their variants by searching this text for 18:30, owls.png, [960,540] and the
// first },{ between two assets. An edit here has to keep those spellings, without white space, or
// the replacements further down no longer find their place.
const std::string kAssets =
    R"([{"type":"data","layerName":"TIME","property":"Source Text","value":"18:30"},)"
    R"({"src":"file:///logos/owls.png","type":"image","layerName":"TEAM_A_LOGO"},)"
    R"({"type":"data","layerName":"ANCHOR","property":"anchorPoint","value":[960,540]}])";

// The parts are pasted in as JSON text, unescaped and unchecked. The result starts with its brace
// and has no space before the first member, which lets callers drop that brace with substr(1) and
// put members of their own ahead.
std::string document(const std::string& template_, const std::string& actions, const std::string& assets) {
  return R"({"template":)" + template_ + R"(,"actions":)" + actions + R"(,"assets":)" + assets + "}";
}

// A listed record: the document as the server keeps it, with the members it adds.
std::string listed(const std::string& uid, const std::string& state, const std::string& body) {
  // The body loses its opening brace and its members continue the object begun here, so it must be
  // an object with at least one member: an empty one would leave a trailing comma that the parser
  // rejects. Where the body brings a member already written here, as the worker's output does
  // below, Boost.JSON keeps the later value.
  return R"({"uid":")" + uid + R"(","state":")" + state +
         R"(","type":"default","priority":0,"output":"","creator":"127.0.0.1",)"
         R"("createdAt":"2026-03-05T10:00:00.000Z","updatedAt":"2026-03-05T10:00:00.000Z",)" +
         body.substr(1);
}

// Each variant differs from our document in one respect, so a failing case points at one rule.
// Objects in a record may hold more members than ours, at the top, in the template, in actions or
// in an asset, while arrays must agree in length, order and element values.
TEST(ExistingJobs, EveryMemberOfTheDocumentHeldWithTheSameValue) {
  const std::string ours = document(kTemplate, kActions, kAssets);
  // The lambda is called on the spot so that the edited copy can stay const. If 18:30 were no
  // longer in the assets, find would give npos and replace would throw, so a variant can't
  // silently stay equal to the original.
  const std::string other_time = document(kTemplate, kActions, [] {
    std::string assets = kAssets;
    assets.replace(assets.find("18:30"), 5, "19:00");
    return assets;
  }());
  // Only the file name inside one asset's src changes; the 8 is the length of owls.png, and the
  // rest of the path stays as it is.
  const std::string other_logo = document(kTemplate, kActions, [] {
    std::string assets = kAssets;
    assets.replace(assets.find("owls.png"), 8, "owls2.png");
    return assets;
  }());
  // The same three assets with the first two exchanged: every element is still there, but
  // comparing place by place fails at the first.
  const std::string swapped_assets =
      document(kTemplate, kActions,
               R"([{"src":"file:///logos/owls.png","type":"image","layerName":"TEAM_A_LOGO"},)"
               R"({"type":"data","layerName":"TIME","property":"Source Text","value":"18:30"},)"
               R"({"type":"data","layerName":"ANCHOR","property":"anchorPoint","value":[960,540]}])");
  const std::string with_frame_start =
      document(R"({"src":"file:///D:/templates/double.aep","composition":"MAIN","outputModule":"Lossless",)"
               R"("outputExt":"mov","frameStart":0})",
               kActions, kAssets);
  // Cutting the brace off the actions puts an empty prerender list in front of the unchanged
  // postrender, so the record has a member that our document lacks.
  const std::string with_prerender = document(kTemplate, R"({"prerender":[],)" + kActions.substr(1), kAssets);
  // The opposite direction of the case above: here the record lacks a member that our document
  // has, which rules it out.
  const std::string without_actions = R"({"template":)" + kTemplate + R"(,"assets":)" + kAssets + "}";
  // What a worker writes back into the record as it renders.
  const std::string rendered =
      R"({"template":{"src":"file:///D:/templates/double.aep","composition":"MAIN","outputModule":"Lossless",)"
      R"("outputExt":"mov","dest":"/tmp/w/a1/double.aep","extension":"aep"},"actions":)" +
      kActions +
      R"(,"assets":[{"type":"data","layerName":"TIME","property":"Source Text","value":"18:30"},)"
      R"({"src":"file:///logos/owls.png","type":"image","layerName":"TEAM_A_LOGO","dest":"/tmp/w/a1/x-owls.png"},)"
      R"({"type":"data","layerName":"ANCHOR","property":"anchorPoint","value":[960,540]}],)"
      R"("workpath":"/tmp/w/a1","output":"/tmp/w/a1/result.mov","resultname":"result.mov","renderProgress":100})";
  // The closing bracket is cut off and an empty object appended, giving four assets against our
  // three. All of ours still match in place, so only the length tells the two apart.
  const std::string asset_more =
      document(kTemplate, kActions, kAssets.substr(0, kAssets.size() - 1) + ",{}]");
  // The +1 keeps the first asset's closing brace, so the record is left with the TIME asset alone:
  // one element against three.
  const std::string asset_less =
      document(kTemplate, kActions, kAssets.substr(0, kAssets.find("},{") + 1) + "]");
  // The record's array begins with our two values and goes on with a third, so a comparison that
  // stopped at the end of our array would wrongly accept it.
  const std::string anchor_more = [&] {
    std::string body = ours;
    body.replace(body.find("[960,540]"), 9, "[960,540,0]");
    return body;
  }();
  // Only the first number becomes a string with the same digits; values of different JSON kinds
  // don't count as the same.
  const std::string number_as_text = [&] {
    std::string body = ours;
    body.replace(body.find("[960,540]"), 9, R"(["960",540])");
    return body;
  }();

  // An empty expected uid stands for no match, and the checks below turn a missing result into an
  // empty string too. A record whose uid is itself empty could not be told from no match, so none
  // is used here.
  struct Case {
    const char* name;
    std::vector<std::string> list;
    std::string expected;  // the uid named, or "" when the document is not on the server
  };
  // Among the states only error rules a record out; an unknown or absent one still counts. A
  // record without a string uid can't be named, so it is no match even when its content agrees.
  const std::vector<Case> cases = {
      {"queued with the server's own members", {listed("a1", "queued", ours)}, "a1"},
      {"finished counts", {listed("a1", "finished", ours)}, "a1"},
      {"started counts", {listed("a1", "started", ours)}, "a1"},
      {"a state the program does not know counts", {listed("a1", "pending", ours)}, "a1"},
      {"no state counts", {R"({"uid":"a1",)" + ours.substr(1)}, "a1"},
      {"error does not count", {listed("a1", "error", ours)}, ""},
      {"error skipped over for a later copy",
       {listed("a1", "error", ours), listed("a2", "queued", ours)},
       "a2"},
      {"the first of two copies",
       {listed("a1", "queued", other_time), listed("a2", "finished", ours), listed("a3", "queued", ours)},
       "a2"},
      {"another time", {listed("a1", "queued", other_time)}, ""},
      {"another logo", {listed("a1", "queued", other_logo)}, ""},
      {"assets in another order", {listed("a1", "queued", swapped_assets)}, ""},
      {"a template member more", {listed("a1", "queued", with_frame_start)}, "a1"},
      {"an actions member more", {listed("a1", "queued", with_prerender)}, "a1"},
      {"finished with what the worker wrote back", {listed("a1", "finished", rendered)}, "a1"},
      {"no actions", {listed("a1", "queued", without_actions)}, ""},
      {"an asset more", {listed("a1", "queued", asset_more)}, ""},
      {"assets missing", {listed("a1", "queued", asset_less)}, ""},
      {"a longer array value", {listed("a1", "queued", anchor_more)}, ""},
      {"a number held as text", {listed("a1", "queued", number_as_text)}, ""},
      {"no uid", {R"({"state":"queued",)" + ours.substr(1)}, ""},
      {"uid not a string", {R"({"uid":7,"state":"queued",)" + ours.substr(1)}, ""},
      {"records that are no objects", {"null", "[1]", R"("a1")", listed("a2", "queued", ours)}, "a2"},
      {"empty list", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parsed records are declared before the index built from them and are left unchanged
    // until it is gone, so the uids it names can be read for the whole pass.
    std::vector<json::value> list;
    for (const auto& text : c.list) list.push_back(json::parse(text));
    const ExistingJobs existing(list);
    // The parsed document is a temporary that is destroyed at the end of this statement, while the
    // result is read on the next line. What find returns must therefore not refer into its
    // argument; the same goes for find_all below.
    const auto found = existing.find(json::parse(ours));
    EXPECT_EQ(found ? std::string(*found) : std::string(), c.expected);
    // Both lookups must agree: the first uid that find_all names is the one find gives, and it is
    // empty exactly when find has nothing.
    const auto all = existing.find_all(json::parse(ours));
    EXPECT_EQ(all.empty() ? std::string() : std::string(all.front()), c.expected);
  }
}

TEST(ExistingJobs, FindAllNamesEveryCopyInListOrder) {
  const std::string ours = document(kTemplate, kActions, kAssets);
  std::string other = kAssets;
  other.replace(other.find("18:30"), 5, "19:00");
  std::vector<json::value> list;
  // Of the five records, x1 has another time and c2 has failed, which leaves c1, c3 and c4. The
  // failed one stands between copies to show that the search goes on past it. The range-for keeps
  // the temporary vector alive while the bindings refer to its elements.
  for (const auto& [uid, state, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"c1", "finished", ours},
           {"x1", "queued", document(kTemplate, kActions, other)},
           {"c2", "error", ours},
           {"c3", "render:dorender", ours},
           {"c4", "finished", ours}}) {
    list.push_back(json::parse(listed(uid, state, body)));
  }
  const ExistingJobs existing(list);
  EXPECT_EQ(existing.find_all(json::parse(ours)), (std::vector<std::string_view>{"c1", "c3", "c4"}));
  // An empty assets array is not a wildcard: it would have to match an array of three. A document
  // that is no object, as on the next line, gives an empty result and not an error.
  EXPECT_TRUE(existing.find_all(json::parse(document(kTemplate, kActions, "[]"))).empty());
  EXPECT_TRUE(existing.find_all(json::parse("[]")).empty());
}

// Records are filed by their copy steps' outputs; a document without one is still looked for in
// every record, and a record with two copy steps to one file is named once.
TEST(ExistingJobs, DocumentsWithoutACopyStepAndRecordsWithTwo) {
  const std::string encode_only =
      R"({"postrender":[{"module":"@nexrender/action-encode","preset":"mp4","output":"encoded.mp4"}]})";
  const std::string copied_twice =
      R"({"postrender":[{"module":"@nexrender/action-copy","input":"a.mov","output":"D:\\out\\x.mov"},)"
      R"({"module":"@nexrender/action-copy","input":"a.mov","output":"D:\\out\\x.mov"}]})";
  std::vector<json::value> list;
  // The record with the copy steps stands between the two without, so the expected e1, e2 shows
  // both that list order is kept and that t1, with two steps against one, is passed over.
  list.push_back(json::parse(listed("e1", "finished", document(kTemplate, encode_only, kAssets))));
  list.push_back(json::parse(listed("t1", "queued", document(kTemplate, copied_twice, kAssets))));
  list.push_back(json::parse(listed("e2", "queued", document(kTemplate, encode_only, kAssets))));
  const ExistingJobs existing(list);
  EXPECT_EQ(existing.find_all(json::parse(document(kTemplate, encode_only, kAssets))),
            (std::vector<std::string_view>{"e1", "e2"}));
  EXPECT_EQ(existing.find_all(json::parse(document(kTemplate, copied_twice, kAssets))),
            (std::vector<std::string_view>{"t1"}));
  // A document with a template alone asks nothing of actions or assets, so all three records hold
  // it. The count of 3 also means that t1 is not named twice for its two copy steps.
  EXPECT_TRUE(existing.find_all(json::parse(R"({"template":)" + kTemplate + "}")).size() == 3);
}

// Members are shuffled at the top level, in the template and in each asset, but the three assets
// keep their places in the array, since there order does matter.
TEST(ExistingJobs, ObjectMembersInAnyOrderAreTheSame) {
  const std::string reordered =
      R"({"uid":"r1","state":"queued","assets":[{"layerName":"TIME","type":"data","value":"18:30","property":"Source Text"},)"
      R"({"layerName":"TEAM_A_LOGO","type":"image","src":"file:///logos/owls.png"},)"
      R"({"value":[960,540],"type":"data","layerName":"ANCHOR","property":"anchorPoint"}],)"
      R"("actions":)" +
      kActions +
      R"(,"template":{"outputExt":"mov","outputModule":"Lossless",)"
      R"("composition":"MAIN","src":"file:///D:/templates/double.aep"}})";
  const std::vector<json::value> list = {json::parse(reordered)};
  const ExistingJobs existing(list);
  const auto found = existing.find(json::parse(document(kTemplate, kActions, kAssets)));
  // This has to be an ASSERT: it leaves the test when nothing was found, before the next line
  // dereferences the result.
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "r1");
}

TEST(ExistingJobs, ManyDocumentsAgainstALongList) {
  // Thousands of jobs that share their template and actions and differ in one asset; every
  // second one failed.
  std::vector<json::value> list;
  // The counter replaces the time as text, so no two records are equal and each lookup has at most
  // one right answer. All 3000 share one copy output as well, so that path alone can't tell them
  // apart.
  for (int i = 0; i < 3000; ++i) {
    std::string assets = kAssets;
    assets.replace(assets.find("18:30"), 5, std::to_string(i));
    list.push_back(json::parse(listed("u" + std::to_string(i), i % 2 == 0 ? "queued" : "error",
                                      document(kTemplate, kActions, assets))));
  }
  const ExistingJobs existing(list);
  int skipped = 0;
  // Comparing 4000 documents with 3000 records pair by pair would be up to 12 million comparisons.
  // Numbers from 3000 on are in no record; below that, the even ones are queued and must be found,
  // and the odd ones failed and must not be.
  for (int i = 0; i < 4000; ++i) {
    std::string assets = kAssets;
    assets.replace(assets.find("18:30"), 5, std::to_string(i));
    const auto found = existing.find(json::parse(document(kTemplate, kActions, assets)));
    if (i < 3000 && i % 2 == 0) {
      ASSERT_TRUE(found) << i;
      EXPECT_EQ(*found, "u" + std::to_string(i));
      ++skipped;
    } else {
      EXPECT_FALSE(found) << i;
    }
  }
  // The even numbers from 0 to 2998 make 1500, so the count fails if a changed bound or condition
  // lets the loop skip the lookups that should succeed.
  EXPECT_EQ(skipped, 1500);
}

}  // namespace
}  // namespace vestrel::nexrender
