#pragma once
// The program's command line. Read before anything else starts, so --help, --version and a
// mistyped option open no window and take no port.
#include <string>
#include <string_view>
#include <vector>

namespace printrelay {

struct SettingsLocation;

struct CommandLine {
  enum class Action { Run, Help, Version, Error };
  Action action = Action::Run;
  std::string settingsFile;  // --settings FILE, as given; empty when not given
  std::string error;         // for Error: what is wrong, e.g. "unknown option '--port'"
};

// The exit status for a command line the program does not understand.
inline constexpr int kCommandLineErrorExit = 2;

// args: the arguments after the program name. Accepts -h/--help, --version,
// --settings FILE and --settings=FILE (the last one given counts). Anything else, an empty
// FILE or a missing one, is an Error.
CommandLine ParseCommandLine(const std::vector<std::string_view>& args);

std::string HelpText(const SettingsLocation& settings);
std::string VersionText();
// The two lines for standard error after an Error.
std::string UsageErrorText(const CommandLine& commandLine);

}  // namespace printrelay
