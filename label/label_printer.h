#pragma once
// A label printer: the queues of one CUPS server, the selected queue, the label page setup and
// one open document at a time. One thread at a time; the setup dialog on the main thread only.
#include <QImage>
#include <QSizeF>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "job/printed_label.h"
#include "label/cups_connection.h"
#include "languages/printer_language.h"

class QPainter;
class QWidget;

namespace printrelay {

// What() carries the operator-facing text ("Printer index out of range", "Printing in
// progress", "Printer selected is not valid", "CUPS at <server> did not answer within <n> s",
// or CUPS's own reason for a refused job). Every exchange with CUPS has the time limit
// of cups_connection.h.
class PrinterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LabelPrinter {
 public:
  // Talks to the CUPS server the environment names until SetCupsServer says otherwise.
  LabelPrinter();
  ~LabelPrinter();
  LabelPrinter(const LabelPrinter&) = delete;
  LabelPrinter& operator=(const LabelPrinter&) = delete;

  // The CUPS server every later exchange of this printer goes to (the list, the dialog, the
  // jobs), with its time limit. Before the list is first read. Throws "Printing in progress".
  void SetCupsServer(CupsEndpoint server);

  // The configured CUPS queues, read once at first use, sorted by name.
  const std::vector<std::string>& Printers();
  // -1 until the first selection, then the selected position in Printers().
  int PrinterIndex();
  // -1 selects CUPS's default queue. Throws "Printer index out of range",
  // "There is no default printer currently selected", "Printing in progress".
  void SetPrinterIndex(int index);
  // Qt's print dialog on the selected queue; true when the operator confirmed: the chosen
  // queue is then selected (appended to Printers() when it was not there) and its copies,
  // duplex, colour and driver options are kept for later jobs. Throws "Printing in progress".
  bool RunSetupDialog(QWidget* parent);
  // Selects the queue by its name, as the setup dialog does: a queue Printers() lacks is added
  // to it. Throws like SetPrinterIndex.
  void SelectQueue(const std::string& name);
  // The job options the setup dialog kept (copies, sides, colour, driver options), as name and
  // value; a printer for the same queue on another thread prints with a copy of them.
  using JobOptionList = std::vector<std::pair<std::string, std::string>>;
  JobOptionList KeptOptions() const;
  // Throws "Printing in progress".
  void SetKeptOptions(JobOptionList options);
  // The label page: 180.0 x 83.0 mm portrait, kept for every later document. Throws like
  // SetPrinterIndex when no queue can be (re)selected.
  void ApplyLabelPageSetup();
  // The label's size: none for the built-in 180 x 83 mm label, else a designed label's own
  // size in mm, drawn whole from the printable area's top-left. Throws "Printing in progress".
  void SetDesignedLabelSize(std::optional<QSizeF> sizeMm);
  // How later documents reach the queue: Driver (the default) sends a PDF page for the queue's
  // driver; TSPL, ZPL and EPL send the page drawn here as one label in that language, a raw
  // job. Throws "Printing in progress".
  void SetLanguage(PrinterLanguage language);
  PrinterLanguage Language() const;

  // Starts one job of one page on the selected queue; the painter draws in printer dots,
  // origin at the printable area's top-left, never scaled. With the label page set up, a
  // driver queue gets the label's own size where it has or takes that size, else the media it
  // is loaded with, the label at its top-left; a label that does not fit that media is refused.
  // Throws PrinterError.
  QPainter& BeginDoc();
  int Dpi() const;  // of the open document, 0 when none is open
  // Sends the page and checks CUPS accepted the job; throws PrinterError with CUPS's reason.
  // The document is closed afterwards whatever happened. Returns the job.
  PrintedLabel EndDoc();
  // Drops an open document (cancels its job) so the next label can start.
  void AbortDoc();
  bool Printing() const;

  // One label, one job: BeginDoc, draw(painter, Dpi()), EndDoc. A failure after the document
  // started drops it, so the next label is not refused with "Printing in progress"; the
  // failure is raised again. Returns the job.
  PrintedLabel PrintPage(const std::function<void(QPainter& painter, int dpi)>& draw);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace printrelay
