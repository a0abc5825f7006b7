#include "app/ini_file.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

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

// Makes the file unwritable even for root; where the flag is refused, a folder in the file's
// place does the same for writes (reads then see no file).
bool MakeImmutable(const std::string& path) {
  return std::system(("chattr +i '" + path + "' >/dev/null 2>&1").c_str()) == 0;
}

TEST(IniFile, MissingFileGivesDefaultsAndIsNotCreated) {
  TempDir dir;
  IniFile ini(dir / "setting.ini");
  EXPECT_EQ(ini.ReadInteger("Printer", "Index", 1), 1);
  EXPECT_EQ(ini.ReadString("Printer", "name", "GP1324D"), "GP1324D");
  EXPECT_EQ(ini.ReadString("Server", "Port", "8989"), "8989");
  EXPECT_FALSE(std::filesystem::exists(dir / "setting.ini"));
}

// A file that cannot be used reads as the defaults, like a missing one, but says why; each
// case as an ordinary user, so the file's mode counts.
TEST(IniFile, AFileThatCannotBeUsedSaysWhyAndReadsAsTheDefaults) {
  struct Case {
    const char* name;
    std::string contents;  // empty: a folder in the file's place
    mode_t mode;
    const char* problem;
  };
  const Case cases[] = {
      {"settings", "[Server]\nPort=9000\n", 0644, ""},
      {"a folder", "", 0755, "it is a directory"},
      {"unreadable", "[Server]\nPort=9000\n", 0200, "it cannot be read (Permission denied)"},
      {"binary data", std::string("[Server]\nPort=9000\n\0\x01\xff", 21), 0644,
       "it holds binary data, not settings text"},
      {"wide text", std::string("[\0S\0]\0", 6), 0644, "it holds binary data, not settings text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    IniFile ini(dir / "setting.ini");
    if (c.contents.empty()) {
      std::filesystem::create_directory(ini.Path());
    } else {
      Put(ini.Path(), c.contents);
    }
    ::chmod(ini.Path().c_str(), c.mode);
    GiveToUnprivileged(dir.Path());
    const bool usable = *c.problem == '\0';
    const int outcome = RunUnprivileged([&] {
      if (ini.Problem() != c.problem) return 1;
      return ini.ReadString("Server", "Port", "8989") == (usable ? "9000" : "8989") ? 0 : 2;
    });
    EXPECT_EQ(outcome, 0) << "1: another problem (" << ini.Problem() << "), 2: another value";
  }
  TempDir dir;
  EXPECT_EQ(IniFile(dir / "missing.ini").Problem(), "") << "a missing file is no problem";
}

TEST(IniFile, ReadIntegerTable) {
  struct Case {
    const char* value;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"2", 2},     {"0x2", 2}, {"0X1f", 31},      {"$2", 2},          {"x10", 16}, {" 2 ", 2},
      {"\"3\"", 3}, {"-1", -1}, {"$FFFFFFFF", -1}, {"abc", 1},         {"2a", 1},   {"", 1},
      {"0x", 1},    {"0", 0},   {"2.0", 1},        {"99999999999", 1},
  };
  TempDir dir;
  IniFile ini(dir / "setting.ini");
  for (const Case& c : cases) {
    Put(ini.Path(), std::string("[Printer]\nIndex=") + c.value + "\n");
    EXPECT_EQ(ini.ReadInteger("Printer", "Index", 1), c.expected) << "value '" << c.value << "'";
  }
}

TEST(IniFile, WritesCreateTheFileAndReadBack) {
  TempDir dir;
  IniFile ini(dir / "setting.ini");
  ini.WriteInteger("Printer", "Index", -7);
  ini.WriteString("Printer", "Name", "Label 1");
  ini.WriteString("Server", "Port", " 9000 ");
  EXPECT_EQ(Slurp(ini.Path()), "[Printer]\nIndex=-7\nName=Label 1\n[Server]\nPort= 9000 \n");
  EXPECT_EQ(ini.ReadInteger("Printer", "Index", 1), -7);
  EXPECT_EQ(ini.ReadString("Printer", "name", ""), "Label 1");
  EXPECT_EQ(ini.ReadString("Server", "Port", ""), "9000");
}

TEST(IniFile, WriteKeepsOtherLinesAndTheFileMode) {
  TempDir dir;
  IniFile ini(dir / "setting.ini");
  Put(ini.Path(), "; kept\r\n[PRINTER]\r\nNAME=old\r\nIndex=1\r\n\r\n[Other]\r\nx=\xB1\xEA\r\n");
  ::chmod(ini.Path().c_str(), 0640);
  ini.WriteString("Printer", "Name", "new");
  EXPECT_EQ(Slurp(ini.Path()),
            "; kept\r\n[PRINTER]\r\nNAME=new\r\nIndex=1\r\n\r\n[Other]\r\nx=\xB1\xEA\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(ini.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

TEST(IniFile, WriteThroughALinkKeepsTheLink) {
  TempDir dir;
  Put(dir / "real.ini", "[Server]\nPort=1\n");
  std::filesystem::create_symlink(dir / "real.ini", dir / "setting.ini");
  IniFile ini(dir / "setting.ini");
  ini.WriteString("Server", "Port", "2");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "setting.ini"));
  EXPECT_EQ(Slurp(dir / "real.ini"), "[Server]\nPort=2\n");
}

TEST(IniFile, UnwritableFileFailsWithItsFullPathAndStaysIntact) {
  TempDir dir;
  IniFile ini(dir / "setting.ini");
  const std::string before = "[Printer]\nIndex=3\n";
  Put(ini.Path(), before);
  if (!MakeImmutable(ini.Path())) GTEST_SKIP() << "chattr refused; the folder case covers it";
  EXPECT_EQ(ini.ReadInteger("Printer", "Index", 1), 3);  // reading still works
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (attempt == 0)
        ini.WriteInteger("Printer", "Index", 4);
      else
        ini.WriteString("Server", "Port", "9000");
      ADD_FAILURE() << "write succeeded";
    } catch (const IniWriteError& e) {
      EXPECT_EQ(std::string(e.what()), "Unable to write to " + ini.Path());
    }
  }
  EXPECT_EQ(Slurp(ini.Path()), before);
}

// Each case as an ordinary user: the file's mode and its folder's mode decide, as they would
// for a plain write; the file is replaced whole or not at all.
TEST(IniFile, FileAndFolderModesDecideAWrite) {
  struct Case {
    const char* name;
    mode_t fileMode, folderMode;
    bool written;
  };
  const Case cases[] = {
      {"read-only file", 0444, 0755, false},
      {"read-only file in a read-only folder", 0444, 0555, false},
      {"writable file in a read-only folder", 0644, 0555, true},
      {"writable file", 0644, 0755, true},
  };
  const std::string before = "; kept\n[Printer]\nIndex=3\n[Server]\nPort=8989\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string folder = dir / "app";
    std::filesystem::create_directory(folder);
    IniFile ini(folder + "/setting.ini");
    Put(ini.Path(), before);
    GiveToUnprivileged(dir.Path());
    ::chmod(ini.Path().c_str(), c.fileMode);
    ::chmod(folder.c_str(), c.folderMode);
    const int outcome = RunUnprivileged([&] {
      try {
        ini.WriteString("Server", "Port", "9000");
        return 0;
      } catch (const IniWriteError& e) {
        return std::string(e.what()) == "Unable to write to " + ini.Path() ? 1 : 2;
      }
    });
    EXPECT_EQ(outcome, c.written ? 0 : 1)
        << "0: written, 1: refused with the path, 2: other message";
    EXPECT_EQ(Slurp(ini.Path()),
              c.written ? "; kept\n[Printer]\nIndex=3\n[Server]\nPort=9000\n" : before);
    struct stat st {};
    ASSERT_EQ(::stat(ini.Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.fileMode);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1)
        << "no file left beside it";
  }
}

TEST(IniFile, FolderInTheFilesPlaceFailsWithItsFullPath) {
  TempDir dir;
  IniFile ini(dir / "setting.ini");
  std::filesystem::create_directory(ini.Path());
  EXPECT_EQ(ini.ReadString("Server", "Port", "8989"), "8989");
  try {
    ini.WriteString("Server", "Port", "9000");
    ADD_FAILURE() << "write succeeded";
  } catch (const IniWriteError& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to write to " + ini.Path());
  }
  EXPECT_TRUE(std::filesystem::is_directory(ini.Path()));
}

TEST(IniFile, UnwritableFolderFailsForANewFile) {
  TempDir dir;
  const std::string folder = dir / "ro";
  std::filesystem::create_directory(folder);
  if (!MakeImmutable(folder)) GTEST_SKIP() << "chattr refused";
  IniFile ini(folder + "/setting.ini");
  EXPECT_THROW(ini.WriteString("Server", "Port", "9000"), IniWriteError);
  EXPECT_FALSE(std::filesystem::exists(ini.Path()));
}

}  // namespace
}  // namespace printrelay
