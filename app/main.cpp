// printRelay: the label printing service's program entry.
#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "app/main_thread_call.h"
#include "app/main_window.h"
#include "app/printer_queues.h"
#include "app/quit_signals.h"
#include "app/request_log.h"
#include "app/service_manager.h"
#include "app/settings_location.h"
#include "app/station.h"
#include "app/web_settings.h"
#include "assets/assets.h"
#include "assets/version.h"
#include "label/cups_connection.h"
#include "label/fonts.h"
#include "service/http_server.h"

namespace {

// A headless start that failed; 2 is the command line's.
constexpr int kStartupFailedExit = 1;

bool Unset(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr || *value == '\0';
}

#ifdef PRINTRELAY_FAULT_INJECTION
// Test build only: PRINTRELAY_FAIL_LABEL=N makes the N-th label of the process fail;
// PRINTRELAY_HOLD_LABEL=N holds the main thread in the N-th label for an hour, as a call that
// does not return would.
std::function<void()> InjectedLabelFailure() {
  const char* failSetting = std::getenv("PRINTRELAY_FAIL_LABEL");
  const char* holdSetting = std::getenv("PRINTRELAY_HOLD_LABEL");
  if (failSetting == nullptr && holdSetting == nullptr) return {};
  const long failing = failSetting ? std::strtol(failSetting, nullptr, 10) : 0;
  const long held = holdSetting ? std::strtol(holdSetting, nullptr, 10) : 0;
  auto count = std::make_shared<long>(0);
  return [failing, held, count] {
    ++*count;
    if (*count == held) std::this_thread::sleep_for(std::chrono::hours(1));
    if (*count == failing) throw std::runtime_error("Injected label failure");
  };
}
#endif

struct CommandLineOutcome {
  bool exit = false;
  int exitCode = 0;
  printrelay::SettingsLocation settings;
};

// Before Qt starts: --help, --version and a bad command line end here, without a window or a
// port. For a run, finds the settings file, makes a per-user one ready and says so.
CommandLineOutcome HandleCommandLine(int argc, char** argv) {
  using printrelay::CommandLine;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const CommandLine commandLine = printrelay::ParseCommandLine(args);
  CommandLineOutcome outcome;
  switch (commandLine.action) {
    case CommandLine::Action::Error:
      std::fputs(printrelay::UsageErrorText(commandLine).c_str(), stderr);
      return {true, printrelay::kCommandLineErrorExit, {}};
    case CommandLine::Action::Version:
      std::fputs(printrelay::VersionText().c_str(), stdout);
      return {true, 0, {}};
    case CommandLine::Action::Help:
    case CommandLine::Action::Run:
      break;
  }
  outcome.settings = printrelay::ChooseSettingsLocation(
      printrelay::SettingsFactsOfThisProcess(commandLine.settingsFile));
  if (commandLine.action == CommandLine::Action::Help) {
    std::fputs(printrelay::HelpText(outcome.settings).c_str(), stdout);
    return {true, 0, outcome.settings};
  }
  printrelay::WriteLogLine(std::string("printRelay ") + printrelay::kVersion +
                           " starting; settings " + outcome.settings.path + " (" +
                           std::string(printrelay::SettingsPlaceText(outcome.settings.place)) +
                           ")");
  // A new per-user file names the station's own queue: CUPS's default, or its only one.
  const std::string problem = printrelay::PrepareSettingsFile(
      outcome.settings, []() -> std::optional<printrelay::SettingsPrinter> {
        const printrelay::CupsQueues queues = printrelay::ReadCupsQueues();
        const std::optional<int> position = printrelay::QueueForNewSettings(queues);
        if (!position) return std::nullopt;
        return printrelay::SettingsPrinter{*position, queues.names[static_cast<std::size_t>(*position)]};
      });
  if (!problem.empty()) printrelay::WriteLogLine(problem);
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLineOutcome early = HandleCommandLine(argc, argv);
  if (early.exit) return early.exitCode;
  const printrelay::SettingsLocation& settings = early.settings;

  // With no display at all the service still serves, headless.
  if (Unset("DISPLAY") && Unset("WAYLAND_DISPLAY") && Unset("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Headless, nobody could see a window: the station runs without one, and without the widget
  // half of Qt, so no widget can be made by mistake.
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const bool headless = platform != nullptr && std::string_view(platform) == "offscreen";

  std::unique_ptr<QGuiApplication> app =
      headless ? std::make_unique<QGuiApplication>(argc, argv)
               : std::make_unique<QApplication>(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("printRelay"));
  QGuiApplication::setApplicationVersion(QString::fromLatin1(printrelay::kVersion));
  // Closing a message box while the window is hidden must not end the service; only
  // closing the window does.
  app->setQuitOnLastWindowClosed(false);
  printrelay::InstallFontSubstitutions();
  QGuiApplication::setWindowIcon(QIcon(QString::fromLatin1(printrelay::kIconResource)));
  printrelay::InstallMainThreadCalls();

  // Set once start-up has run: a signal before that ends the process before the loop.
  printrelay::TForm1* shownForm = nullptr;
  bool quitBeforeLoop = false;
  // A label waiting for CUPS when the signal comes gives up at once: the reply would go to a
  // connection the shutdown is about to close.
  printrelay::InstallQuitSignals(
      [&shownForm, &quitBeforeLoop] {
        if (shownForm != nullptr) {
          shownForm->close();
        } else {
          quitBeforeLoop = true;
          QCoreApplication::quit();
        }
      },
      &printrelay::AbandonCupsExchanges);

  // Under systemd (Type=notify): readiness, the printer's state, the watchdog's pings.
  printrelay::ServiceManager serviceManager;
  std::string servingText;
  printrelay::StationOptions options;
  options.printerRead = [&serviceManager, &servingText](const printrelay::PrinterState& printer) {
    serviceManager.Status(servingText + printrelay::PrinterStatusText(printer));
  };
  options.settingsPath = settings.path;
  options.programDir = QFile::encodeName(QCoreApplication::applicationDirPath()).toStdString();
#ifdef PRINTRELAY_FAULT_INJECTION
  options.afterLabelPreview = InjectedLabelFailure();
#endif
  auto* station = new printrelay::Station(std::move(options));
  // With a screen the window shows every start-up step.
  printrelay::TForm1* form = headless ? nullptr : new printrelay::TForm1(*station);
  station->Start();
  // With a screen the operator reads the message box and the window stays up without a
  // server. Headless nobody reads it, and a process that neither serves nor ends would keep
  // a supervisor from seeing the failure: the message is on standard error already.
  if (station->StartupFailed() && headless) {
    printrelay::WriteLogLine("not serving: start-up failed; exiting with status 1");
    std::fflush(nullptr);
    std::_Exit(kStartupFailedExit);
  }
  if (form != nullptr) {
    form->show();
    shownForm = form;
  }
  const printrelay::HttpServer& server = station->IdHTTPServer1();
  printrelay::WriteLogLine(server.Active() ? "serving on port " + std::to_string(server.BoundPort())
                                           : std::string("not serving: the server did not start"));
  if (const printrelay::HttpsSetup* https = station->Https()) {
    const printrelay::HttpServer* listener = station->HttpsServer();
    printrelay::WriteLogLine(
        (https->created ? "made a self-signed HTTPS certificate " : "HTTPS certificate ") +
        https->certFile + ", SHA-256 " + https->fingerprint);
    printrelay::WriteLogLine(listener != nullptr && listener->Active()
                                 ? "serving HTTPS on port " + std::to_string(listener->BoundPort())
                                 : std::string("not serving HTTPS: the listener did not start"));
  }
  if (server.Active()) {
    servingText = "serving on port " + std::to_string(server.BoundPort());
    const printrelay::HttpServer* listener = station->HttpsServer();
    if (listener != nullptr && listener->Active())
      servingText += ", HTTPS " + std::to_string(listener->BoundPort());
    servingText += "; ";
    serviceManager.Ready(servingText + "printer " + station->SelectedQueue());
  }
  const int exitCode = quitBeforeLoop ? 0 : app->exec();

  printrelay::QuitStarted();
  serviceManager.Stopping();
  printrelay::WriteLogLine("stopping");
  printrelay::ShutDownMainThreadCalls();
  if (form != nullptr) form->FormDestroy();
  station->SwitchServerOff();
  // No request adds a label now; none is left half-written to its printer.
  station->StopNetworkPrinters();
  printrelay::WriteLogLine("stopped");
  // Connection threads may still be waiting (for the main thread, failed above, or for CUPS):
  // a label being submitted on its request's thread had the listeners' stop to finish, and one
  // cut off now is a job CUPS never got whole. End the process without tearing down what they
  // might still touch.
  std::fflush(nullptr);
  std::_Exit(exitCode);
}
