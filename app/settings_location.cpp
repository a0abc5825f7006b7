/*
 * Decides where the settings file lives and creates a per-user one at first start.
 * SettingsFactsOfThisProcess gathers paths, permissions and environment; ChooseSettingsLocation
 * decides from those facts alone, without touching the file system; PrepareSettingsFile then acts
 * on the chosen place.
 */
#include "app/settings_location.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "app/file_write.h"
#include "app/ini_file.h"
#include "app/station_settings.h"

#ifndef PRINTRELAY_INSTALLED_BINDIR
#define PRINTRELAY_INSTALLED_BINDIR "/usr/local/bin"
#endif

namespace printrelay {
namespace {

constexpr std::string_view kFileName = "setting.ini";
constexpr std::string_view kConfigFolderName = "printRelay";

// realpath fails for a path that does not exist; the path then stays as written.
std::string ResolvedOr(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  return path;
}

// "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives an empty text.
std::string Folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

SettingsLocation ChooseSettingsLocation(const SettingsFacts& facts) {
  if (!facts.commandLineFile.empty()) return {SettingsPlace::CommandLine, facts.commandLineFile};
  const std::string beside = facts.programDir + "/" + std::string(kFileName);
  // A plain text comparison, which works because both folders had their links resolved beforehand.
  const bool installed = !facts.installedDir.empty() && facts.programDir == facts.installedDir;
  if ((facts.programDirWritable && !installed) || facts.configHome.empty())
    return {SettingsPlace::BesideProgram, beside};
  return {SettingsPlace::UserConfig,
          facts.configHome + "/" + std::string(kConfigFolderName) + "/" + std::string(kFileName)};
}

std::string_view SettingsPlaceText(SettingsPlace place) {
  switch (place) {
    case SettingsPlace::CommandLine:
      return "given with --settings";
    case SettingsPlace::BesideProgram:
      return "beside the program";
    case SettingsPlace::UserConfig:
      return "in the user's config folder";
  }
  return {};
}

std::string ConfigHomeFrom(std::string_view xdgConfigHome, std::string_view home) {
  // A relative value falls through to home: "conf" with "/home/user" gives "/home/user/.config".
  if (!xdgConfigHome.empty() && xdgConfigHome.front() == '/') return std::string(xdgConfigHome);
  if (!home.empty()) return std::string(home) + "/.config";
  return {};
}

std::string UserConfigHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // A missing variable must become "", since a string_view cannot be built from a null pointer.
  std::string found = ConfigHomeFrom(xdg ? xdg : "", home ? home : "");
  if (found.empty()) {
    if (const passwd* account = ::getpwuid(::getuid()); account && account->pw_dir)
      found = ConfigHomeFrom("", account->pw_dir);
  }
  return found;
}

SettingsFacts SettingsFactsOfThisProcess(const std::string& commandLineFile) {
  SettingsFacts facts;
  if (!commandLineFile.empty()) {
    std::error_code ignored;
    // With an error code, absolute does not throw but returns an empty path on failure; the text
    // is then kept as given.
    const std::filesystem::path absolute = std::filesystem::absolute(commandLineFile, ignored);
    facts.commandLineFile = absolute.empty() ? commandLineFile : absolute.string();
  }
  // The link leads to the running executable, so a program started through a symbolic link still
  // gets its real folder.
  facts.programDir = Folder(ResolvedOr("/proc/self/exe"));
  facts.programDirWritable = ::access(facts.programDir.c_str(), W_OK) == 0;
  facts.installedDir = ResolvedOr(PRINTRELAY_INSTALLED_BINDIR);
  facts.configHome = UserConfigHome();
  return facts;
}

std::string PrepareSettingsFile(const SettingsLocation& location,
                                const std::function<std::optional<SettingsPrinter>()>& printer) {
  if (location.place != SettingsPlace::UserConfig) return {};
  const std::string folder = Folder(location.path);
  if (!MakeFolders(folder)) return "Cannot create the folder " + folder;
  struct stat existing {};
  // lstat does not follow links, so a link whose target is missing also counts as existing and is
  // left alone.
  if (::lstat(location.path.c_str(), &existing) == 0) return {};
  // Called outside the try block, so an exception from `printer` reaches the caller instead of
  // becoming an error text.
  const std::optional<SettingsPrinter> chosen = printer ? printer() : std::nullopt;
  try {
    IniFile file(location.path);
    for (const SettingDescription& setting : AllSettings()) {
      if (!setting.writtenAtFirstStart) continue;
      std::string value(setting.defaultValue);
      // With a chosen queue, a [Printer] key other than Index receives the queue's name. Another
      // key of that section marked writtenAtFirstStart would get the name too, unless it is
      // handled here.
      if (chosen && setting.section == "Printer")
        value = setting.key == "Index" ? std::to_string(chosen->index) : chosen->name;
      file.WriteString(std::string(setting.section), std::string(setting.key), value);
    }
  } catch (const IniWriteError& error) {
    return error.what();
  }
  return {};
}

}  // namespace printrelay
