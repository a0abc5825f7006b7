#include "app/autostart.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "unprivileged.h"

namespace printrelay {
namespace {

using printrelay::testing::GiveToUnprivileged;
using printrelay::testing::Put;
using printrelay::testing::RunUnprivileged;
using printrelay::testing::Slurp;
using printrelay::testing::TempDir;

// Reads an Exec value back the way a desktop session does: first the key file's string
// escapes, then the quoted-argument rules, then "%%".
std::string KeyFileUnescape(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        ADD_FAILURE() << "bad escape in " << value;
    }
  }
  return out;
}

std::vector<std::string> ExecArguments(const std::string& exec) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < exec.size()) {
    if (exec[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    if (exec[i] == '"') {
      for (++i; i < exec.size() && exec[i] != '"'; ++i) {
        if (exec[i] == '\\') {
          ++i;
          EXPECT_TRUE(std::string("\"`$\\").find(exec[i]) != std::string::npos)
              << "unexpected escape in " << exec;
        } else {
          EXPECT_TRUE(std::string("`$").find(exec[i]) == std::string::npos)
              << "unescaped reserved character in " << exec;
        }
        arg += exec[i];
      }
      EXPECT_LT(i, exec.size()) << "unterminated quote in " << exec;
      ++i;
    } else {
      while (i < exec.size() && exec[i] != ' ') arg += exec[i++];
    }
    std::string unpercent;
    for (std::size_t j = 0; j < arg.size(); ++j) {
      if (arg[j] == '%') {
        EXPECT_TRUE(j + 1 < arg.size() && arg[j + 1] == '%') << "field code in " << exec;
        ++j;
      }
      unpercent += arg[j];
    }
    args.push_back(unpercent);
  }
  return args;
}

std::string KeyValue(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  ADD_FAILURE() << "no " << key << " in\n" << text;
  return {};
}

TEST(DesktopEntryText, HasTheKeysAnAutostartEntryNeeds) {
  EXPECT_EQ(DesktopEntryText("vnkprint", "/opt/printRelay/printRelay.exe"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=vnkprint\n"
            "Exec=\"/opt/printRelay/printRelay.exe\"\n"
            "X-GNOME-Autostart-enabled=true\n"
            "Terminal=false\n");
}

TEST(DesktopEntryText, BothEscapingLayers) {
  // A backslash in the path: escaped once for the quoted argument, once more for the key file.
  EXPECT_EQ(KeyValue(DesktopEntryText("n", "/a\\b"), "Exec"), "\"/a\\\\\\\\b\"");
  EXPECT_EQ(KeyValue(DesktopEntryText("n", "/a\"b"), "Exec"), "\"/a\\\\\"b\"");
  EXPECT_EQ(KeyValue(DesktopEntryText("n", "/a$b`c"), "Exec"), "\"/a\\\\$b\\\\`c\"");
  EXPECT_EQ(KeyValue(DesktopEntryText("n", "/100%/x"), "Exec"), "\"/100%%/x\"");
}

TEST(DesktopEntryText, AnyFolderNameRunsThatPath) {
  const std::string paths[] = {
      "/opt/printRelay/printRelay.exe",          "/home/op/My Labels/printRelay.exe",
      "/home/op/\"quoted\" dir/printRelay.exe",  "/home/op/$HOME `id` dir/printRelay.exe",
      "/home/op/back\\slash\\\\/printRelay.exe", "/home/op/100% %f %u/printRelay.exe",
      "/home/op/'single'/printRelay.exe",        "/home/op/\xE6\xA0\x87\xE7\xAD\xBE/printRelay.exe",
      "/home/op/tab\there/printRelay.exe",
  };
  for (const std::string& path : paths) {
    const std::string exec = KeyFileUnescape(KeyValue(DesktopEntryText("vnkprint", path), "Exec"));
    EXPECT_EQ(ExecArguments(exec), std::vector<std::string>{path}) << exec;
  }
}

class AutostartEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Save("HOME", home_);
    Save("XDG_CONFIG_HOME", xdg_);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  }
  void TearDown() override {
    Restore("HOME", home_);
    Restore("XDG_CONFIG_HOME", xdg_);
  }
  static void Save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void Restore(const char* name, const std::optional<std::string>& slot) {
    if (slot)
      ::setenv(name, slot->c_str(), 1);
    else
      ::unsetenv(name);
  }
  TempDir dir_;
  std::optional<std::string> home_, xdg_;
};

TEST_F(AutostartEntryTest, LookingForTheEntryCreatesItsFolder) {
  EXPECT_FALSE(AutostartEntry("vnkprint", "/p/printRelay").Exists());
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "config/autostart"));
}

// An entry in a folder the user cannot write is one the program cannot keep pointed at
// itself: it counts as absent, and nothing there is touched.
TEST_F(AutostartEntryTest, EntryInAReadOnlyFolderCountsAsAbsentAndStays) {
  const std::string folder = dir_ / "config/autostart";
  std::filesystem::create_directories(folder);
  const std::string stale = DesktopEntryText("vnkprint", "/old/printRelay");
  Put(folder + "/vnkprint.desktop", stale);
  GiveToUnprivileged(dir_.Path());
  ::chmod(folder.c_str(), 0555);
  const int outcome = RunUnprivileged([] {
    AutostartEntry entry("vnkprint", "/new/printRelay");
    if (entry.Exists()) return 1;
    try {
      entry.Write();
      entry.Remove();
    } catch (...) {
      return 2;
    }
    return 0;
  });
  EXPECT_EQ(outcome, 0) << "1: counted as present, 2: a write reported a failure";
  EXPECT_EQ(Slurp(folder + "/vnkprint.desktop"), stale);
}

TEST_F(AutostartEntryTest, WriteExistsRemove) {
  AutostartEntry entry("vnkprint9000", "/opt/p r/printRelay.exe");
  EXPECT_EQ(entry.FilePath(), dir_ / "config/autostart/vnkprint9000.desktop");
  EXPECT_FALSE(entry.Exists());
  entry.Write();  // creates config/autostart
  ASSERT_TRUE(entry.Exists());
  EXPECT_EQ(Slurp(entry.FilePath()), DesktopEntryText("vnkprint9000", "/opt/p r/printRelay.exe"));
  entry.Write();  // rewriting an existing entry is fine
  entry.Remove();
  EXPECT_FALSE(entry.Exists());
  entry.Remove();  // missing: silent
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "config/autostart"), {}), 0);
}

TEST_F(AutostartEntryTest, HomeConfigWhenXdgConfigHomeIsUnsetOrRelative) {
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(AutostartEntry("vnkprint", "/p").FilePath(),
            dir_ / "home/.config/autostart/vnkprint.desktop");
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  EXPECT_EQ(AutostartEntry("vnkprint", "/p").FilePath(),
            dir_ / "home/.config/autostart/vnkprint.desktop");
}

TEST_F(AutostartEntryTest, AnyFileOfThatNameCounts) {
  std::filesystem::create_directories(dir_ / "config/autostart");
  Put(dir_ / "config/autostart/vnkprint.desktop", "not a desktop entry");
  AutostartEntry entry("vnkprint", "/new/printRelay.exe");
  EXPECT_TRUE(entry.Exists());
  entry.Write();  // pointed at the current program
  EXPECT_EQ(Slurp(entry.FilePath()), DesktopEntryText("vnkprint", "/new/printRelay.exe"));
}

TEST_F(AutostartEntryTest, FolderThatCannotBeCreatedIsSilent) {
  Put(dir_ / "config", "a file where the folder should be");
  AutostartEntry entry("vnkprint", "/p/printRelay.exe");
  EXPECT_FALSE(entry.Exists());
  EXPECT_NO_THROW(entry.Write());
  EXPECT_NO_THROW(entry.Remove());
  EXPECT_FALSE(entry.Exists());
}

TEST_F(AutostartEntryTest, EntryThatCannotBeWrittenFailsWithTheName) {
  // A folder of the entry's name: present, but no file can take its place.
  std::filesystem::create_directories(dir_ / "config/autostart/vnkprint8990.desktop");
  AutostartEntry entry("vnkprint8990", "/p/printRelay.exe");
  EXPECT_TRUE(entry.Exists());
  try {
    entry.Write();
    ADD_FAILURE() << "write succeeded";
  } catch (const AutostartError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to set data for 'vnkprint8990'");
  }
  // Nothing half-written is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "config/autostart"), {}), 1);
}

}  // namespace
}  // namespace printrelay
