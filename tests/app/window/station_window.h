#pragma once
// A station and its window, built and started the way the program does with a display.
#include <QCoreApplication>
#include <QFile>
#include <QString>
#include <memory>

#include "app/main_window.h"
#include "app/station.h"

namespace printrelay::testing {

struct WindowOptions {
  QString exeDir;        // the program's folder; empty: this executable's
  QString settingsFile;  // empty: setting.ini in exeDir
};

struct StationWindow {
  explicit StationWindow(const WindowOptions& options) {
    const QString dir =
        options.exeDir.isEmpty() ? QCoreApplication::applicationDirPath() : options.exeDir;
    StationOptions stationOptions;
    stationOptions.programDir = QFile::encodeName(dir).toStdString();
    stationOptions.settingsPath = QFile::encodeName(options.settingsFile.isEmpty()
                                                        ? dir + "/setting.ini"
                                                        : options.settingsFile)
                                      .toStdString();
    station = std::make_unique<Station>(std::move(stationOptions));
    form = std::make_unique<TForm1>(*station);
    station->Start();
  }

  std::unique_ptr<Station> station;
  std::unique_ptr<TForm1> form;
};

}  // namespace printrelay::testing
