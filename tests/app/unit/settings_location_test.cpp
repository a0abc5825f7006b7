#include "app/settings_location.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/ini_file.h"
#include "service/buffer_budget.h"
#include "support/temp_dir.h"

namespace printrelay {
namespace {

using printrelay::testing::Put;
using printrelay::testing::Slurp;
using printrelay::testing::TempDir;

TEST(SettingsLocation, ChoiceOfFile) {
  struct Case {
    const char* name;
    SettingsFacts facts;
    SettingsPlace place;
    std::string path;
  };
  const Case cases[] = {
      {"unpacked copy in a writable folder",
       {"", "/home/op/printRelay", true, "/usr/bin", "/home/op/.config"},
       SettingsPlace::BesideProgram,
       "/home/op/printRelay/setting.ini"},
      {"installed, folder not writable",
       {"", "/usr/bin", false, "/usr/bin", "/home/op/.config"},
       SettingsPlace::UserConfig,
       "/home/op/.config/printRelay/setting.ini"},
      {"installed, run by root who could write there",
       {"", "/usr/bin", true, "/usr/bin", "/root/.config"},
       SettingsPlace::UserConfig,
       "/root/.config/printRelay/setting.ini"},
      {"a copy in some other folder it cannot write",
       {"", "/srv/tools", false, "/usr/bin", "/home/op/.config"},
       SettingsPlace::UserConfig,
       "/home/op/.config/printRelay/setting.ini"},
      {"no config folder known: beside the program as before",
       {"", "/usr/bin", false, "/usr/bin", ""},
       SettingsPlace::BesideProgram,
       "/usr/bin/setting.ini"},
      {"--settings wins over a writable folder",
       {"/etc/label.ini", "/home/op/printRelay", true, "/usr/bin", "/home/op/.config"},
       SettingsPlace::CommandLine,
       "/etc/label.ini"},
      {"--settings wins over the config folder",
       {"/tmp/x.ini", "/usr/bin", false, "/usr/bin", "/home/op/.config"},
       SettingsPlace::CommandLine,
       "/tmp/x.ini"},
  };
  for (const Case& c : cases) {
    const SettingsLocation location = ChooseSettingsLocation(c.facts);
    EXPECT_EQ(location.place, c.place) << c.name;
    EXPECT_EQ(location.path, c.path) << c.name;
  }
}

TEST(SettingsLocation, ConfigHomeFollowsTheXdgRules) {
  EXPECT_EQ(ConfigHomeFrom("/xdg", "/home/op"), "/xdg");
  EXPECT_EQ(ConfigHomeFrom("", "/home/op"), "/home/op/.config");
  EXPECT_EQ(ConfigHomeFrom("relative/path", "/home/op"), "/home/op/.config");
  EXPECT_EQ(ConfigHomeFrom("relative/path", ""), "");
  EXPECT_EQ(ConfigHomeFrom("", ""), "");
}

TEST(SettingsLocation, FactsOfThisProcess) {
  TempDir dir;
  const std::string xdg = dir / "xdg";
  ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  const std::string here = std::filesystem::current_path().string();
  const SettingsFacts facts = SettingsFactsOfThisProcess("conf/label.ini");
  ::unsetenv("XDG_CONFIG_HOME");

  EXPECT_EQ(facts.commandLineFile, here + "/conf/label.ini");
  EXPECT_EQ(facts.programDir, std::filesystem::canonical("/proc/self/exe").parent_path().string());
  EXPECT_EQ(facts.configHome, xdg);
  EXPECT_EQ(SettingsFactsOfThisProcess("").commandLineFile, "");
}

TEST(SettingsLocation, NewPerUserFileHoldsTheDefaults) {
  TempDir dir;
  const std::string path = dir / "config/printRelay/setting.ini";
  ASSERT_EQ(PrepareSettingsFile({SettingsPlace::UserConfig, path}), "");

  const IniFile file(path);
  EXPECT_EQ(file.ReadInteger("Printer", "Index", -7), 1);
  EXPECT_EQ(file.ReadString("Printer", "name", ""), "GP1324D");
  EXPECT_EQ(file.ReadString("Server", "Port", ""), "8989");
  EXPECT_EQ(file.ReadInteger("Server", "MaxBufferedMiB", -7), kDefaultBufferBudgetMiB);
  EXPECT_EQ(file.ReadInteger("Log", "Requests", -7), 1);
  struct stat folder {};
  ASSERT_EQ(::stat((dir / "config").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);  // a config folder it creates is the user's alone
}

TEST(SettingsLocation, NewPerUserFileNamesTheStationsQueueAndKeepsTheOtherDefaults) {
  TempDir dir;
  const std::string path = dir / "config/printRelay/setting.ini";
  ASSERT_EQ(PrepareSettingsFile({SettingsPlace::UserConfig, path},
                                [] { return std::optional<SettingsPrinter>({0, "Label"}); }),
            "");
  const IniFile file(path);
  EXPECT_EQ(file.ReadInteger("Printer", "Index", -7), 0);
  EXPECT_EQ(file.ReadString("Printer", "Name", ""), "Label");
  EXPECT_EQ(file.ReadString("Server", "Port", ""), "8989");
  EXPECT_EQ(file.ReadInteger("Log", "Requests", -7), 1);

  // CUPS naming no queue leaves the designed default.
  const std::string other = dir / "other/printRelay/setting.ini";
  ASSERT_EQ(PrepareSettingsFile({SettingsPlace::UserConfig, other},
                                [] { return std::optional<SettingsPrinter>(); }),
            "");
  EXPECT_EQ(IniFile(other).ReadInteger("Printer", "Index", -7), 1);
  EXPECT_EQ(IniFile(other).ReadString("Printer", "Name", ""), "GP1324D");
}

TEST(SettingsLocation, ExistingFilesAndOtherPlacesAreLeftAlone) {
  TempDir dir;
  const std::string mine = dir / "printRelay/setting.ini";
  std::filesystem::create_directories(dir / "printRelay");
  Put(mine, "[Server]\r\nPort=9000\r\n");
  // The printer is asked for only when a file is written: CUPS may be slow to answer.
  int asked = 0;
  const auto printer = [&asked] {
    ++asked;
    return std::optional<SettingsPrinter>({0, "Label"});
  };
  EXPECT_EQ(PrepareSettingsFile({SettingsPlace::UserConfig, mine}, printer), "");
  EXPECT_EQ(Slurp(mine), "[Server]\r\nPort=9000\r\n");

  for (SettingsPlace place : {SettingsPlace::BesideProgram, SettingsPlace::CommandLine}) {
    const std::string path = dir / "elsewhere/setting.ini";
    EXPECT_EQ(PrepareSettingsFile({place, path}, printer), "");
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  }
  EXPECT_EQ(asked, 0);
}

TEST(SettingsLocation, FolderThatCannotBeMadeIsReported) {
  TempDir dir;
  Put(dir / "blocked", "a file where the folder should be");
  const std::string error =
      PrepareSettingsFile({SettingsPlace::UserConfig, dir / "blocked/printRelay/setting.ini"});
  EXPECT_NE(error.find(dir / "blocked/printRelay"), std::string::npos) << error;
}

}  // namespace
}  // namespace printrelay
