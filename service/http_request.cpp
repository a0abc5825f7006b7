#include "service/http_request.h"

#include <cstring>

#include "service/decoding.h"
#include "service/request_fields.h"
#include "text/blanks.h"
#include "text/text_case.h"

namespace printrelay {
namespace {

// Lines already read are cut off the buffer once they make up this much of it, so a client
// sending header after header keeps the memory it holds bounded.
constexpr std::size_t kCompactThreshold = 64 * 1024;

enum class ContentLengthKind { Unusable, NoBody, Positive, TooLarge };

// A usable Content-Length is an optional sign and decimal digits; only a value above zero
// announces a body.
ContentLengthKind ClassifyContentLength(std::string_view value, std::size_t& length) {
  bool negative = false;
  if (!value.empty() && (value[0] == '+' || value[0] == '-')) {
    negative = value[0] == '-';
    value.remove_prefix(1);
  }
  if (value.empty()) return ContentLengthKind::Unusable;
  std::size_t magnitude = 0;
  bool beyondLimit = false;
  for (char c : value) {
    if (c < '0' || c > '9') return ContentLengthKind::Unusable;
    if (!beyondLimit) {
      magnitude = magnitude * 10 + static_cast<std::size_t>(c - '0');
      beyondLimit = magnitude > kMaxBodyLength;
    }
  }
  if (negative || (magnitude == 0 && !beyondLimit)) return ContentLengthKind::NoBody;
  if (beyondLimit) return ContentLengthKind::TooLarge;
  length = magnitude;
  return ContentLengthKind::Positive;
}

// The path of the request target as it is routed: backslashes as slashes, an absolute form
// reduced to its path, then the first decoding.
std::string DocumentOf(std::string_view path) {
  std::string slashed(path);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  std::string_view rest = slashed;
  if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    const std::size_t slash = rest.find('/', scheme + 3);
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  return DecodeParamText(rest);
}

}  // namespace

ReadStatus RequestReader::Feed(std::string_view bytes) {
  switch (stage_) {
    case Stage::Done:
      return ReadStatus::Complete;
    case Stage::Failed:
      return ReadStatus::Malformed;
    case Stage::BodyLength: {
      // Bytes beyond the announced body belong to nothing and are not kept.
      const std::size_t wanted = bodyLength_ - (buffer_.size() - consumed_);
      buffer_.append(bytes.substr(0, wanted));
      break;
    }
    case Stage::BodyUntilClose:
      if (bytes.size() > kMaxBodyLength - (buffer_.size() - consumed_)) return Fail();
      buffer_.append(bytes);
      break;
    case Stage::RequestLine:
    case Stage::Headers:
      buffer_.append(bytes);
      break;
  }
  return Advance();
}

ReadStatus RequestReader::FinishAtEof() {
  if (stage_ == Stage::Done) return ReadStatus::Complete;
  if (stage_ != Stage::BodyUntilClose) return Fail();
  request_.body.assign(buffer_, consumed_);
  return Complete();
}

ReadStatus RequestReader::Advance() {
  std::string_view line;
  while (stage_ == Stage::RequestLine || stage_ == Stage::Headers) {
    if (!TakeLine(line)) return stage_ == Stage::Failed ? Fail() : ReadStatus::Incomplete;
    if (stage_ == Stage::RequestLine) {
      if (!ReadRequestLine(line)) return Fail();
      stage_ = Stage::Headers;
    } else if (!line.empty()) {
      ReadHeaderLine(line);
    } else if (!ChooseBody()) {
      return Fail();
    }
    DropConsumedBytes();
  }
  if (stage_ == Stage::BodyLength && buffer_.size() - consumed_ >= bodyLength_) {
    request_.body.assign(buffer_, consumed_, bodyLength_);
    return Complete();
  }
  return ReadStatus::Incomplete;
}

bool RequestReader::TakeLine(std::string_view& line) {
  const void* found = std::memchr(buffer_.data() + scanned_, '\n', buffer_.size() - scanned_);
  if (found == nullptr) {
    scanned_ = buffer_.size();
    // The line cannot get shorter by waiting: refuse it as soon as it is too long.
    if (scanned_ - consumed_ > kMaxLineLength) stage_ = Stage::Failed;
    return false;
  }
  const std::size_t lineFeed = static_cast<const char*>(found) - buffer_.data();
  if (lineFeed - consumed_ > kMaxLineLength) {
    stage_ = Stage::Failed;
    return false;
  }
  line = std::string_view(buffer_).substr(consumed_, lineFeed - consumed_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  consumed_ = scanned_ = lineFeed + 1;
  return true;
}

bool RequestReader::ReadRequestLine(std::string_view line) {
  const std::size_t firstSpace = line.find(' ');
  if (firstSpace == std::string_view::npos) return false;
  const std::size_t lastSpace = line.rfind(' ');
  request_.method.clear();
  for (char c : line.substr(0, firstSpace)) request_.method += AsciiUpper(c);
  // With a single space the text after it is the version and the target is empty.
  if (lastSpace > firstSpace) {
    request_.target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  }
  return true;
}

void RequestReader::ReadHeaderLine(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = TrimBlanks(line.substr(0, colon));
  const std::string_view value = TrimBlanks(line.substr(colon + 1));
  // The first of repeated headers counts.
  if (EqualsIgnoringCase(name, "Content-Length") && !hasContentLength_) {
    hasContentLength_ = true;
    contentLength_ = value;
  } else if (EqualsIgnoringCase(name, "Content-Type") && !hasContentType_) {
    hasContentType_ = true;
    request_.contentType = value;
  } else if (EqualsIgnoringCase(name, "Authorization") && !hasAuthorization_) {
    hasAuthorization_ = true;
    request_.authorization = value;
  } else if (EqualsIgnoringCase(name, "Origin") && !hasOrigin_) {
    hasOrigin_ = true;
    request_.origin = value;
  } else if (EqualsIgnoringCase(name, "Access-Control-Request-Headers") && !hasRequestHeaders_) {
    hasRequestHeaders_ = true;
    request_.accessControlRequestHeaders = value;
  } else if (EqualsIgnoringCase(name, "Idempotency-Key") && !hasIdempotencyKey_) {
    hasIdempotencyKey_ = true;
    request_.idempotencyKey = value;
  }
}

// Decided as soon as the headers have ended, so a refused request is closed without waiting
// for a body the client may still be sending.
bool RequestReader::ChooseBody() {
  const std::string& method = request_.method;
  const bool preflight =
      method == "OPTIONS" && policy_ != nullptr && policy_->readsPreflightFrom &&
      policy_->readsPreflightFrom(request_.origin);
  if (method != "GET" && method != "POST" && method != "HEAD" && !preflight) return false;
  if (hasAuthorization_) {
    const std::string& authorization = request_.authorization;
    const std::string_view scheme =
        std::string_view(authorization).substr(0, authorization.find(' '));
    const bool bearerRead = policy_ != nullptr && policy_->readsBearer;
    if (!EqualsIgnoringCase(scheme, "Basic") &&
        !(bearerRead && EqualsIgnoringCase(scheme, "Bearer")))
      return false;
  }
  std::size_t length = 0;
  const ContentLengthKind kind = hasContentLength_ ? ClassifyContentLength(contentLength_, length)
                                                   : ContentLengthKind::Unusable;
  switch (kind) {
    case ContentLengthKind::TooLarge:
      return false;
    case ContentLengthKind::Positive:
      bodyLength_ = length;
      stage_ = Stage::BodyLength;
      // Only what is already here is kept; Feed takes no more than the body needs.
      if (buffer_.size() - consumed_ > length) buffer_.resize(consumed_ + length);
      return true;
    case ContentLengthKind::Unusable:
      if (method == "POST") {
        if (buffer_.size() - consumed_ > kMaxBodyLength) return false;
        stage_ = Stage::BodyUntilClose;
        return true;
      }
      [[fallthrough]];
    case ContentLengthKind::NoBody:
      bodyLength_ = 0;
      stage_ = Stage::BodyLength;
      return true;
  }
  return false;
}

void RequestReader::DropConsumedBytes() {
  if (consumed_ < kCompactThreshold || consumed_ < buffer_.size() / 2) return;
  buffer_.erase(0, consumed_);
  scanned_ -= consumed_;
  consumed_ = 0;
}

ReadStatus RequestReader::Complete() {
  const std::string& target = request_.target;
  const std::size_t question = target.find('?');
  const std::string_view path = std::string_view(target).substr(0, question);
  if (question != std::string::npos) request_.query = target.substr(question + 1);
  request_.document = DocumentOf(path);
  request_.params =
      BuildParamList(ChooseParamText(request_.contentType, request_.query, request_.body));
  stage_ = Stage::Done;
  buffer_.clear();
  buffer_.shrink_to_fit();
  return ReadStatus::Complete;
}

ReadStatus RequestReader::Fail() {
  stage_ = Stage::Failed;
  buffer_.clear();
  buffer_.shrink_to_fit();
  return ReadStatus::Malformed;
}

}  // namespace printrelay
