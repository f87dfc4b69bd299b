// The XML tokenizer under the workbook reader: what it reads, what it refuses and where it says
// the fault is, read whole and a byte at a time through a one-byte buffer (which makes every
// token straddle a buffer's end at every possible place).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "xlsx/detail/xml_tokenizer.hpp"

namespace vestrel::xlsx::detail {
namespace {

// Hands out one byte per read.
class TrickleSource final : public ByteSource {
 public:
  // Keeps a view and not a copy, so the text must outlive the source.
  explicit TrickleSource(std::string_view bytes) : bytes_(bytes) {}
  Result<std::size_t> read(char* out, std::size_t size) override {
    // A count of 0 tells the reader that the input has ended. A request for no bytes gets 0 as
    // well and uses nothing up.
    if (bytes_.empty() || size == 0) return 0;
    out[0] = bytes_.front();
    bytes_.remove_prefix(1);
    return 1;
  }

 private:
  std::string_view bytes_;
};

// What one pass over the input produced, in a form that can be compared between passes. The trace
// joins neighbouring text pieces, so it does not depend on where a buffer ended; text_tokens does
// depend on that, which is why tokenize leaves it out of its comparisons.
struct Outcome {
  std::string trace;  // "<a b=1>", "'text'" (pieces joined), "</a>"
  std::string error;  // "message at line:column", empty on success
  std::size_t text_tokens = 0;
};

// Pulls tokens until End or Error and writes each one into the trace. With leaves set, the
// tokenizer may hand over a whole small element as one Leaf or Twig token, and this function
// spells it out again as separate tags, so both modes must give the same trace.
Outcome run(ByteSource& source, std::size_t buffer_size, bool want_text = true, bool leaves = false) {
  XmlTokenizer tokenizer(source, buffer_size);
  tokenizer.hand_over_leaves(leaves);
  Outcome out;
  // True while the trace has an opening quote without its closing one.
  bool in_text = false;
  while (true) {
    const auto token = tokenizer.next(want_text);
    // Text may come in several pieces, and only the next token of another kind shows that the run
    // is over. The pieces "ab" and "c" followed by an end tag become 'abc'. End and Error pass
    // through here too, so the quote is closed before either returns.
    if (token != XmlTokenizer::Token::Text && in_text) {
      out.trace += "'";
      in_text = false;
    }
    switch (token) {
      // For a Twig, name() and attributes() belong to the outer element, child_name() is the
      // single element inside it, and text() is the text of that inner element.
      case XmlTokenizer::Token::StartElement:
      case XmlTokenizer::Token::Leaf:
      case XmlTokenizer::Token::Twig:
        out.trace += "<" + std::string(tokenizer.name());
        for (const auto& a : tokenizer.attributes()) out.trace += fmt::format(" {}={}", a.name, a.value);
        out.trace += ">";
        // A plain start tag is done here, because its content and end tag follow as tokens of
        // their own. The other two kinds carry everything up to their end tag and go on below.
        if (token == XmlTokenizer::Token::StartElement) break;
        // The tokens a Leaf or Twig stands for.
        if (token == XmlTokenizer::Token::Twig) out.trace += "<" + std::string(tokenizer.child_name()) + ">";
        // Empty text must leave no pair of quotes, since an empty element read as separate tokens
        // leaves none either. When text is not wanted, nothing is written whatever text() holds.
        if (want_text && !tokenizer.text().empty()) {
          out.trace += "'" + std::string(tokenizer.text()) + "'";
          ++out.text_tokens;
        }
        if (token == XmlTokenizer::Token::Twig) out.trace += "</" + std::string(tokenizer.child_name()) + ">";
        out.trace += "</" + std::string(tokenizer.name()) + ">";
        break;
      case XmlTokenizer::Token::EndElement:
        out.trace += "</" + std::string(tokenizer.name()) + ">";
        break;
      case XmlTokenizer::Token::Text:
        // Only the first piece of a run opens the quote; the check above the switch closes it.
        if (!in_text) out.trace += "'";
        in_text = true;
        out.trace += tokenizer.text();
        ++out.text_tokens;
        break;
      case XmlTokenizer::Token::End:
        return out;
      // Message and position go into one string, so a single comparison covers both. The trace
      // gathered so far is kept.
      case XmlTokenizer::Token::Error:
        out.error = fmt::format("{} at {}:{}", tokenizer.error_message(), tokenizer.error_position().line,
                                tokenizer.error_position().column);
        return out;
    }
  }
}

// The same outcome whole, trickled, through a two-byte buffer over a source that can start over
// (where the position of a fault comes from reading the input again, not from counting as the
// buffer moves on), and whole with leaves handed over as one token. Before an error, text may
// already have been handed over in pieces: only the error itself must agree then.
Outcome tokenize(std::string_view xml, bool want_text = true) {
  // Each pass gets a fresh source over the same text. The 64 KiB buffer is larger than any input
  // in the tables below, so this first pass sees a whole document at once and serves as the
  // reference for the other three.
  MemorySource whole(xml);
  const auto a = run(whole, 64 * 1024, want_text);
  TrickleSource trickle(xml);
  const auto b = run(trickle, 1, want_text);
  MemorySource again(xml);
  const auto c = run(again, 2, want_text);
  MemorySource leaves(xml);
  const auto d = run(leaves, 64 * 1024, want_text, true);
  // When the first pass succeeds and another one fails, the error comparisons below report it, so
  // a success in one mode cannot hide a refusal in another.
  if (a.error.empty()) {
    EXPECT_EQ(a.trace, b.trace) << "read whole and byte by byte differ";
    EXPECT_EQ(a.trace, c.trace) << "read whole and through a short buffer differ";
    EXPECT_EQ(a.trace, d.trace) << "read whole with and without leaves differ";
  }
  EXPECT_EQ(a.error, b.error) << "read whole and byte by byte differ";
  EXPECT_EQ(a.error, c.error) << "read whole and through a short buffer differ";
  EXPECT_EQ(a.error, d.error) << "read whole with and without leaves differ";
  // The caller's own checks, text_tokens included, therefore concern the pass with the large
  // buffer and without leaves.
  return a;
}

// Each case must read without an error and give exactly the trace beside it, in all four ways
// tokenize reads it. A self-closing element has the same trace as a start tag followed by an end
// tag.
TEST(XmlTokenizer, ReadsWhatWorkbookPartsHold) {
  struct Case {
    const char* name;
    std::string xml;
    std::string trace;
  };
  // Traces show decoded values without escaping them again, so a '<' that came from a reference
  // stands there bare. Line breaks differ by place: in text, CR LF and a lone CR each become one
  // LF, while in an attribute value CR LF, a tab and LF each become one space. A prefix is dropped
  // from attribute names as well, so xmlns:x appears as x.
  const Case cases[] = {
      {"byte order mark, declaration and a self-closing root",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<a/>", "<a></a>"},
      {"prefixes give way to local names", "<x:a xmlns:x='u' x:b=\"1\"><x:c/></x:a>",
       "<a x=u b=1><c></c></a>"},
      {"predefined entities and character references",
       "<a t='&lt;&amp;&#x41;&#66;'>&quot;&apos;&gt;&#x416;&#x1F600;&#1046;</a>",
       "<a t=<&AB>'\"'>Ж\U0001F600Ж'</a>"},
      {"CDATA is text as written", "<a><![CDATA[<b>&amp;]]>!</a>", "<a>'<b>&amp;!'</a>"},
      {"comments and processing instructions are skipped",
       "<!-- c --><?pi data?><a><!-- x - y --><?p?>t<!---->u</a><!-- end -->\n", "<a>'tu'</a>"},
      {"line breaks in text and attribute values", "<a b='x\r\ny\tz\nw'>1\r\n2\r3\n</a>",
       "<a b=x y z w>'1\n2\n3\n'</a>"},
      {"markup characters inside values", "<a b='>' c=\"'\" d='\"/'/>", "<a b=> c=' d=\"/></a>"},
      {"white space inside tags", "<a  b = 'x'\n></a >", "<a b=x></a>"},
      {"elements holding only text", "<r><c><v>12</v></c><v></v><x:v a='1'>t</x:v><v>1 </v ><v>\t</v></r>",
       "<r><c><v>'12'</v></c><v></v><v a=1>'t'</v><v>'1 '</v><v>'\t'</v></r>"},
      {"elements holding only one of them",
       "<r><c s='1'><x:v></x:v></c><c><v>1</v> </c><c><v a='1'>1</v></c><c><v>2</v></c "
       "><c><v>&amp;</v></c></r>",
       "<r><c s=1><v></v></c><c><v>'1'</v>' '</c><c><v "
       "a=1>'1'</v></c><c><v>'2'</v></c><c><v>'&'</v></c></r>"},
      {"text kept exactly, white space included", "<t>  Спартак _x000D_ 東京 \U0001F600 </t>",
       "<t>'  Спартак _x000D_ 東京 \U0001F600 '</t>"},
  };
  for (const auto& c : cases) {
    // Adds the case's name to the message of any failure inside the loop body, including those
    // raised within tokenize. The checks do not stop the test, so one bad case does not hide the
    // later ones.
    SCOPED_TRACE(c.name);
    const auto out = tokenize(c.xml);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.trace, c.trace);
  }
}

// Compares only the message and position, since the text handed over before a fault may differ
// between passes. Lines and columns start at 1, and a column is a character and not a byte: after
// a three-character start tag and two Cyrillic letters, the name in the end tag stands at column
// 8, although it is the tenth byte.
TEST(XmlTokenizer, RefusesMalformedInputAndSaysWhere) {
  struct Case {
    const char* name;
    // Must be a std::string: the UTF-16 case contains NUL bytes and passes its length of 10, as a
    // plain C string would end at the first NUL.
    std::string xml;
    std::string error;
  };
  // Some literals are split after a hex escape because the escape would otherwise swallow the hex
  // digits that follow, as in \xD0 before "Abc"; before "Z" no split is needed. The position
  // depends on the fault: an unclosed token is reported where it starts, a mismatched tag at the
  // name in the end tag, an unclosed element just past the last character. The DOCTYPE with 'x[y'
  // is reported at its closing '>' in column 25, which shows that a bracket inside quotes does not
  // count as an internal subset.
  const Case cases[] = {
      {"no bytes", "", "no element found at 1:1"},
      {"only white space", " \n ", "no element found at 2:2"},
      {"unclosed element", "<a><b/>", "unclosed element 'a' at 1:8"},
      {"input ends inside a tag", "<a b='1", "unclosed token at 1:1"},
      {"input ends inside a comment", "<a><!-- x", "unclosed token at 1:4"},
      {"mismatched end tag", "<a>\n<b>\n</a>", "mismatched tag at 3:3"},
      {"prefixes must match too", "<x:a></y:a>", "mismatched tag at 1:8"},
      {"an element holding only text, closed by another", "<a><v>1</w></a>", "mismatched tag at 1:10"},
      {"an element holding one such, closed by another", "<a><c><v>1</v></d></a>", "mismatched tag at 1:17"},
      {"columns count characters", "<a>жж</b>", "mismatched tag at 1:8"},
      {"CR LF and a lone CR are one line break each", "<a>\r\n\r</b>", "mismatched tag at 3:3"},
      {"the byte order mark is no character", "\xEF\xBB\xBF<a>\r\nж</b>", "mismatched tag at 2:4"},
      {"end tag at the top", "</a>", "mismatched tag at 1:3"},
      {"undefined entity", "<a>&nbsp;</a>", "undefined entity at 1:4"},
      {"reference without a semicolon", "<a>&amp</a>", "not well-formed (invalid reference) at 1:4"},
      {"empty character reference", "<a>&#;</a>", "not well-formed (invalid reference) at 1:4"},
      {"upper-case X is no hex reference", "<a>&#X41;</a>", "not well-formed (invalid reference) at 1:4"},
      {"hex digits in a decimal reference", "<a>&#1F;</a>", "not well-formed (invalid reference) at 1:4"},
      {"reference to NUL", "<a>&#0;</a>", "reference to invalid character number at 1:4"},
      {"reference to a surrogate", "<a b='&#xD800;'/>", "reference to invalid character number at 1:7"},
      {"reference past Unicode", "<a>&#x110000;</a>", "reference to invalid character number at 1:4"},
      {"reference that overflows", "<a>&#99999999999999999999;</a>",
       "reference to invalid character number at 1:4"},
      {"overlong reference", "<a>&#x" + std::string(40, '0') + "41;</a>",
       "not well-formed (invalid reference) at 1:4"},
      {"bad reference in text nobody reads", "<a><b/>&bogus;</a>", "undefined entity at 1:8"},
      {"control character", "<a>\x01</a>", "not well-formed (invalid character) at 1:4"},
      {"byte that is not UTF-8", "<a>ok\xff</a>", "not well-formed (invalid UTF-8) at 1:6"},
      {"overlong UTF-8", "<a>\xC0\x80</a>", "not well-formed (invalid UTF-8) at 1:4"},
      {"UTF-8 surrogate", "<a>\xED\xA0\x80</a>", "not well-formed (invalid UTF-8) at 1:4"},
      {"character cut short at the end", "<a>\xD0", "not well-formed (invalid UTF-8) at 1:4"},
      // In long runs of two-byte characters, which are checked sixteen bytes at a time.
      {"two-byte lead before ASCII",
       "<a>жжжжжжж\xD0"
       "Abcdefghijklmnop</a>",
       "not well-formed (invalid UTF-8) at 1:11"},
      {"lone continuation byte",
       "<a>жжжжжжжж\x80"
       "bcdefghijklmnop</a>",
       "not well-formed (invalid UTF-8) at 1:12"},
      {"lead ending one block, ASCII starting the next", "<a>aжжжжжжж\xD0Zbcdefghijklmnopq</a>",
       "not well-formed (invalid UTF-8) at 1:12"},
      {"three-byte character cut short",
       "<a>жжжжжжжж\xE6\x9D"
       "bcdefghijklmnop</a>",
       "not well-formed (invalid UTF-8) at 1:12"},
      {"not UTF-8 in an attribute value", "<a b='\xFF'/>", "not well-formed (invalid UTF-8) at 1:7"},
      {"'<' in an attribute value", "<a b='<'/>", "not well-formed (invalid token) at 1:7"},
      {"unquoted attribute value", "<a b=1/>", "not well-formed (invalid token) at 1:6"},
      {"attributes without white space between", "<a b='x'c='y'/>", "not well-formed (invalid token) at 1:9"},
      {"attribute without a value", "<a b/>", "not well-formed (invalid token) at 1:5"},
      {"duplicate attribute", "<a x='1' x='2'/>", "duplicate attribute at 1:10"},
      {"name starting with a digit", "<1a/>", "not well-formed (invalid token) at 1:2"},
      {"second root element", "<a/><b/>", "junk after document element at 1:5"},
      {"text after the root", "<a/>\nx", "junk after document element at 2:1"},
      {"text before the root", "x<a/>", "text before the document element at 1:1"},
      {"declaration not first", " <?xml version='1.0'?><a/>",
       "XML declaration not at the start of the part at 1:2"},
      {"declaration inside the root", "<a><?xml version='1.0'?></a>",
       "XML declaration not at the start of the part at 1:4"},
      {"declaration without a version", "<?xml encoding='UTF-8'?><a/>", "invalid XML declaration at 1:7"},
      {"another encoding", "<?xml version='1.0' encoding='ISO-8859-1'?><a/>",
       "the part declares the encoding 'ISO-8859-1', and only UTF-8 is read at 1:21"},
      {"UTF-16", std::string("\xFF\xFE<\0a\0/\0>\0", 10),
       "the part is UTF-16 text, and only UTF-8 is read at 1:1"},
      {"document type declaration", "<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>",
       "document type declarations are not allowed at 1:13"},
      {"document type with an external subset", "<!DOCTYPE a SYSTEM 'x[y'><a/>",
       "document type declarations are not allowed at 1:25"},
      {"entity declaration", "<!ENTITY e 'x'><a/>", "entity declarations are not allowed at 1:1"},
      {"double hyphen in a comment", "<a><!-- x -- y --></a>", "'--' inside a comment at 1:11"},
      {"CDATA outside the root", "<![CDATA[x]]><a/>", "CDATA section outside the document element at 1:1"},
      {"unknown markup", "<a><!ELEMENT a ANY></a>", "not well-formed (invalid token) at 1:4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The four passes are compared with each other inside tokenize, so the position here must also
    // come out the same with buffers of one and two bytes.
    EXPECT_EQ(tokenize(c.xml).error, c.error);
  }
}

// Repeats a unit that mixes plain text, two kinds of reference, a two-byte character and CR LF, so
// that a buffer's end can cut through each of them. A unit is 21 bytes and the whole input 105007,
// far more than the largest buffer used.
TEST(XmlTokenizer, LongTextStreamsInPiecesWithReferencesAcrossTheBufferEnds) {
  std::string xml = "<a>", expected;
  for (int i = 0; i < 5000; ++i) {
    xml += "ab&amp;ж\r\n&#x1F600;_";
    expected += "ab&ж\n\U0001F600_";
  }
  xml += "</a>";
  // The numeric reference is nine bytes long and does not fit into a buffer of 7 at all. Both 64
  // and 4096 leave 1 when divided by 21, so their multiples fall one byte further along the unit
  // each time and reach each place in it.
  for (const std::size_t buffer : {std::size_t{7}, std::size_t{64}, std::size_t{4096}}) {
    SCOPED_TRACE(buffer);
    MemorySource source(xml);
    // Calls run directly because tokenize sets its own buffer sizes.
    const auto out = run(source, buffer);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.trace, "<a>'" + expected + "'</a>");
    // Handed over as it came, not held until the end of the run.
    EXPECT_GT(out.text_tokens, 1u);
  }
}

// Plain text, a reference, the text of a child element and a CDATA section must all stay out of
// the trace. The attribute value is still decoded and handed over, since the flag concerns text
// alone. The child also covers the pass with leaves, where its text would come along with the
// element.
TEST(XmlTokenizer, TextNobodyWantsIsCheckedButNotHandedOver) {
  const auto out = tokenize("<a>skipped &amp; <b c='&lt;'>x</b><![CDATA[y]]></a>", false);
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.trace, "<a><b c=<></b></a>");
  EXPECT_EQ(out.text_tokens, 0u);
}

TEST(XmlTokenizer, ReadFailuresOfTheSourceComeThroughUnchanged) {
  class Failing final : public ByteSource {
   public:
    Result<std::size_t> read(char* out, std::size_t size) override {
      // The first read delivers two start tags and each later one fails, so the failure comes in
      // the middle of a document that is well-formed so far.
      if (!sent_) {
        sent_ = true;
        const std::string_view start = "<a><b>";
        // A read may not write more than size bytes, so the start is cut to fit and the same
        // number is returned.
        std::copy(start.begin(), start.begin() + std::min(size, start.size()), out);
        return std::min(size, start.size());
      }
      return fail("the part inflates to too much");
    }

   private:
    bool sent_ = false;
  } source;
  XmlTokenizer tokenizer(source);
  XmlTokenizer::Token token;
  // Skips the start tags without relying on how many arrive before the failure, and stops at the
  // first token of another kind.
  while ((token = tokenizer.next(true)) == XmlTokenizer::Token::StartElement) {
  }
  ASSERT_EQ(token, XmlTokenizer::Token::Error);
  // Has to be an ASSERT, because the next line dereferences the optional and must not run when it
  // is empty.
  ASSERT_TRUE(tokenizer.source_error().has_value());
  EXPECT_EQ(tokenizer.source_error()->message(), "the part inflates to too much");
  EXPECT_EQ(tokenizer.next(true), XmlTokenizer::Token::Error);  // and stays failed
}

}  // namespace
}  // namespace vestrel::xlsx::detail
