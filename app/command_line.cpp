#include "app/command_line.h"

#include "app/settings_location.h"
#include "assets/version.h"

namespace printrelay {
namespace {

constexpr std::string_view kSettingsOption = "--settings";

CommandLine Failure(std::string error) {
  CommandLine result;
  result.action = CommandLine::Action::Error;
  result.error = std::move(error);
  return result;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string_view>& args) {
  CommandLine result;
  bool help = false, version = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else if (arg == kSettingsOption || arg.starts_with("--settings=")) {
      std::string_view file;
      if (arg == kSettingsOption) {
        if (i + 1 == args.size()) return Failure("option '--settings' needs a file name");
        file = args[++i];
      } else {
        file = arg.substr(kSettingsOption.size() + 1);
      }
      if (file.empty()) return Failure("option '--settings' needs a file name");
      result.settingsFile = std::string(file);
    } else if (arg.starts_with("-")) {
      return Failure("unknown option '" + std::string(arg) + "'");
    } else {
      return Failure("unexpected argument '" + std::string(arg) + "'");
    }
  }
  if (help)
    result.action = CommandLine::Action::Help;
  else if (version)
    result.action = CommandLine::Action::Version;
  return result;
}

std::string HelpText(const SettingsLocation& settings) {
  return "Usage: printRelay [--settings FILE]\n"
         "       printRelay --help | --version\n"
         "\n"
         "A label printing service: other software asks it over HTTP to print shipping\n"
         "labels (GET /print, /batchprint, /touch), which it prints through CUPS.\n"
         "\n"
         "Options:\n"
         "  --settings FILE  use FILE as the settings file\n"
         "  -h, --help       show this help and exit\n"
         "  --version        show the version and exit\n"
         "\n"
         "Settings file (" +
         std::string(SettingsPlaceText(settings.place)) + "):\n  " + settings.path +
         "\n"
         "\n"
         "Without a display it runs headless (QT_QPA_PLATFORM=offscreen). It writes a line\n"
         "for each print request to standard error; [Log] Requests=0 in the settings file\n"
         "turns those lines off. See printRelay(1).\n";
}

std::string VersionText() { return std::string("printRelay ") + kVersion + "\n"; }

std::string UsageErrorText(const CommandLine& commandLine) {
  return "printRelay: " + commandLine.error + "\nTry 'printRelay --help' for more information.\n";
}

}  // namespace printrelay
