#pragma once
// The station's routes: "/touch", "/printrelay.js", "/print", "/batchprint", the job records
// ("/jobs", "/jobs/<id>") and the printer's state ("/printer").
#include "service/http_reply.h"
#include "service/http_request.h"
#include "service/route_table.h"

namespace printrelay {

class JobJournal;
class PrintHandOff;
struct CupsStatus;

// The one table of the station's routes, for the server. No handler throws: a failure becomes
// the 500 reply carrying its message (as text/plain, so a browser never interprets text that
// came from the request). Without a hand-off, print requests fail with "Printing is not
// available". With a journal, print requests are recorded and a RequestId (query parameter,
// or the Idempotency-Key header) prints at most once; a caller that gives one gets the CUPS
// job ids in the success reply. With the CUPS side, a print request with Wait=printed is
// answered once CUPS reports its labels printed (500 when one cannot be, 504 after
// WaitSeconds), and the job and printer routes answer.
RouteTable StationRoutes(PrintHandOff* handOff, JobJournal* journal = nullptr,
                         const CupsStatus* cups = nullptr);
// One request answered by those routes.
HttpReply IdHTTPServer1CommandGet(const HttpRequest& request, PrintHandOff* handOff,
                                  JobJournal* journal = nullptr, const CupsStatus* cups = nullptr);

// Wait=printed, in any letter case: the caller is answered once its labels are out.
bool WaitsUntilPrinted(const std::vector<std::string>& params);

// /print and /batchprint: the requests that print.
bool IsPrintRequest(const HttpRequest& request);

// What a print request whose labels CUPS took is answered: {"code":10000,"msg":"打印成功"}.
HttpReply PrintSucceededReply();

}  // namespace printrelay
