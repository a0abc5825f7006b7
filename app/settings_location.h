#pragma once
// Which settings file the program uses. An unpacked copy keeps setting.ini beside its
// executable, so it travels with the folder; an installed program's folder belongs to the
// system, so its settings live in the user's config folder instead.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace printrelay {

// What the choice depends on, gathered by SettingsFactsOfThisProcess.
struct SettingsFacts {
  std::string commandLineFile;  // --settings FILE, absolute; empty when not given
  std::string programDir;       // the executable's folder, links resolved
  bool programDirWritable = false;
  std::string installedDir;  // the folder the program is installed into, links resolved
  std::string configHome;    // the user's config folder; empty when unknown
};

enum class SettingsPlace { CommandLine, BesideProgram, UserConfig };

struct SettingsLocation {
  SettingsPlace place = SettingsPlace::BesideProgram;
  std::string path;
};

// --settings wins. Otherwise the file beside the program when its folder is writable and is
// not the folder the program was installed into (root can write there, yet a package's
// folder is no place for one user's settings); else <configHome>/printRelay/setting.ini.
// Without a known config folder it stays beside the program.
SettingsLocation ChooseSettingsLocation(const SettingsFacts& facts);

// Why the file is where it is, for --help and the window: "given with --settings", ...
std::string_view SettingsPlaceText(SettingsPlace place);

// $XDG_CONFIG_HOME when it is an absolute path (relative values are to be ignored), else
// <home>/.config; empty when neither is known.
std::string ConfigHomeFrom(std::string_view xdgConfigHome, std::string_view home);

// The config folder of this process's user: the environment, else the password database.
std::string UserConfigHome();

// The facts for this process: its executable, the folder it was built to be installed into,
// the environment. A relative commandLineFile is taken from the current folder.
SettingsFacts SettingsFactsOfThisProcess(const std::string& commandLineFile);

// A queue for [Printer]: its position in the printer list (Index) and its name.
struct SettingsPrinter {
  int index = 0;
  std::string name;
};

// Makes a per-user settings file ready: its folder is created, and a missing file is written
// with the values the program uses when a key is absent, except [Printer], which names the
// queue `printer` gives when it gives one (asked only when the file is written: the station's
// own printer, where the designed default would be another queue or none). Other places are
// left as they are (a missing file there reads as those values). Returns an error text, empty
// on success.
std::string PrepareSettingsFile(
    const SettingsLocation& location,
    const std::function<std::optional<SettingsPrinter>()>& printer = {});

}  // namespace printrelay
