#include "label/label_printer.h"

#include <cups/cups.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QBuffer>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QPrintDialog>
#include <QPrintEngine>
#include <QPrinter>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <utility>

#include "label/cups_connection.h"
#include "label/cups_status.h"
#include "label/label_drawing.h"
#include "label/media_choice.h"
#include "label/mono_image.h"
#include "label/ppd_media.h"
#include "label/raw_label.h"

namespace printrelay {
namespace {

constexpr char kIndexOutOfRange[] = "Printer index out of range";
constexpr char kNoDefaultPrinter[] = "There is no default printer currently selected";
constexpr char kPrintingInProgress[] = "Printing in progress";
constexpr char kPrinterNotValid[] = "Printer selected is not valid";

// A label printer that tells nothing about its resolution is taken for the common 203 dpi.
constexpr int kFallbackDpi = 203;
// cups_size_t lengths are in hundredths of a millimetre.
constexpr double kCupsUnitsPerMm = 100.0;
constexpr double kCupsUnitsPerInch = 2540.0;
// The label routines never name their documents, so the jobs carry no name.
constexpr char kJobTitle[] = "";
// Long enough for a loaded machine; a CUPS that is up answers a connect at once.
constexpr std::chrono::seconds kProbeLimit{3};
// Qt's engine key for the driver (PPD) options chosen under "Properties" in its dialog.
constexpr auto kCupsOptionsKey = QPrintEngine::PrintEnginePropertyKey(0xfe00);

struct DestDeleter {
  void operator()(cups_dest_t* dest) const { cupsFreeDests(1, dest); }
};
using DestPtr = std::unique_ptr<cups_dest_t, DestDeleter>;

struct DestInfoDeleter {
  void operator()(cups_dinfo_t* info) const { cupsFreeDestInfo(info); }
};
using DestInfoPtr = std::unique_ptr<cups_dinfo_t, DestInfoDeleter>;

// CUPS's words for its last failure; never empty.
std::string CupsReason() {
  const char* text = cupsLastErrorString();
  if (text != nullptr && *text != '\0') return text;
  return ippErrorString(cupsLastError());
}

std::string UnreachableText(const CupsEndpoint& server) {
  return "CUPS is not reachable at " + CupsServerText(server);
}

// When the CUPS server itself cannot be reached, libcups's own words for a failed request
// are misleading ("not found", "Invalid argument"): say so instead. Empty when it answers.
std::string UnreachableCups(const CupsEndpoint& server) {
  return CupsConnection(server, kProbeLimit).Get() != nullptr ? std::string()
                                                              : UnreachableText(server);
}

// The reason for a failed CUPS request on the connection, as the operator should read it.
std::string FailureReason(const CupsEndpoint& server, const CupsConnection& cups) {
  if (cups.TimedOut()) return cups.TimeoutReason();
  const std::string reason = CupsReason();
  const std::string unreachable = UnreachableCups(server);
  return unreachable.empty() ? reason : unreachable;
}

// A connection to CUPS for a few exchanges; throws PrinterError when there is none.
std::unique_ptr<CupsConnection> ConnectToCups(const CupsEndpoint& server) {
  // Requests still queued when the process is ending fail at once, so the main thread gets to
  // the shutdown instead of spending a wait step on each of them.
  if (CupsExchangesAbandoned()) throw PrinterError("The service is shutting down");
  auto cups = std::make_unique<CupsConnection>(server);
  if (cups->Get() == nullptr) throw PrinterError(UnreachableText(server));
  return cups;
}

// The queue as libcups's destination calls need it: its name and its address on the server.
// Built here rather than asked for: libcups's own lookup falls back to requests on a connection
// of its own, which no time limit covers.
DestPtr QueueDest(const CupsEndpoint& server, const std::string& name) {
  const std::string uri = CupsQueueUri(server, name);
  cups_dest_t* dests = nullptr;
  const int count = cupsAddDest(name.c_str(), nullptr, 0, &dests);
  if (count != 1) {
    cupsFreeDests(count, dests);
    return nullptr;
  }
  dests->num_options =
      cupsAddOption("printer-uri-supported", uri.c_str(), dests->num_options, &dests->options);
  return DestPtr(dests);
}

bool IppSucceeded(ipp_status_t status) { return status <= IPP_STATUS_OK_EVENTS_COMPLETE; }

// Millimetres for a message: at most one decimal.
std::string MmText(int cupsUnits) {
  const long tenths = std::lround(cupsUnits / 10.0);
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text;
}

// Job options as key/value texts; later values for the same key win.
class JobOptions {
 public:
  void Set(const std::string& name, const std::string& value) {
    count_ = cupsAddOption(name.c_str(), value.c_str(), count_, &options_);
  }
  int count() const { return count_; }
  cups_option_t* data() const { return options_; }
  JobOptions() = default;
  JobOptions(const JobOptions&) = delete;
  JobOptions& operator=(const JobOptions&) = delete;
  ~JobOptions() { cupsFreeOptions(count_, options_); }

 private:
  int count_ = 0;
  cups_option_t* options_ = nullptr;
};

// Options of the dialog that the page setup decides itself, and so are not kept.
bool IsPageOption(const QString& name) {
  static const QStringList kPageOptions = {
      "PageSize",  "PageRegion", "media", "media-col", "orientation-requested",
      "landscape", "fit-to-page"};
  return kPageOptions.contains(name, Qt::CaseInsensitive);
}

// The dialog's duplex modes as CUPS's "sides" values. DuplexAuto has none: the queue decides.
constexpr std::pair<QPrinter::DuplexMode, const char*> kSides[] = {
    {QPrinter::DuplexNone, "one-sided"},
    {QPrinter::DuplexLongSide, "two-sided-long-edge"},
    {QPrinter::DuplexShortSide, "two-sided-short-edge"},
};

// The queue's own resolution: CUPS's printer-resolution-default (IPP Everywhere and PPD
// queues alike), else the fallback. Qt is not asked: CUPS already answers for PPD queues, Qt
// finds nothing for raw ones, and asking would cost CUPS requests on every label.
int QueueDpi(http_t* http, cups_dest_t* dest, cups_dinfo_t* info) {
  if (ipp_attribute_t* attr = cupsFindDestDefault(http, dest, info, "printer-resolution");
      attr != nullptr && ippGetValueTag(attr) == IPP_TAG_RESOLUTION) {
    int yres = 0;
    ipp_res_t units = IPP_RES_PER_INCH;
    ippGetResolution(attr, 0, &yres, &units);
    if (units == IPP_RES_PER_CM) yres = static_cast<int>(std::lround(yres * 2.54));
    if (yres > 0) return yres;
  }
  return kFallbackDpi;
}

MediaSize FromCups(const cups_size_t& size) {
  return {size.media, size.width, size.length, size.left, size.top, size.right, size.bottom};
}

// The smallest value of an integer attribute the queue supports, 0 when it names none.
int LeastSupported(http_t* http, cups_dest_t* dest, cups_dinfo_t* info, const char* option) {
  ipp_attribute_t* attr = cupsFindDestSupported(http, dest, info, option);
  if (attr == nullptr || ippGetValueTag(attr) != IPP_TAG_INTEGER) return 0;
  int least = ippGetInteger(attr, 0);
  for (int i = 1; i < ippGetCount(attr); ++i) least = std::min(least, ippGetInteger(attr, i));
  return std::max(least, 0);
}

// The queue's custom size limits from its "custom_min_..." and "custom_max_..." media.
std::optional<CustomSizes> QueueCustomSizes(http_t* http, cups_dest_t* dest, cups_dinfo_t* info) {
  ipp_attribute_t* media = cupsFindDestSupported(http, dest, info, "media");
  // pwgMediaForPWG answers a custom name in one buffer of its own: each size is copied at once.
  std::optional<pwg_media_t> least, most;
  for (int i = 0; media != nullptr && i < ippGetCount(media); ++i) {
    const char* name = ippGetString(media, i, nullptr);
    pwg_media_t* size = name != nullptr ? pwgMediaForPWG(name) : nullptr;
    if (size == nullptr) continue;
    if (std::strncmp(name, "custom_min_", 11) == 0) least = *size;
    if (std::strncmp(name, "custom_max_", 11) == 0) most = *size;
  }
  if (!least || !most) return std::nullopt;
  return CustomSizes{least->width,
                     least->length,
                     most->width,
                     most->length,
                     LeastSupported(http, dest, info, "media-left-margin"),
                     LeastSupported(http, dest, info, "media-top-margin"),
                     LeastSupported(http, dest, info, "media-right-margin"),
                     LeastSupported(http, dest, info, "media-bottom-margin")};
}

// The widest and the longest media the queue takes: its custom maximum where it takes custom
// sizes (CUPS's 4-inch label PPDs list A4 as well), else the largest of its list.
std::pair<int, int> QueueLargestMedia(http_t* http, cups_dest_t* dest, cups_dinfo_t* info,
                                      const std::optional<CustomSizes>& custom) {
  if (custom) return {custom->maxWidth, custom->maxLength};
  ipp_attribute_t* media = cupsFindDestSupported(http, dest, info, "media");
  int width = 0, length = 0;
  for (int i = 0; media != nullptr && i < ippGetCount(media); ++i) {
    const char* name = ippGetString(media, i, nullptr);
    if (name == nullptr || std::strncmp(name, "custom_min_", 11) == 0) continue;
    if (pwg_media_t* size = pwgMediaForPWG(name)) {
      width = std::max(width, size->width);
      length = std::max(length, size->length);
    }
  }
  return {width, length};
}

// The queue's PPD as CUPS serves it; empty for a queue without one (a raw queue).
// A queue's PPD as last fetched. A driver queue loaded with a custom size needs its PPD for
// every label, and a label driver's PPD is some 280 KB: the copy is kept while CUPS answers
// that the file has not changed since.
struct KeptPpd {
  std::string queue;
  time_t modified = 0;  // the copy's Last-Modified; 0: no copy to ask about
  std::string text;
};

std::string QueuePpd(CupsConnection& cups, const std::string& queue, KeptPpd& kept) {
  std::string resource = "/printers/";
  for (const unsigned char c : queue) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.') {
      resource += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      resource += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  resource += ".ppd";
  const int fd = memfd_create("printrelay-ppd", MFD_CLOEXEC);
  if (fd < 0) return {};
  http_t* const http = cups.Get();
  const bool asking = kept.queue == queue && kept.modified != 0;
  // cupsGetFd sends the If-Modified-Since field it finds set.
  httpSetField(http, HTTP_FIELD_IF_MODIFIED_SINCE, asking ? httpGetDateString(kept.modified) : "");
  std::string text;
  cups.Arm();
  const http_status_t status = cupsGetFd(http, resource.c_str(), fd);
  if (status == HTTP_STATUS_NOT_MODIFIED && asking) {
    close(fd);
    return kept.text;
  }
  if (status == HTTP_STATUS_OK && lseek(fd, 0, SEEK_SET) == 0) {
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  // CUPS compares whole seconds: a file changed in the second the copy was made could change
  // again unseen, so such a copy is not asked about. The server's own clock decides.
  const time_t modified = httpGetDateTime(httpGetField(http, HTTP_FIELD_LAST_MODIFIED));
  const time_t served = httpGetDateTime(httpGetField(http, HTTP_FIELD_DATE));
  const bool keep = status == HTTP_STATUS_OK && modified > 0 && served > modified;
  kept = {queue, keep ? modified : 0, keep ? text : std::string()};
  return text;
}

// A queue that takes one size only, and no custom sizes, is loaded with that size (a driverless
// printer whose CUPS queue names no default: CUPS passes on neither its default nor what is
// ready in it).
std::optional<MediaSize> OnlySize(http_t* http, cups_dest_t* dest, cups_dinfo_t* info) {
  ipp_attribute_t* media = cupsFindDestSupported(http, dest, info, "media");
  const char* only = nullptr;
  std::optional<pwg_media_t> onlySize;  // a copy: pwgMediaForPWG reuses its buffer
  for (int i = 0; media != nullptr && i < ippGetCount(media); ++i) {
    const char* name = ippGetString(media, i, nullptr);
    if (name == nullptr) continue;
    if (std::strncmp(name, "custom_m", 8) == 0) return std::nullopt;  // custom_min_, custom_max_
    pwg_media_t* size = pwgMediaForPWG(name);
    if (size == nullptr) continue;
    if (onlySize && (std::abs(onlySize->width - size->width) > kSameSizeTolerance ||
                     std::abs(onlySize->length - size->length) > kSameSizeTolerance))
      return std::nullopt;
    if (!onlySize) {
      only = name;
      onlySize = *size;
    }
  }
  cups_size_t size{};
  if (only == nullptr ||
      !cupsGetDestMediaByName(http, dest, info, only, CUPS_MEDIA_FLAGS_DEFAULT, &size))
    return std::nullopt;
  return FromCups(size);
}

// The media the queue is loaded with, in each form a queue states it: its default media (IPP
// media-col-default, a named media-default), else its PPD's default page size (a custom
// "Custom.WxH" has no media name), else the one size it takes.
std::optional<MediaSize> QueueLoadedMedia(CupsConnection& cups, const std::string& queue,
                                          cups_dest_t* dest, cups_dinfo_t* info, KeptPpd& ppd) {
  http_t* const http = cups.Get();
  std::optional<MediaSize> loaded;
  if (ipp_attribute_t* col = cupsFindDestDefault(http, dest, info, "media-col");
      col != nullptr && ippGetValueTag(col) == IPP_TAG_BEGIN_COLLECTION) {
    ipp_t* media = ippGetCollection(col, 0);
    ipp_attribute_t* size = ippFindAttribute(media, "media-size", IPP_TAG_BEGIN_COLLECTION);
    auto integer = [](ipp_t* in, const char* name) {
      ipp_attribute_t* attr = ippFindAttribute(in, name, IPP_TAG_INTEGER);
      return attr != nullptr ? ippGetInteger(attr, 0) : 0;
    };
    if (size != nullptr) {
      ipp_t* dimensions = ippGetCollection(size, 0);
      loaded = MediaSize{"",
                         integer(dimensions, "x-dimension"),
                         integer(dimensions, "y-dimension"),
                         integer(media, "media-left-margin"),
                         integer(media, "media-top-margin"),
                         integer(media, "media-right-margin"),
                         integer(media, "media-bottom-margin")};
    }
  }
  ipp_attribute_t* name = cupsFindDestDefault(http, dest, info, "media");
  const char* keyword = name != nullptr ? ippGetString(name, 0, nullptr) : nullptr;
  cups_size_t named{};
  if (keyword != nullptr && std::strcmp(keyword, "unknown") != 0 &&
      cupsGetDestMediaByName(http, dest, info, keyword, CUPS_MEDIA_FLAGS_DEFAULT, &named)) {
    // The name is sent with the job only when CUPS's size for it is the loaded size.
    if (!loaded) return FromCups(named);
    if (std::abs(named.width - loaded->width) <= kSameSizeTolerance &&
        std::abs(named.length - loaded->length) <= kSameSizeTolerance)
      loaded->name = keyword;
  }
  if (loaded && loaded->width > 0 && loaded->length > 0) return loaded;
  if (auto fromPpd = PpdLoadedMedia(QueuePpd(cups, queue, ppd))) return fromPpd;
  return OnlySize(http, dest, info);
}

// What the queue offers for the label page; the media it is loaded with is asked for apart,
// only where the label's own size is not to be had (reading it may mean fetching the PPD).
MediaOffer AskQueueForLabel(http_t* http, cups_dest_t* dest, cups_dinfo_t* info, bool labelPage,
                            QSizeF labelMm) {
  MediaOffer offer;
  if (labelPage) {
    cups_size_t size{};
    if (cupsGetDestMediaBySize(
            http, dest, info, static_cast<int>(labelMm.width() * kCupsUnitsPerMm),
            static_cast<int>(labelMm.height() * kCupsUnitsPerMm), CUPS_MEDIA_FLAGS_DEFAULT, &size))
      offer.forLabel = FromCups(size);
    offer.custom = QueueCustomSizes(http, dest, info);
    std::tie(offer.maxWidth, offer.maxLength) = QueueLargestMedia(http, dest, info, offer.custom);
  }
  return offer;
}

// The size CUPS made the job for, from the job's media-col or media; nothing when it says none.
std::optional<std::pair<int, int>> JobMediaSize(CupsConnection& cups, const std::string& queue,
                                                int jobId) {
  static const char* const kWanted[] = {"media", "media-col"};
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               CupsQueueUri(cups.Endpoint(), queue).c_str());
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr,
                kWanted);
  cups.Arm();
  ipp_t* response = cupsDoRequest(cups.Get(), request, "/");
  std::optional<std::pair<int, int>> size;
  if (ipp_attribute_t* col = ippFindAttribute(response, "media-col", IPP_TAG_BEGIN_COLLECTION)) {
    ipp_attribute_t* media =
        ippFindAttribute(ippGetCollection(col, 0), "media-size", IPP_TAG_BEGIN_COLLECTION);
    ipp_t* dimensions = media != nullptr ? ippGetCollection(media, 0) : nullptr;
    ipp_attribute_t* x = ippFindAttribute(dimensions, "x-dimension", IPP_TAG_INTEGER);
    ipp_attribute_t* y = ippFindAttribute(dimensions, "y-dimension", IPP_TAG_INTEGER);
    if (x != nullptr && y != nullptr) size.emplace(ippGetInteger(x, 0), ippGetInteger(y, 0));
  }
  if (ipp_attribute_t* keyword = ippFindAttribute(response, "media", IPP_TAG_ZERO);
      !size && keyword != nullptr) {
    const char* name = ippGetString(keyword, 0, nullptr);
    pwg_media_t* media = name != nullptr ? pwgMediaForPWG(name) : nullptr;
    if (media == nullptr && name != nullptr) media = pwgMediaForPPD(name);
    if (media != nullptr) size.emplace(media->width, media->length);
  }
  ippDelete(response);
  return size;
}

int DotsToCupsUnits(int dots, int dpi) {
  return static_cast<int>(std::ceil(dots * kCupsUnitsPerInch / dpi));
}

}  // namespace

struct LabelPrinter::Impl {
  CupsEndpoint server;

  // The printer list and the selection.
  bool listRead = false;
  std::vector<std::string> printers;
  int index = -1;
  bool firstSelectionDone = false;
  int defaultIndex = -1;  // the system default found by the first selection; -1: none known

  // The settings record: what the dialog chose and whether the label page is set.
  bool labelPage = false;
  std::optional<QSizeF> designedMm;  // a designed label's size; none: the built-in label
  std::vector<std::pair<std::string, std::string>> keptOptions;
  PrinterLanguage language = PrinterLanguage::Driver;

  // The open document and its connection to CUPS.
  std::unique_ptr<CupsConnection> cups;
  DestPtr dest;
  DestInfoPtr info;
  int jobId = 0;
  int dpi = 0;
  // Jobs made on a connection that CUPS stopped answering: cancelled at the next document, so
  // a scheduler that wakes up never prints what was reported as failed.
  std::vector<std::pair<std::string, int>> orphanJobs;
  QBuffer pdf;
  std::unique_ptr<QPdfWriter> writer;
  QImage page;  // the label drawn for a printer language
  std::unique_ptr<QPainter> painter;
  KeptPpd ppd;  // of the last queue whose loaded media came from its PPD

  bool Open() const { return painter != nullptr; }

  // Qt's dialog asks CUPS on a connection of its own, without a time limit: it opens only
  // on a CUPS that answers now.
  void RequireAnsweringCups() const {
    const auto cups = ConnectToCups(server);
    ippDelete(cupsDoRequest(cups->Get(), ippNewRequest(IPP_OP_CUPS_GET_DEFAULT), "/"));
    if (cups->TimedOut()) throw PrinterError(cups->TimeoutReason());
  }

  void RequireClosed() const {
    if (Open()) throw PrinterError(kPrintingInProgress);
  }

  void ReadList() {
    if (listRead) return;
    // A CUPS that cannot be reached lists no queue (the selection then fails with "Printer
    // index out of range"); one that does not answer fails, and the list is asked for again
    // next time.
    const auto cups = std::make_unique<CupsConnection>(server);
    if (cups->Get() == nullptr) {
      listRead = true;
      return;
    }
    cups_dest_t* dests = nullptr;
    const int count = cupsGetDests2(cups->Get(), &dests);
    if (cups->TimedOut()) {
      cupsFreeDests(count, dests);
      throw PrinterError(cups->TimeoutReason());
    }
    listRead = true;
    for (int i = 0; i < count; ++i) {
      const cups_dest_t& d = dests[i];
      // Only queues configured on the server: lpoptions instances and the temporary queues
      // CUPS makes for discovered printers would shift the positions from run to run.
      if (d.instance != nullptr) continue;
      const char* temporary = cupsGetOption("printer-is-temporary", d.num_options, d.options);
      if (temporary != nullptr && std::string(temporary) == "true") continue;
      if (cupsGetOption("printer-uri-supported", d.num_options, d.options) == nullptr) continue;
      printers.emplace_back(d.name);
    }
    cupsFreeDests(count, dests);
    std::sort(printers.begin(), printers.end());
    printers.erase(std::unique(printers.begin(), printers.end()), printers.end());
  }

  int Position(const std::string& name) {
    auto it = std::find(printers.begin(), printers.end(), name);
    return it == printers.end() ? -1 : static_cast<int>(it - printers.begin());
  }

  void Select(int wanted) {
    RequireClosed();
    ReadList();
    if (wanted < -1 || wanted >= static_cast<int>(printers.size()))
      throw PrinterError(kIndexOutOfRange);
    if (!firstSelectionDone) {
      const auto cups = ConnectToCups(server);
      const char* fallback = cupsGetDefault2(cups->Get());
      if (cups->TimedOut()) throw PrinterError(cups->TimeoutReason());
      const int position = fallback ? Position(fallback) : -1;
      if (position < 0) {
        // A CUPS that cannot be reached has no default either; say which one it is.
        const std::string unreachable = fallback ? std::string() : UnreachableCups(server);
        throw PrinterError(unreachable.empty() ? kNoDefaultPrinter : unreachable);
      }
      defaultIndex = position;
      firstSelectionDone = true;
    }
    if (wanted == -1) {
      if (defaultIndex < 0) throw PrinterError(kNoDefaultPrinter);
      wanted = defaultIndex;
    }
    if (wanted != index) RequireTakesLanguage(printers[wanted], language);
    index = wanted;
  }

  // A printer language goes to a raw queue only: through a driver nothing comes out, while
  // CUPS reports the job done. A CUPS that cannot be asked now is no refusal: the label's own
  // exchanges say what is wrong with it.
  void RequireTakesLanguage(const std::string& queue, PrinterLanguage wanted) const {
    if (wanted == PrinterLanguage::Driver) return;
    const CupsQueueDriver driver = ReadCupsQueueDriver(server, queue);
    const std::string refusal =
        RawQueueRefusal(wanted, queue, driver.makeAndModel, driver.deviceUri);
    if (!refusal.empty()) throw PrinterError(refusal);
  }

  // Closes the document's painter and CUPS job without sending anything.
  void Drop() {
    if (painter) {
      painter->end();
      painter.reset();
    }
    writer.reset();
    pdf.close();
    pdf.setData(QByteArray());
    page = QImage();
    if (jobId > 0 && dest) {
      if (cups && !cups->TimedOut()) {
        cups->Arm();
        cupsCancelDestJob(cups->Get(), dest.get(), jobId);
      }
      if (!cups || cups->TimedOut()) orphanJobs.emplace_back(dest->name, jobId);
    }
    jobId = 0;
    info.reset();
    dest.reset();
    cups.reset();
    dpi = 0;
  }

  // Best effort: a CUPS that still does not answer keeps them for the next document.
  void CancelOrphanJobs() {
    std::vector<std::pair<std::string, int>> left;
    for (const auto& [queue, id] : orphanJobs) {
      if (cups->TimedOut()) {
        left.emplace_back(queue, id);
        continue;
      }
      cups->Arm();
      cupsCancelJob2(cups->Get(), queue.c_str(), id, 0);
    }
    orphanJobs = std::move(left);
  }

  // The reason after a failed call on the document's connection.
  std::string Reason() const { return FailureReason(server, *cups); }

  [[noreturn]] void Fail(const std::string& reason) {
    Drop();
    throw PrinterError(reason);
  }

  void CreateJob(const JobOptions& options) {
    cups->Arm();
    const ipp_status_t status = cupsCreateDestJob(cups->Get(), dest.get(), info.get(), &jobId,
                                                  kJobTitle, options.count(), options.data());
    if (cups->TimedOut()) {
      // CUPS may have made the job before it stopped answering: Drop keeps it for cancelling.
      Fail(cups->TimeoutReason());
    }
    if (!IppSucceeded(status) || jobId <= 0) {
      jobId = 0;
      Fail(Reason());
    }
  }
};

LabelPrinter::LabelPrinter() : impl_(std::make_unique<Impl>()) {}

LabelPrinter::~LabelPrinter() {
  if (impl_->Open()) impl_->Drop();
}

const std::vector<std::string>& LabelPrinter::Printers() {
  impl_->ReadList();
  return impl_->printers;
}

int LabelPrinter::PrinterIndex() { return impl_->index; }

void LabelPrinter::SetPrinterIndex(int index) { impl_->Select(index); }

bool LabelPrinter::RunSetupDialog(QWidget* parent) {
  Impl& d = *impl_;
  d.RequireClosed();
  d.ReadList();
  d.RequireAnsweringCups();
  // Qt's printer and dialog list and read the queues through libcups's defaults of this thread.
  const CupsServerOfThisThread dialogServer(d.server);
  QPrinter printer(QPrinter::HighResolution);
  if (d.index >= 0) printer.setPrinterName(QString::fromStdString(d.printers[d.index]));
  // The dialog starts from the choices confirmed last time, so confirming it unchanged
  // keeps them.
  QStringList driverOptions;
  for (const auto& [key, value] : d.keptOptions) {
    if (key == "copies") {
      printer.setCopyCount(std::max(1, std::atoi(value.c_str())));
    } else if (key == "sides") {
      const std::string& wanted = value;  // clang before 16 cannot capture a structured binding
      const auto* side = std::find_if(std::begin(kSides), std::end(kSides),
                                      [&](const auto& entry) { return wanted == entry.second; });
      printer.setDuplex(side != std::end(kSides) ? side->first : QPrinter::DuplexNone);
    } else if (key == "print-color-mode") {
      printer.setColorMode(value == "color" ? QPrinter::Color : QPrinter::GrayScale);
    } else {
      driverOptions << QString::fromStdString(key) << QString::fromStdString(value);
    }
  }
  if (!driverOptions.isEmpty()) printer.printEngine()->setProperty(kCupsOptionsKey, driverOptions);
  QPrintDialog dialog(&printer, parent);
  if (dialog.exec() != QDialog::Accepted) return false;
  // A label may have started while the dialog was open.
  d.RequireClosed();

  const std::string name = printer.printerName().toStdString();
  if (name.empty()) return false;  // Qt's "print to file": not a queue
  SelectQueue(name);

  d.keptOptions.clear();
  d.keptOptions.emplace_back("copies", std::to_string(std::max(1, printer.copyCount())));
  for (const auto& [mode, sides] : kSides) {
    if (printer.duplex() == mode) d.keptOptions.emplace_back("sides", sides);
  }
  d.keptOptions.emplace_back("print-color-mode",
                             printer.colorMode() == QPrinter::Color ? "color" : "monochrome");
  driverOptions = printer.printEngine()->property(kCupsOptionsKey).toStringList();
  for (qsizetype i = 0; i + 1 < driverOptions.size(); i += 2) {
    if (IsPageOption(driverOptions[i])) continue;
    d.keptOptions.emplace_back(driverOptions[i].toStdString(), driverOptions[i + 1].toStdString());
  }
  return true;
}

void LabelPrinter::SelectQueue(const std::string& name) {
  Impl& d = *impl_;
  d.RequireClosed();
  d.ReadList();
  d.RequireTakesLanguage(name, d.language);
  int position = d.Position(name);
  if (position < 0) {
    d.printers.push_back(name);
    position = static_cast<int>(d.printers.size()) - 1;
  }
  d.index = position;
  // A queue chosen by the operator or named by a request prints without a system default.
  d.firstSelectionDone = true;
}

LabelPrinter::JobOptionList LabelPrinter::KeptOptions() const { return impl_->keptOptions; }

void LabelPrinter::SetKeptOptions(JobOptionList options) {
  impl_->RequireClosed();
  impl_->keptOptions = std::move(options);
}

void LabelPrinter::ApplyLabelPageSetup() {
  Impl& d = *impl_;
  d.RequireClosed();
  if (d.index < 0) d.Select(-1);
  d.labelPage = true;
}

void LabelPrinter::SetDesignedLabelSize(std::optional<QSizeF> sizeMm) {
  Impl& d = *impl_;
  d.RequireClosed();
  d.designedMm = sizeMm;
}

void LabelPrinter::SetCupsServer(CupsEndpoint server) {
  Impl& d = *impl_;
  d.RequireClosed();
  d.server = std::move(server);
  d.ppd = {};
}

void LabelPrinter::SetLanguage(PrinterLanguage language) {
  impl_->RequireClosed();
  impl_->language = language;
}

PrinterLanguage LabelPrinter::Language() const { return impl_->language; }

QPainter& LabelPrinter::BeginDoc() {
  Impl& d = *impl_;
  d.RequireClosed();
  if (d.index < 0) d.Select(-1);
  const std::string& name = d.printers[d.index];

  // Every exchange of the document goes over this one connection, each with its time limit.
  try {
    d.cups = ConnectToCups(d.server);
  } catch (const PrinterError& error) {
    d.Fail(error.what());
  }
  d.CancelOrphanJobs();
  d.dest = QueueDest(d.server, name);
  if (!d.dest) d.Fail(kPrinterNotValid);
  d.cups->Arm();
  {
    // libcups takes a connection to a server other than this thread's default for one to
    // the printer itself, and then looks for a device address the queue does not have.
    const CupsServerOfThisThread sameServer(d.server);
    d.info.reset(cupsCopyDestInfo(d.cups->Get(), d.dest.get()));
  }
  if (!d.info) {
    // A queue CUPS does not know: the selection is stale, not CUPS broken.
    const bool unknown = !d.cups->TimedOut() && cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND;
    d.Fail(unknown ? kPrinterNotValid : d.Reason());
  }
  http_t* const http = d.cups->Get();

  d.dpi = QueueDpi(http, d.dest.get(), d.info.get());
  JobOptions options;
  for (const auto& [key, value] : d.keptOptions) options.Set(key, value);

  // A designed label is drawn whole at its own size; the built-in one reaches to its frame.
  const QSizeF labelMm = d.designedMm.value_or(QSizeF(kLabelWidthMm, kLabelHeightMm));
  const QSize labelDots(
      static_cast<int>(labelMm.width() * kCupsUnitsPerMm * d.dpi / kCupsUnitsPerInch + 0.5),
      static_cast<int>(labelMm.height() * kCupsUnitsPerMm * d.dpi / kCupsUnitsPerInch + 0.5));
  if (d.language != PrinterLanguage::Driver) {
    // The printer is sent the label itself: its page is the label, drawn here.
    d.CreateJob(options);
    d.page = RawLabelPage(d.dpi, d.designedMm);
    d.painter = std::make_unique<QPainter>();
    if (!d.painter->begin(&d.page)) d.Fail(kPrinterNotValid);
    return *d.painter;
  }

  // The page is the media the job asks for; the drawing starts at its printable area's
  // top-left, dot for dot.
  const QSize drawn = d.designedMm ? labelDots : LabelDrawingExtent();
  MediaOffer offer = AskQueueForLabel(http, d.dest.get(), d.info.get(), d.labelPage, labelMm);
  const auto choose = [&] {
    return ChooseMedia(static_cast<int>(labelMm.width() * kCupsUnitsPerMm),
                       static_cast<int>(labelMm.height() * kCupsUnitsPerMm),
                       DotsToCupsUnits(drawn.width(), d.dpi),
                       DotsToCupsUnits(drawn.height(), d.dpi), offer);
  };
  MediaChoice choice = choose();
  if (choice.source != MediaSource::Listed && choice.source != MediaSource::Custom) {
    offer.loaded = QueueLoadedMedia(*d.cups, name, d.dest.get(), d.info.get(), d.ppd);
    choice = choose();
  }
  if (d.cups->TimedOut()) d.Fail(d.cups->TimeoutReason());
  const MediaSize& media = choice.media;
  // A designed label's page is its size rounded to whole dots, up to half a dot more (180 mm is
  // 1439 dots, 180.1 mm): media of exactly the label's size holds it.
  if (choice.source == MediaSource::TooSmall && d.designedMm &&
      media.width - media.left - media.right >= std::lround(labelMm.width() * kCupsUnitsPerMm) &&
      media.length - media.top - media.bottom >= std::lround(labelMm.height() * kCupsUnitsPerMm))
    choice.source = MediaSource::Loaded;
  if (choice.source == MediaSource::TooSmall) {
    d.Fail("The label does not fit the printer's media: it needs " +
           MmText(DotsToCupsUnits(drawn.width(), d.dpi)) + " x " +
           MmText(DotsToCupsUnits(drawn.height(), d.dpi)) + " mm, the media is " +
           MmText(media.width) + " x " + MmText(media.length) + " mm");
  }
  if (choice.source == MediaSource::LoadedUnknown) {
    const std::string largest =
        offer.maxWidth > 0 && offer.maxLength > 0
            ? MmText(offer.maxWidth) + " x " + MmText(offer.maxLength) + " mm"
        : offer.maxWidth > 0 ? MmText(offer.maxWidth) + " mm wide"
                             : MmText(offer.maxLength) + " mm long";
    d.Fail("Printer " + name + " does not say which labels it is loaded with, and the " +
           MmText(media.width) + " x " + MmText(media.length) +
           " mm label is larger than the largest media it takes (" + largest +
           "): set the size of its labels with lpadmin -p " + name +
           " -o PageSize=Custom.WIDTHxLENGTH (in points, e.g. Custom.288x234 for 4 x 3.25 in) "
           "or one of its own sizes (lpoptions -p " +
           name + " -l)");
  }
  // A size the queue does not name goes out as a custom size, so that the job always says
  // which media its page is.
  std::string mediaName = media.name;
  if (mediaName.empty() && choice.source != MediaSource::Unknown) {
    char custom[IPP_MAX_NAME];
    if (pwgFormatSizeName(custom, sizeof custom, "custom", nullptr, media.width, media.length,
                          nullptr))
      mediaName = custom;
  }
  if (!mediaName.empty()) options.Set("media", mediaName);
  // The driver may neither shrink nor centre the page: it is the media already.
  options.Set("print-scaling", "none");
  d.CreateJob(options);
  if (!mediaName.empty()) {
    // A job CUPS made for other media than asked would print the label centred or cut.
    const auto made = JobMediaSize(*d.cups, name, d.jobId);
    if (d.cups->TimedOut()) d.Fail(d.cups->TimeoutReason());
    if (made && (std::abs(made->first - media.width) > kSameSizeTolerance ||
                 std::abs(made->second - media.length) > kSameSizeTolerance)) {
      d.Fail("CUPS made the label's job on " + name + " for " + MmText(made->first) + " x " +
             MmText(made->second) + " mm media instead of the " + MmText(media.width) + " x " +
             MmText(media.length) + " mm asked for; the job was cancelled");
    }
  }

  // The page is rendered here and handed to CUPS as one PDF, so CUPS's answer to the
  // submission is ours to check (Qt's own CUPS printing drops it).
  const QSizeF pageMm(media.width / kCupsUnitsPerMm, media.length / kCupsUnitsPerMm);
  const QMarginsF marginsMm(media.left / kCupsUnitsPerMm, media.top / kCupsUnitsPerMm,
                            media.right / kCupsUnitsPerMm, media.bottom / kCupsUnitsPerMm);
  d.pdf.open(QIODevice::WriteOnly);
  d.writer = std::make_unique<QPdfWriter>(&d.pdf);
  d.writer->setResolution(d.dpi);
  d.writer->setCreator(QStringLiteral("printRelay"));
  d.writer->setPageLayout(
      QPageLayout(QPageSize(pageMm, QPageSize::Millimeter, QString(), QPageSize::ExactMatch),
                  QPageLayout::Portrait, marginsMm, QPageLayout::Millimeter));
  d.painter = std::make_unique<QPainter>();
  if (!d.painter->begin(d.writer.get())) d.Fail(kPrinterNotValid);
  return *d.painter;
}

int LabelPrinter::Dpi() const { return impl_->Open() ? impl_->dpi : 0; }

PrintedLabel LabelPrinter::EndDoc() {
  Impl& d = *impl_;
  if (!d.Open()) return {};
  if (!d.painter->end()) d.Fail("The label page could not be rendered");
  d.painter.reset();
  QByteArray document;
  const char* format = CUPS_FORMAT_PDF;
  if (d.language == PrinterLanguage::Driver) {
    d.writer.reset();
    d.pdf.close();
    document = d.pdf.data();
  } else {
    const std::string bytes = RawLabelBytes(d.language, d.page, d.dpi, d.designedMm);
    document = QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
    format = CUPS_FORMAT_RAW;
  }

  http_t* const http = d.cups->Get();
  d.cups->Arm();
  http_status_t started = cupsStartDestDocument(http, d.dest.get(), d.info.get(), d.jobId,
                                                kJobTitle, format, 0, nullptr, 1);
  if (started != HTTP_STATUS_CONTINUE) d.Fail(d.Reason());
  d.cups->Arm();
  const http_status_t written = cupsWriteRequestData(http, document.constData(), document.size());
  if (d.cups->TimedOut()) d.Fail(d.cups->TimeoutReason());
  // Finish even after a failed write: it reads CUPS's answer and frees the connection.
  d.cups->Arm();
  const ipp_status_t finished = cupsFinishDestDocument(http, d.dest.get(), d.info.get());
  if (written != HTTP_STATUS_CONTINUE || !IppSucceeded(finished)) d.Fail(d.Reason());

  const PrintedLabel printed{d.jobId, d.dest->name};
  d.jobId = 0;  // accepted: the job is CUPS's now, never to be cancelled by Drop
  d.Drop();
  return printed;
}

void LabelPrinter::AbortDoc() { impl_->Drop(); }

bool LabelPrinter::Printing() const { return impl_->Open(); }

PrintedLabel LabelPrinter::PrintPage(const std::function<void(QPainter& painter, int dpi)>& draw) {
  QPainter& painter = BeginDoc();
  try {
    draw(painter, Dpi());
    return EndDoc();
  } catch (...) {
    if (Printing()) AbortDoc();
    throw;
  }
}

}  // namespace printrelay
