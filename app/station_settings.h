#pragma once
// Every setting of the station, each with its one default, and the one reader of them. The
// README's settings table lists the same rows (a test holds the two together).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace printrelay {

class IniFile;

struct SettingDescription {
  std::string_view section;
  std::string_view key;
  std::string_view defaultValue;  // the value used when the key is absent; empty: none
  std::string_view meaning;
  // A new per-user settings file starts with this key, so the operator finds it to edit.
  bool writtenAtFirstStart = false;
};

// In the order the README's table lists them.
std::span<const SettingDescription> AllSettings();

// The key's value in the file, or its default; throws std::logic_error for a key that is not
// among AllSettings(), so no setting is read that the table does not name.
std::string ReadSetting(const IniFile& ini, std::string_view section, std::string_view key);
// The same for an integer setting: text that is not integer text reads as the default.
std::int32_t ReadIntegerSetting(const IniFile& ini, std::string_view section,
                                std::string_view key);

// What the station takes from the settings file, read once at start. The values that can be
// wrong are kept as written: each start-up step checks its own, in the designed order.
struct StationSettings {
  std::int32_t printerIndex = 1;
  std::string printerName;  // code page 936, as written
  std::string serverPort;   // as written; an integer only when it is one
  std::int32_t maxBufferedMiB = 0;
  std::int32_t maxBatch = 0;  // below 1: the default
  bool logRequests = true;
  bool metricsOpen = false;  // /metrics without the token
  std::string language;     // [Printer] Language
  std::string cupsServer;   // [Printer] CupsServer; empty: the local CUPS
  std::string cupsTimeout;  // [Printer] CupsTimeout, seconds
  std::int32_t maxJobsMiB = 0;  // [Jobs] MaxMiB; below 1: the default
  std::string allowed;      // [Printer] Allowed, as written
  std::string design;           // [Label] Design; empty: the built-in label
};
StationSettings ReadStationSettings(const IniFile& ini);

// The queues a request may name with Printer=: every queue of the CUPS in use, or the ones
// listed. None listed: only the selected queue.
struct AllowedPrinters {
  bool every = false;
  std::vector<std::string> names;  // as listed, blanks around each name gone, empty ones left out
};
// "*" alone means every queue; otherwise a comma-separated list.
AllowedPrinters ParseAllowedPrinters(std::string_view text);

// The settings of one printer, from its [Printer:QUEUE] sections; what a section does not set
// is the [Printer] value.
struct PrinterSection {
  std::string queue;
  std::string language;  // empty: [Printer] Language
  std::string design;    // empty: [Label] Design
  // socket://HOST:PORT: a network label printer the station sends to itself, under the
  // section's name (no CUPS queue); empty: a CUPS queue.
  std::string device;
  std::string deviceLine;  // "FILE line N: [Printer:Q] Device=…", for what start-up refuses
};
// Every printer section of the file (two sections for one queue add up, the later line
// winning). Throws std::runtime_error naming the file and line of a key a printer section
// does not have, of a value that is not one of its values (a Device that is not
// socket://HOST:PORT, a Device of a printer whose Language, its own or [Printer]'s, is Driver),
// and of a section with no queue.
std::vector<PrinterSection> ReadPrinterSections(const IniFile& ini);

}  // namespace printrelay
