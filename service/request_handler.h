#pragma once
// Routing of one request to "/touch", "/print" or "/batchprint" (IdHTTPServer1CommandGet).
#include "service/http_reply.h"
#include "service/http_request.h"

namespace printrelay {

class JobJournal;
class PrintHandOff;

// Never throws: a failure becomes the 500 reply carrying its message (as text/plain, so a
// browser never interprets text that came from the request). Without a hand-off, print
// requests fail with "Printing is not available". With a journal, print requests are recorded
// and a RequestId (query parameter, or the Idempotency-Key header) prints at most once; a
// caller that gives one gets the CUPS job ids in the success reply.
HttpReply IdHTTPServer1CommandGet(const HttpRequest& request, PrintHandOff* handOff,
                                  JobJournal* journal = nullptr);

// Whether answering the request may wait for JobLock and the main thread: the print routes.
bool RequestMayWait(const HttpRequest& request);

// Whether the request needs the station's token when one is set: the print routes.
bool RequestNeedsToken(const HttpRequest& request);

}  // namespace printrelay
