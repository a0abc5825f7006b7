#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/settings_location.h"
#include "assets/version.h"

namespace printrelay {
namespace {

using Action = CommandLine::Action;

TEST(CommandLine, Parsing) {
  struct Case {
    std::vector<std::string_view> args;
    Action action;
    std::string settingsFile;
    std::string error;
  };
  const Case cases[] = {
      {{}, Action::Run, "", ""},
      {{"--help"}, Action::Help, "", ""},
      {{"-h"}, Action::Help, "", ""},
      {{"--version"}, Action::Version, "", ""},
      {{"--version", "--help"}, Action::Help, "", ""},
      {{"--settings", "/etc/a.ini"}, Action::Run, "/etc/a.ini", ""},
      {{"--settings=rel/a.ini"}, Action::Run, "rel/a.ini", ""},
      {{"--settings", "a.ini", "--settings", "b.ini"}, Action::Run, "b.ini", ""},
      {{"--help", "--settings", "a.ini"}, Action::Help, "a.ini", ""},
      {{"--settings", "--help"}, Action::Run, "--help", ""},  // the value is taken as given
      {{"--settings"}, Action::Error, "", "option '--settings' needs a file name"},
      {{"--settings="}, Action::Error, "", "option '--settings' needs a file name"},
      {{"--settings", ""}, Action::Error, "", "option '--settings' needs a file name"},
      {{"--port", "9000"}, Action::Error, "", "unknown option '--port'"},
      {{"-platform", "offscreen"}, Action::Error, "", "unknown option '-platform'"},
      {{"--Help"}, Action::Error, "", "unknown option '--Help'"},
      {{"--help", "--bogus"}, Action::Error, "", "unknown option '--bogus'"},
      {{"-"}, Action::Error, "", "unknown option '-'"},
      {{"setting.ini"}, Action::Error, "", "unexpected argument 'setting.ini'"},
  };
  for (const Case& c : cases) {
    std::string name;
    for (std::string_view arg : c.args) name += " '" + std::string(arg) + "'";
    const CommandLine parsed = ParseCommandLine(c.args);
    EXPECT_EQ(parsed.action, c.action) << name;
    if (c.action != Action::Error) EXPECT_EQ(parsed.settingsFile, c.settingsFile) << name;
    EXPECT_EQ(parsed.error, c.error) << name;
  }
}

TEST(CommandLine, TextsNameTheSettingsFileAndTheVersion) {
  const std::string help =
      HelpText({SettingsPlace::UserConfig, "/home/op/.config/printRelay/setting.ini"});
  EXPECT_EQ(help.rfind("Usage: printRelay [--settings FILE]\n", 0), 0u) << help;
  EXPECT_NE(help.find("Settings file (in the user's config folder):\n"
                      "  /home/op/.config/printRelay/setting.ini\n"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("[Log] Requests=0"), std::string::npos) << help;

  EXPECT_EQ(VersionText(), std::string("printRelay ") + kVersion + "\n");

  const CommandLine bad = ParseCommandLine({"--bogus"});
  EXPECT_EQ(UsageErrorText(bad),
            "printRelay: unknown option '--bogus'\n"
            "Try 'printRelay --help' for more information.\n");
  EXPECT_EQ(kCommandLineErrorExit, 2);
}

}  // namespace
}  // namespace printrelay
