/*
 * Reads the queue names and the default's position from one CUPS server, picks the queue a new
 * settings file can name, and words the log line for an unusable selection. ReadCupsQueues fills a
 * CupsQueues that the other two functions only read, so neither of them contacts CUPS again.
 */
#include "app/printer_queues.h"

#include "label/cups_connection.h"
#include "label/label_printer.h"

namespace printrelay {

CupsQueues ReadCupsQueues(const CupsEndpoint& server) {
  CupsQueues queues;
  try {
    LabelPrinter printer;  // an object of its own: the station's selection stays as it is
    printer.SetCupsServer(server);
    queues.names = printer.Printers();
    // The names are stored before the default is looked up, so a throw from here on keeps the list
    // and leaves defaultPosition empty.
    printer.SetPrinterIndex(-1);
    queues.defaultPosition = printer.PrinterIndex();
  } catch (const PrinterError&) {
    // No default, or CUPS not answering: whatever was read stands.
  }
  // An empty list alone cannot tell a server without queues from no server, so a connection
  // attempt decides.
  if (queues.names.empty()) queues.reachable = CupsConnection(server).Get() != nullptr;
  return queues;
}

std::optional<int> QueueForNewSettings(const CupsQueues& queues) {
  // A position outside the list, such as -1, counts as no default.
  if (queues.defaultPosition && *queues.defaultPosition >= 0 &&
      *queues.defaultPosition < static_cast<int>(queues.names.size()))
    return queues.defaultPosition;
  if (queues.names.size() == 1) return 0;
  return std::nullopt;
}

std::string NoUsablePrinterLine(const std::string& settingsPath, int index, std::string_view reason,
                                const CupsQueues& queues, const std::string& server) {
  std::string line = "no usable printer: [Printer] Index=" + std::to_string(index) + " in " +
                     settingsPath + " (" + std::string(reason) + "); CUPS at " + server;
  if (!queues.reachable)
    return line + " cannot be reached: start CUPS (or set [Printer] CupsServer), then check "
                  "[Printer] Index";
  if (queues.names.empty())
    return line + " has no queue: add the printer to CUPS, then set [Printer] Index to its number";
  line += " has ";
  line += queues.names.size() == 1 ? "1 queue:" : std::to_string(queues.names.size()) + " queues:";
  // Names A and B with default 1 give " has 2 queues: 0 A, 1 B (default)".
  for (std::size_t i = 0; i < queues.names.size(); ++i) {
    line += (i == 0 ? " " : ", ") + std::to_string(i) + " " + queues.names[i];
    if (queues.defaultPosition && *queues.defaultPosition == static_cast<int>(i))
      line += " (default)";
  }
  return line + "; set [Printer] Index to the number of the label printer's queue";
}

}  // namespace printrelay
