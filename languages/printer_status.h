#pragma once
// What a network label printer says of itself on its raw port: the query each language asks it
// with, and its reply read back. Plain bytes; nothing here talks to a printer.
//
// ZPL  "~HS" (host status) is answered at once with three strings, each STX fields ETX CR LF.
//      String 1: communication settings, paper out, pause, label length, formats in the
//      receive buffer, buffer full, diagnostic mode, partial format, unused, corrupt RAM, under
//      temperature, over temperature. String 2: function settings, unused, head up, ribbon
//      out, thermal transfer, print mode, print width mode, label waiting, labels remaining in
//      the batch, format while printing, graphics stored. String 3: password, static RAM.
// TSPL ESC "!?" is answered at once with one status byte, 0 when ready; bit 0 head open, 1
//      paper jam, 2 out of paper, 3 out of ribbon, 4 pause, 5 printing, 6 cover open, 7 any
//      other error.
// EPL  "^ee" CR LF is answered with the two-digit codes of the errors that stand, separated
//      by commas, then CR LF; "00" when there is none. EPL has no "printing" report: a printer
//      that answers "00" after it took a label's bytes has printed it, since an EPL printer
//      reads the commands after a label only once the label is out.
#include <cstddef>
#include <string>
#include <string_view>

#include "languages/printer_language.h"

namespace printrelay {

struct PrinterStatus {
  bool paperOut = false;
  bool headOpen = false;
  bool ribbonOut = false;
  bool paused = false;
  bool paperJam = false;
  bool otherError = false;     // anything else that stops the printer (TSPL bit 7, an EPL code)
  bool printing = false;       // TSPL only: a label is being printed
  int labelsRemaining = -1;    // ZPL only: labels of the current batch still to print; -1 unknown
  int formatsInBuffer = -1;    // ZPL only: label formats received, not yet printed; -1 unknown
  bool partialFormat = false;  // ZPL only: part of a format received, the rest not (yet)
  bool operator==(const PrinterStatus&) const = default;
};

// The bytes that ask a printer of `language` for its state; empty for Driver.
std::string StatusQuery(PrinterLanguage language);

enum class StatusReplyState {
  Complete,    // status holds the reply; length bytes were read
  Incomplete,  // the reply is not all there yet: read more and try again with all of it
  Malformed,   // the bytes are not a reply of this language: the connection cannot be trusted
};

struct PrinterStatusReading {
  StatusReplyState state = StatusReplyState::Incomplete;
  PrinterStatus status;    // when Complete
  std::size_t length = 0;  // when Complete: the reply's bytes at the start of what was given
  std::string error;       // when Malformed: what was wrong, for the log
};

// Reads the reply to StatusQuery(language) at the start of `bytes`; bytes after it are left
// (length says where they start). Driver has no reply: Malformed.
PrinterStatusReading ReadStatusReply(PrinterLanguage language, std::string_view bytes);

// "" when the printer can print; otherwise what stops it, in the words the station reports:
// "paper out", "head open", "ribbon out", "paused", "paper jam", "printer error", joined by
// ", " when several stand.
std::string Trouble(const PrinterStatus& status);

// The printer has put out every label it was given: no trouble, not printing, no label of a
// batch left and no format, whole or partial, waiting in its buffer (what the language does not
// report counts as done; see the EPL note above).
bool LabelsOut(const PrinterStatus& status);

}  // namespace printrelay
