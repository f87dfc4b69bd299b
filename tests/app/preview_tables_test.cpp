// vestrel-preview --tables: the JSON operators read, and how the tool fails.
#include <gtest/gtest.h>

#include "process.hpp"
#include "vestrel/version.hpp"
#include "workbook_builder.hpp"

namespace vestrel {
namespace {

using testing::preview_binary;

// Puts the binary in front of args as argv[0] and leaves the other process options at their
// defaults, so callers give just what an operator would type after the program's name.
testing::RunResult run_preview(std::vector<std::string> args) {
  testing::ProcessOptions options;
  options.argv = {preview_binary()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  return testing::run(std::move(options));
}

// Builds a cell that carries its own text, so the workbook needs no shared string for it. The text
// is pasted in as XML: a caller must escape it, as the &quot; in B2 below does. The preserve
// attribute keeps blanks at either end.
std::string inline_cell(const std::string& ref, const std::string& text) {
  return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">" + text + "</t></is></c>";
}

TEST(PreviewTables, PrintsOneJsonObjectPerSheetWithCellsInColumnOrder) {
  testing::TempDir dir;
  // Two LINK columns (printed once, at the first position, with the value the row keeps), a
  // gap in the second row, text that needs JSON escapes, and an empty sheet.
  const auto path = dir.write(
      "book.xlsx", testing::make_workbook(
                       {{"Start", "<row r=\"1\">" + inline_cell("A1", "LINK") + inline_cell("B1", "NAME") +
                                      inline_cell("C1", "LINK") + inline_cell("D1", "Z") +
                                      "</row><row r=\"2\">" + inline_cell("A2", "l1") +
                                      inline_cell("B2", "say &quot;hi&quot;\\") + inline_cell("C2", "l2") +
                                      inline_cell("D2", "tab\there_x0001_") + "</row><row r=\"3\">" +
                                      inline_cell("D3", "Ж") + inline_cell("A3", "only") + "</row>"},
                        {"Empty", ""}}));
  const auto result = run_preview({"--tables", path.string()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            R"({"name":"Start","headers":["LINK","NAME","LINK","Z"],"rows":[)"
            R"([["LINK","l2"],["NAME","say \"hi\"\\"],["Z","tab\there\u0001"]],[["LINK","only"],["Z","Ж"]]]})"
            "\n"
            R"({"name":"Empty","headers":[],"rows":[]})"
            "\n");
}

TEST(PreviewTables, FailuresAndUsage) {
  testing::TempDir dir;
  // The name ends in .xlsx but the content is JSON, so the failure has to come from reading the
  // bytes and not from the file's extension.
  const auto not_a_workbook = dir.write("dsm.xlsx", R"({"error":{"code":408},"success":false})");
  // Nothing creates this file. The usage cases name it as well: their status 2 instead of 1 shows
  // that the arguments are judged before the file is opened.
  const auto missing = (dir.path() / "missing.xlsx").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    // A prefix is enough, so a case may give the first line and leave out the usage text that
    // follows it.
    std::string err_start;  // standard error starts with this
  };
  const Case cases[] = {
      {"not a workbook",
       {"--tables", not_a_workbook.string()},
       1,
       "error: Failed to open workbook from memory: cannot read the data as a zip archive: Not a zip "
       "archive\n"},
      {"missing file",
       {"--tables", missing},
       1,
       "error: cannot read '" + missing + "': No such file or directory\n"},
      {"no file",
       {"--tables"},
       2,
       "error: the following required arguments were not provided:\n  <FILE>\n\nUsage: vestrel-preview "
       "[OPTIONS] "
       "<FILE>\n\nFor more information, try '--help'.\n"},
      {"two modes",
       {"--tables", "--summary", missing},
       2,
       "error: the argument '--tables' cannot be used with '--summary'\n"},
      {"unknown flag", {"--table", missing}, 2, "error: unexpected argument '--table' found\n"},
      {"two files", {missing, missing}, 2, "error: unexpected argument '" + missing + "' found\n"},
      {"help", {"--help"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run_preview(c.args);
    EXPECT_EQ(result.status, c.status);
    // substr cuts at the end of a shorter string, so output that is too short fails the comparison
    // and does not throw.
    EXPECT_EQ(result.err.substr(0, c.err_start.size()), c.err_start);
    if (c.status != 0) {
      EXPECT_EQ(result.out, "");
    }
  }
  // The text is cut at the arguments heading, so this check fixes the description and the usage
  // line and leaves the option list free to change.
  const auto help = run_preview({"-h"});
  EXPECT_EQ(help.out.substr(0, help.out.find("\n\nArguments:")),
            "Shows what Vestrel reads from a schedule workbook and the render jobs a run would make of it\n\n"
            "Usage: vestrel-preview [OPTIONS] <FILE>");
  EXPECT_NE(help.out.find("\n      --tables   Print the workbook's tables as JSON, one sheet per line\n"),
            std::string::npos);
  // The macro is joined to the literals at compile time, so the expected line follows a change of
  // version.
  EXPECT_EQ(run_preview({"-V"}).out, "vestrel-preview " VESTREL_VERSION "\n");
}

// The tables, the help and the version alike.
TEST(PreviewTables, AFailedWriteIsReportedAndFails) {
  testing::TempDir dir;
  const auto path =
      dir.write("book.xlsx",
                testing::make_workbook({{"Start", "<row r=\"1\">" + inline_cell("A1", "LINK") + "</row>"}}));
  // Elements are std::string because each is joined into the shell command below. The quotes
  // around $1 reach the shell and keep a path with blanks in one piece.
  for (const std::string args : {"--tables \"$1\"", "--help", "--version"}) {
    SCOPED_TRACE(args);
    testing::ProcessOptions options;
    // The shell takes the words after the command as $0 and $1, here the binary and the workbook.
    // With exec the tool replaces the shell, so the status is the tool's own. Writes to /dev/full
    // fail for lack of space.
    options.argv = {"/bin/sh", "-c", "exec \"$0\" " + args + " >/dev/full", preview_binary(), path.string()};
    const auto result = testing::run(std::move(options));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "error: cannot write to standard output: No space left on device\n");
  }
  // The job modes, on a schedule that makes jobs.
  const auto schedule = (testing::source_dir() / "tests/integration/fixtures/schedule.xlsx").string();
  for (const std::string args : {"--summary \"$1\"", "\"$1\""}) {
    SCOPED_TRACE(args);
    testing::ProcessOptions options;
    options.argv = {"/bin/sh", "-c", "exec \"$0\" " + args + " >/dev/full", preview_binary(), schedule};
    // Job documents need the template settings; without them the tool would stop at a missing
    // setting and never reach the failing write.
    for (const auto& [name, value] : testing::full_config_env()) options.env[name] = value;
    const auto result = testing::run(std::move(options));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "error: cannot write to standard output: No space left on device\n");
  }
}

}  // namespace
}  // namespace vestrel
