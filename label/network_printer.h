#pragma once
// A label printer on the network, spoken to on its raw port: its status asked in its own
// language, a label's bytes sent as they are. One connection at a time, opened for each
// exchange and closed after it, as these printers take them. Any thread, one at a time.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "languages/printer_language.h"
#include "languages/printer_status.h"
#include "label/socket_device.h"

namespace printrelay {

// What() says why ("… did not answer within 15 s", "… refused the connection"). `wrote`:
// some of a label's bytes reached the printer before the exchange failed.
class NetworkPrinterError : public std::runtime_error {
 public:
  NetworkPrinterError(const std::string& what, bool wrote)
      : std::runtime_error(what), wrote_(wrote) {}
  bool Wrote() const { return wrote_; }

 private:
  bool wrote_;
};

class NetworkPrinter {
 public:
  // Every exchange (connect, send, answer) waits at most `timeLimit`; one in progress gives up
  // within about 0.1 s once `abandon` (when given) is set, except a send that has written a
  // byte: it finishes (or runs out of time), so no label is cut off.
  NetworkPrinter(SocketDevice device, PrinterLanguage language, std::chrono::milliseconds timeLimit,
                 const std::atomic<bool>* abandon = nullptr);

  // The printer's status now. Throws NetworkPrinterError when it does not answer in time, or
  // answers what is no status reply of its language.
  PrinterStatus ReadStatus() const;
  // Hands the printer a label's bytes, all of them, on one connection. Throws
  // NetworkPrinterError when they could not all be written.
  void Send(std::string_view bytes) const;

  const SocketDevice& Device() const { return device_; }

 private:
  SocketDevice device_;
  PrinterLanguage language_;
  std::chrono::milliseconds timeLimit_;
  const std::atomic<bool>* abandon_;
};

}  // namespace printrelay
