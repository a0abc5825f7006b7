// printRelay: the label printing service's program entry.
#include <QApplication>
#include <QIcon>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>

#include "app/main_thread_call.h"
#include "app/main_window.h"
#include "app/quit_signals.h"
#include "assets/assets.h"
#include "assets/version.h"
#include "label/fonts.h"

namespace {

bool Unset(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr || *value == '\0';
}

#ifdef PRINTRELAY_FAULT_INJECTION
// Test build only: PRINTRELAY_FAIL_LABEL=N makes the N-th label of the process fail.
std::function<void()> InjectedLabelFailure() {
  const char* setting = std::getenv("PRINTRELAY_FAIL_LABEL");
  if (setting == nullptr) return {};
  const long failing = std::strtol(setting, nullptr, 10);
  auto count = std::make_shared<long>(0);
  return [failing, count] {
    if (++*count == failing) throw std::runtime_error("Injected label failure");
  };
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // With no display at all the service still serves, headless.
  if (Unset("DISPLAY") && Unset("WAYLAND_DISPLAY") && Unset("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("printRelay"));
  QApplication::setApplicationVersion(QString::fromLatin1(printrelay::kVersion));
  // Closing a message box while the window is hidden must not end the service; only
  // closing the window does.
  app.setQuitOnLastWindowClosed(false);
  printrelay::InstallFontSubstitutions();
  QApplication::setWindowIcon(QIcon(QString::fromLatin1(printrelay::kIconResource)));
  printrelay::InstallMainThreadCalls();

  printrelay::TForm1* form = nullptr;
  bool quitBeforeLoop = false;
  printrelay::InstallQuitSignals([&form, &quitBeforeLoop] {
    if (form != nullptr) {
      form->close();
    } else {
      quitBeforeLoop = true;
      QCoreApplication::quit();
    }
  });

  printrelay::TForm1Options options;
#ifdef PRINTRELAY_FAULT_INJECTION
  options.afterLabelPreview = InjectedLabelFailure();
#endif
  form = new printrelay::TForm1(std::move(options));
  form->show();
  const int exitCode = quitBeforeLoop ? 0 : app.exec();

  printrelay::ShutDownMainThreadCalls();
  form->FormDestroy();
  form->SwitchServerOff();
  // Connection threads may still be waiting (their labels were failed above, nothing is
  // half printed: labels are submitted on this thread, and its loop has ended). End the
  // process without tearing down what they might still touch.
  std::fflush(nullptr);
  std::_Exit(exitCode);
}
