#pragma once
// Reading one HTTP request from the bytes a connection delivers. Plain bytes in, no sockets.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace printrelay {

// Longest request or header line, counted before the line feed (a CR before it counts).
inline constexpr std::size_t kMaxLineLength = 16384;
// Largest body the service will hold for one request; anything larger is refused outright
// so one client cannot make the process allocate without bound.
inline constexpr std::size_t kMaxBodyLength = 16 * 1024 * 1024;

struct HttpRequest {
  std::string method;       // upper-cased: GET, POST or HEAD
  std::string target;       // as received
  std::string document;     // decoded path, used for routing
  std::string query;        // after the first "?", as received
  std::string contentType;  // header value, trimmed
  std::string idempotencyKey;  // the "Idempotency-Key" header's value, trimmed
  std::string body;
  std::vector<std::string> params;  // built from the query or the form body
  // The caller's IPv4 address, dotted, for the request log. Set for the requests answered on a
  // thread of their own (those that may wait: the print requests); empty for the others.
  std::string peerAddress;
  // Read for web pages and the token; empty when absent.
  std::string origin;
  std::string accessControlRequestHeaders;
  std::string authorization;
};

// What the reader lets through beyond GET, POST and HEAD with no or Basic Authorization.
// Given by whoever guards the service (access_rules.h: ReaderPolicy); the default lets
// through nothing more.
struct ReadPolicy {
  // Whether an OPTIONS request from this origin is read, as a preflight; empty: none is.
  std::function<bool(std::string_view origin)> readsPreflightFrom;
  // Whether "Authorization: Bearer …" is read.
  bool readsBearer = false;
};

enum class ReadStatus {
  Complete,    // request() holds a whole request
  Incomplete,  // feed more bytes
  Malformed,   // close the connection without a reply
};

// Incremental reader: feed it whatever recv() returned until it says Complete or Malformed.
// Bytes after the end of the request are ignored (one request per connection).
class RequestReader {
 public:
  // Without a policy, OPTIONS and every Authorization scheme but Basic close the connection;
  // with one, what it lets through is read. The policy must outlive the reader.
  explicit RequestReader(const ReadPolicy* policy = nullptr) : policy_(policy) {}
  ReadStatus Feed(std::string_view bytes);
  // The peer closed its sending direction: completes a POST body read until close;
  // anything else still incomplete is Malformed.
  ReadStatus FinishAtEof();
  const HttpRequest& request() const { return request_; }
  // Moves the complete request out, for the thread that answers it; the reader is spent.
  HttpRequest TakeRequest() { return std::move(request_); }
  // Request bytes held: what is buffered for the lines and body still being read, or the body
  // of the complete request.
  std::size_t BufferedBytes() const { return buffer_.size() + request_.body.size(); }

 private:
  ReadStatus Advance();
  // Takes the next line from the buffer, without its LF and a CR before it. False when the
  // line has not ended yet; sets the Failed stage when it is already too long.
  bool TakeLine(std::string_view& line);
  bool ReadRequestLine(std::string_view line);
  void ReadHeaderLine(std::string_view line);
  bool ChooseBody();
  void DropConsumedBytes();
  ReadStatus Complete();
  ReadStatus Fail();

  enum class Stage {
    RequestLine,
    Headers,
    BodyLength,
    BodyUntilClose,
    Done,
    Failed
  } stage_ = Stage::RequestLine;
  std::string buffer_;
  std::size_t consumed_ = 0;  // bytes of buffer_ already taken as lines
  std::size_t scanned_ = 0;   // bytes of buffer_ already searched for a line feed
  std::size_t bodyLength_ = 0;
  const ReadPolicy* policy_ = nullptr;
  bool hasAuthorization_ = false;
  bool hasOrigin_ = false;
  bool hasRequestHeaders_ = false;
  bool hasContentLength_ = false;
  bool hasContentType_ = false;
  bool hasIdempotencyKey_ = false;
  std::string contentLength_;
  HttpRequest request_;
};

}  // namespace printrelay
