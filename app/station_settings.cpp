/*
 * Keeps one table of settings with their defaults as text, and has every read of a setting go
 * through it. A read first finds its row by section and key, then asks the settings file for the
 * value with that row's default as fallback. ReadStationSettings gathers a fixed set of these
 * values into a struct, mostly without judging them. ReadPrinterSections works on the file's
 * entries directly and is strict: the first entry it cannot accept ends the read with an exception
 * naming the line.
 */
#include "app/station_settings.h"

#include <algorithm>
#include <stdexcept>

#include "app/ini_file.h"
#include "label/cups_connection.h"
#include "languages/printer_language.h"
#include "label/socket_device.h"
#include "service/buffer_budget.h"
#include "service/job_store.h"
#include "service/print_handoff.h"
#include "service/server_port.h"
#include "text/blanks.h"
#include "text/integer_text.h"
#include "text/text_case.h"

namespace printrelay {
namespace {

// Builds the number digit by digit: "256" goes 2, 25, 256. Nothing but digits is expected, so a
// sign or blank would give a wrong number rather than an error; empty text gives 0.
constexpr std::int64_t DigitsValue(std::string_view digits) {
  std::int64_t value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

// Defaults are text here, the way the file holds them; the parts that own a default as a
// number are held to the same value below.
constexpr SettingDescription kSettings[] = {
    {"Printer", "Index", "1",
     "the selected CUPS queue, its position in the sorted list of queues (-1: CUPS's default)",
     true},
    {"Printer", "Name", "GP1324D", "the printer's name shown in the window", true},
    {"Printer", "Language", "Driver",
     "how labels reach the printer: Driver (the queue's CUPS driver), or TSPL, ZPL, EPL sent raw",
     false},
    {"Printer", "CupsServer", "",
     "host or host:port of the CUPS server whose queues are used; empty: the local CUPS", false},
    {"Printer", "CupsTimeout", "15",
     "seconds one exchange with CUPS may wait for its answer (1 to 3600)", false},
    {"Printer", "Allowed", "",
     "CUPS queues (comma-separated, or * for every queue) a request may name with Printer=; "
     "empty: only the selected queue",
     false},
    {"Server", "Port", kDefaultServerPortText, "the HTTP port; a change takes effect at the next start", true},
    {"Server", "MaxBufferedMiB", "256",
     "MiB of request bytes all connections may hold together; a client beyond it is closed",
     true},
    {"Server", "MaxBatch", "1000", "the most labels one /batchprint may ask for", false},
    {"Server", "AllowOrigins", "",
     "origins (comma-separated, or *) whose web pages may read the replies", false},
    {"Server", "AllowFrom", "",
     "IPv4 addresses and CIDR ranges that may connect; empty: every address", false},
    {"Server", "Token", "",
     "a token /print, /batchprint, /preview, /jobs, /lastlabel.png, /testlabel and /metrics "
     "(unless MetricsOpen=1) must carry; "
     "empty: none is needed",
     false},
    {"Server", "HttpsPort", "", "a port for an HTTPS listener beside the plain one; empty: none",
     false},
    {"Server", "CertFile", "",
     "the HTTPS certificate (PEM); empty: the station's own self-signed one", false},
    {"Server", "KeyFile", "", "the HTTPS certificate's private key (PEM), with CertFile", false},
    {"Server", "MetricsOpen", "0", "1: /metrics is served without the token", false},
    {"Label", "Design", "",
     "a gLabels 3 document (beside the settings file unless a path is given) the labels are "
     "drawn from; empty: the built-in label",
     false},
    {"Log", "Requests", "1", "1: a log line per print request on standard error; 0: none", true},
    {"Jobs", "MaxMiB", "64",
     "MiB the job records (printRelay.db) may take up; beyond it the oldest requests go first",
     false},
};
// Matches on the key alone, with exact letter case, and the first row wins, so a key looked up
// here must be unique across sections. An unknown key gives empty text, which DigitsValue turns
// into 0.
constexpr std::string_view DefaultOf(std::string_view key) {
  for (const SettingDescription& setting : kSettings)
    if (setting.key == key) return setting.defaultValue;
  return {};
}
// Changing a default in the table or in its owner's constant alone stops the build here.
static_assert(DigitsValue(DefaultOf("MaxBufferedMiB")) == kDefaultBufferBudgetMiB);
static_assert(DigitsValue(DefaultOf("MaxBatch")) == kDefaultMaxBatch);
static_assert(DigitsValue(DefaultOf("CupsTimeout")) == kDefaultCupsTimeLimit.count());
// The table counts MiB and the job store counts bytes: 64 * 1024 * 1024 = 67108864.
static_assert(DigitsValue(DefaultOf("MaxMiB")) * 1024 * 1024 == JobStore::kDefaultMaxBytes);

// Keys compare as the settings file compares them: letter case aside.
bool SameName(std::string_view a, std::string_view b) { return EqualsIgnoringCase(a, b); }

// The reference points into the static table, so callers may keep it.
const SettingDescription& Described(std::string_view section, std::string_view key) {
  for (const SettingDescription& setting : kSettings) {
    if (SameName(setting.section, section) && SameName(setting.key, key)) return setting;
  }
  throw std::logic_error("[" + std::string(section) + "] " + std::string(key) +
                         " is not a setting of the station");
}

}  // namespace

std::span<const SettingDescription> AllSettings() { return kSettings; }

std::string ReadSetting(const IniFile& ini, std::string_view section, std::string_view key) {
  const SettingDescription& setting = Described(section, key);
  return ini.ReadString(std::string(setting.section), std::string(setting.key),
                        std::string(setting.defaultValue));
}

std::int32_t ReadIntegerSetting(const IniFile& ini, std::string_view section,
                                std::string_view key) {
  const SettingDescription& setting = Described(section, key);
  // A default that is not integer text counts as 0 here.
  const std::int32_t fallback = ParseIntegerText(setting.defaultValue).value_or(0);
  return ini.ReadInteger(std::string(setting.section), std::string(setting.key), fallback);
}

StationSettings ReadStationSettings(const IniFile& ini) {
  StationSettings settings;
  settings.printerIndex = ReadIntegerSetting(ini, "Printer", "Index");
  settings.printerName = ReadSetting(ini, "Printer", "Name");
  settings.serverPort = ReadSetting(ini, "Server", "Port");
  settings.maxBufferedMiB = ReadIntegerSetting(ini, "Server", "MaxBufferedMiB");
  settings.maxBatch = ReadIntegerSetting(ini, "Server", "MaxBatch");
  // The two switches read differently: Requests=2 still logs, while MetricsOpen=2 leaves the token
  // required, because only exactly 1 opens /metrics.
  settings.logRequests = ReadIntegerSetting(ini, "Log", "Requests") != 0;
  settings.metricsOpen = ReadIntegerSetting(ini, "Server", "MetricsOpen") == 1;
  settings.language = ReadSetting(ini, "Printer", "Language");
  settings.cupsServer = ReadSetting(ini, "Printer", "CupsServer");
  settings.cupsTimeout = ReadSetting(ini, "Printer", "CupsTimeout");
  settings.maxJobsMiB = ReadIntegerSetting(ini, "Jobs", "MaxMiB");
  settings.allowed = ReadSetting(ini, "Printer", "Allowed");
  settings.design = ReadSetting(ini, "Label", "Design");
  return settings;
}

AllowedPrinters ParseAllowedPrinters(std::string_view text) {
  AllowedPrinters allowed;
  const std::string_view trimmed = Trim(text, IsBlank);
  // The star counts only when it is the whole text. In "A,*" it becomes an ordinary name in the
  // list, and every stays false.
  if (trimmed == "*") {
    allowed.every = true;
    return allowed;
  }
  std::size_t start = 0;
  // For "A, ,B" start goes 0, 2, 4, 6 and the names are A and B. The min turns a missing last
  // comma into the end of the text, and start then passes the size, which ends the loop. With <=,
  // a trailing comma gives one more, empty piece, which is dropped.
  while (start <= trimmed.size()) {
    const std::size_t comma = std::min(trimmed.find(',', start), trimmed.size());
    const std::string_view name = Trim(trimmed.substr(start, comma - start), IsBlank);
    if (!name.empty()) allowed.names.emplace_back(name);
    start = comma + 1;
  }
  return allowed;
}

std::vector<PrinterSection> ReadPrinterSections(const IniFile& ini) {
  constexpr std::string_view kPrefix = "Printer:";
  std::vector<PrinterSection> sections;
  for (const IniEntry& entry : ini.Entries(kPrefix)) {
    // Built for each entry up front because several refusals below start with it, and a Device
    // entry keeps it for the check after the loop.
    const std::string where = ini.Path() + " line " + std::to_string(entry.line) + ": [" +
                              entry.section + "] " + entry.key + "=" + entry.value;
    // The substr relies on Entries returning only sections at least as long as the prefix; a
    // shorter name would make it throw std::out_of_range.
    const std::string queue(Trim(std::string_view(entry.section).substr(kPrefix.size()), IsBlank));
    if (queue.empty()) throw std::runtime_error(where + ": the section names no printer queue");
    // Queue names compare exactly, unlike the keys below, so [Printer:a] and [Printer:A] are two
    // printers.
    auto section = std::find_if(sections.begin(), sections.end(), [&](const PrinterSection& s) {
      return s.queue == queue;
    });
    // The insert may move the vector's storage, so the iterator it returns is the one to use from
    // here on. Sections stay in the order their queues first appear.
    if (section == sections.end()) section = sections.insert(sections.end(), {queue, {}});
    if (SameName(entry.key, "Design")) {
      section->design = entry.value;
      continue;
    }
    if (SameName(entry.key, "Device")) {
      const auto device = ParseSocketDevice(entry.value);
      if (!device)
        throw std::runtime_error(where + " is not socket://HOST:PORT (a network label printer's "
                                         "raw port)");
      // Stored in the form SocketDeviceText gives the parsed address, not as typed.
      section->device = SocketDeviceText(*device);
      section->deviceLine = where;
      continue;
    }
    if (!SameName(entry.key, "Language"))
      throw std::runtime_error(where + ": a printer section has only Language, Design and Device");
    if (!ParsePrinterLanguage(entry.value))
      throw std::runtime_error(where + " is not TSPL, ZPL, EPL or Driver");
    section->language = entry.value;
  }
  // A section without Language speaks [Printer]'s, and no Language at all is Driver.
  const std::string defaultLanguage = ReadSetting(ini, "Printer", "Language");
  for (const PrinterSection& section : sections) {
    const std::string& language = section.language.empty() ? defaultLanguage : section.language;
    // A [Printer] Language that does not parse is not equal to Driver, so it is not refused at
    // this point.
    if (!section.device.empty() && ParsePrinterLanguage(language) == PrinterLanguage::Driver)
      throw std::runtime_error(section.deviceLine + ": a network label printer is sent ZPL, TSPL "
                                                    "or EPL, not Driver; set its Language");
  }
  return sections;
}

}  // namespace printrelay
