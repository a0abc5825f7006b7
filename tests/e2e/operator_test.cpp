// What an administrator meets outside the window: the command line, and the log the program
// writes to standard error (which the journal keeps for the service).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace printrelay::e2e {
namespace {

// Runs the program with arguments and no display reachable at all: an answer proves it never
// started Qt's window system (which would abort without a display).
CommandResult RunWithArguments(const std::string& args) {
  // Forcing the xcb platform keeps Qt from picking a plugin that needs no display. The arguments
  // go in unquoted so that the shell splits them into words, which means a caller must pass text
  // that is already fit for the shell. Standard error is merged into the output, so the checks
  // below see both streams.
  return RunCommand("env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb " +
                    ShellQuote(ProgramPath().string()) + " " + args + " 2>&1");
}

TEST(CommandLine, HelpVersionAndMistakesEndBeforeAnyWindow) {
  PRINTRELAY_NEED(Missing({}));
  const CommandResult help = RunWithArguments("--help");
  EXPECT_EQ(help.status, 0) << help.out;
  EXPECT_NE(help.out.find("Settings file (beside the program):\n  " +
                          (ProgramPath().parent_path() / "setting.ini").string() + "\n"),
            std::string::npos)
      << help.out;

  // The chosen path must replace the default one in the help text, so the option has to take
  // effect before the help is printed.
  const CommandResult chosen = RunWithArguments("--settings /srv/labels/a.ini --help");
  EXPECT_EQ(chosen.status, 0) << chosen.out;
  EXPECT_NE(chosen.out.find("Settings file (given with --settings):\n  /srv/labels/a.ini\n"),
            std::string::npos)
      << chosen.out;

  const CommandResult version = RunWithArguments("--version");
  EXPECT_EQ(version.status, 0);
  // The match covers the whole output, so a stray warning on either stream fails it as well.
  EXPECT_TRUE(std::regex_match(version.out, std::regex("printRelay [0-9.]+\n"))) << version.out;

  // One row for each kind of mistake: an option that does not exist, a bare argument, and an
  // option without its value.
  for (const char* wrong : {"--port 9000", "setting.ini", "--settings"}) {
    const CommandResult result = RunWithArguments(wrong);
    EXPECT_EQ(result.status, 2) << wrong;
    EXPECT_NE(result.out.find("Try 'printRelay --help' for more information."), std::string::npos)
        << wrong << ": " << result.out;
  }
}

class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    PRINTRELAY_NEED(Missing({}));
    printer_ = std::make_unique<VirtualPrinter>();
    ASSERT_TRUE(printer_->started()) << printer_->startError();
  }
  // Extra settings are appended to the end of the generated ini text, so they must open their own
  // section or they fall into the last one. A failed start is reported with EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  Program& Start(int port, const std::string& extraSettings = "") {
    program_ = std::make_unique<Program>(printer_.get(),
                                         ProgramOptions{{}, SettingsFor(port) + extraSettings});
    program_->Start();
    EXPECT_TRUE(program_->WaitServing(port)) << "stderr:\n" << program_->Stderr();
    return *program_;
  }
  // The lines of standard error that match the pattern after the time stamp.
  std::vector<std::string> LinesAfterTime(const std::string& pattern) const {
    // The pattern is joined on as a regular expression, so literal dots and brackets in it must be
    // escaped by the caller. The whole line has to match: "stopping" does not find a line that
    // goes on after that word.
    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )" + pattern);
    std::vector<std::string> found;
    std::istringstream text(program_->Stderr());
    for (std::string each; std::getline(text, each);)
      if (std::regex_match(each, line)) found.push_back(each);
    return found;
  }
  std::unique_ptr<VirtualPrinter> printer_;
  // Declared after the printer, so it is destroyed first, while the printer it was given still
  // exists.
  std::unique_ptr<Program> program_;
};

TEST_F(Log, OneLinePerPrintRequestAndLinesAtStartAndStop) {
  constexpr int kPort = 19461;
  Program& program = Start(kPort);
  EXPECT_EQ(Get(kPort, "/touch").bytes, TouchReply());
  EXPECT_EQ(Get(kPort, "/print?OrderNO=L-1&SumPcs=1&CurPcs=1&Member=" + UrlEncode("张三")).bytes,
            PrintedReply());
  EXPECT_EQ(Get(kPort, "/batchprint?OrderNO=L-2&SumPcs=2").bytes, PrintedReply());
  EXPECT_EQ(ParseResponse(Get(kPort, "/batchprint?OrderNO=L-3&SumPcs=x").bytes).status, 500);
  // The program is ended before its log is read, so that the lines written at shutdown are there
  // too.
  ASSERT_TRUE(program.Terminate().has_value());

  const std::string settings = (program.dir() / "setting.ini").string();
  // Searched as plain text, since the path may hold characters that a pattern would treat as
  // special.
  EXPECT_NE(program.Stderr().find(" starting; settings " + settings + " (beside the program)\n"),
            std::string::npos)
      << program.Stderr();
  // A count of exactly one also catches a line that is logged twice.
  EXPECT_EQ(LinesAfterTime("serving on port " + std::to_string(kPort)).size(), 1u);
  EXPECT_EQ(LinesAfterTime(R"(127\.0\.0\.1 /print order="L-1" labels=1 printed \d+ ms)").size(), 1u)
      << program.Stderr();
  EXPECT_EQ(
      LinesAfterTime(R"(127\.0\.0\.1 /batchprint order="L-2" labels=2 printed \d+ ms)").size(), 1u)
      << program.Stderr();
  // The two raw strings join into one pattern. The total "x" fails before any label is made, hence
  // labels=0.
  EXPECT_EQ(LinesAfterTime(R"(127\.0\.0\.1 /batchprint order="L-3" labels=0 failed )"
                           R"("'x' is not a valid integer value" \d+ ms)")
                .size(),
            1u)
      << program.Stderr();
  // The request was answered above, yet it must leave no trace in the log.
  EXPECT_EQ(program.Stderr().find("/touch"), std::string::npos) << program.Stderr();
  EXPECT_EQ(program.Stderr().find("张三"), std::string::npos) << "no other field is logged";
  EXPECT_EQ(LinesAfterTime("stopping").size(), 1u);
  EXPECT_EQ(LinesAfterTime("stopped").size(), 1u);
}

TEST_F(Log, RequestLinesCanBeTurnedOff) {
  constexpr int kPort = 19462;
  Program& program = Start(kPort, "[Log]\nRequests=0\n");
  EXPECT_EQ(Get(kPort, "/print?OrderNO=Q-1&SumPcs=1&CurPcs=1").bytes, PrintedReply());
  ASSERT_TRUE(program.Terminate().has_value());
  // The switch silences request lines only; the start is still logged.
  EXPECT_EQ(LinesAfterTime("serving on port " + std::to_string(kPort)).size(), 1u);
  EXPECT_EQ(program.Stderr().find("Q-1"), std::string::npos) << program.Stderr();
}

// A station whose [Printer] Index selects no queue (the second queue, on a CUPS with one) does not
// start; its log says which queues CUPS has and what to set.
TEST_F(Log, AStartWithNoUsablePrinterNamesTheQueuesAndTheSetting) {
  // With the first queue gone the remaining one moves from number 1 to number 0, so Index=1 points
  // past the end.
  const CommandResult removed =
      RunCommand("lpadmin -x " + printer_->queues()[0] + " 2>&1", printer_->env());
  ASSERT_EQ(removed.status, 0) << removed.out;
  constexpr int kPort = 19463;
  // Built here rather than through Start, which expects the program to serve.
  program_ = std::make_unique<Program>(printer_.get(), ProgramOptions{{}, SettingsFor(kPort, 1)});
  program_->Start();
  const std::optional<int> status = program_->WaitExit(30s);
  ASSERT_TRUE(status.has_value()) << program_->Stderr();
  // The program must exit by itself with status 1, not die from a signal.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << program_->Stderr();
  const std::string queue = printer_->queues()[1];
  // The message is literal text, so each special character gets a backslash before it is used as a
  // pattern: "[Printer]" becomes "\[Printer\]".
  EXPECT_EQ(LinesAfterTime(std::regex_replace(
                               "no usable printer: [Printer] Index=1 in " +
                                   program_->settingsPath().string() +
                                   " (Printer index out of range); CUPS at " +
                                   printer_->env().at("CUPS_SERVER") + " has 1 queue: 0 " + queue +
                                   " (default); set [Printer] Index to the number of the label "
                                   "printer's queue",
                               std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"))
                .size(),
            1u)
      << program_->Stderr();
  // The full stop matters: the log line above has a closing bracket after "range", so this text
  // must come from a separate message.
  EXPECT_NE(program_->Stderr().find("Printer index out of range."), std::string::npos);
}

}  // namespace
}  // namespace printrelay::e2e
