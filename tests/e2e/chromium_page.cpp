/*
 * Runs headless Chromium as a child process and exchanges JSON messages with it over two pipes.
 * The constructor forks the browser, then creates a blank target, attaches to it and navigates, in
 * that order, since each step needs what the one before gave. Everything asked of the browser goes
 * through Call, which also answers page dialogs while it waits. Answers are not parsed as JSON:
 * JsonStringAt searches their text for a key.
 */
#include "chromium_page.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace printrelay::e2e {
namespace {

// The first answer waits for the browser to start, which a busy machine makes slow.
constexpr std::chrono::milliseconds kBrowserStart = 60s;
// Between two readings of what the page shows.
constexpr std::chrono::milliseconds kLookEvery = 100ms;

std::string JsonQuoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and would wrongly pass the test
    // for control bytes.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Writes the code as one to four bytes, six bits in each byte after the first. For example, 0xE9
// gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
void AppendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Each character adds six bits, and a byte is taken from the top whenever eight are waiting.
// "TWE=" gives "Ma": after T and W twelve bits wait, so one byte leaves and four remain; E makes
// ten, so another leaves. The last two bits are dropped.
std::string Base64Decoded(const std::string& text) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    else if (c >= '0' && c <= '9') value = c - '0' + 52;
    else if (c == '+') value = 62;
    else if (c == '/') value = 63;
    else continue;  // padding
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

}  // namespace

// Matches only when a quote follows the colon directly, so a key holding a number or object is
// passed over, as is one with spaces around the colon. The key may sit at any depth.
std::optional<std::string> JsonStringAt(const std::string& json, const std::string& key) {
  const std::string marker = "\"" + key + "\":\"";
  size_t at = json.find(marker);
  if (at == std::string::npos) return std::nullopt;
  std::string out;
  for (at += marker.size(); at < json.size(); ++at) {
    const char c = json[at];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++at >= json.size()) break;
    switch (json[at]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        // Here `at` is on the 'u', and the four hex digits must lie wholly inside the text.
        if (at + 4 >= json.size()) return std::nullopt;
        std::uint32_t code = std::stoul(json.substr(at + 1, 4), nullptr, 16);
        // Stops on the last digit, because the loop's own ++at steps past it.
        at += 4;
        // A surrogate pair stands for one character beyond the first 65 536.
        if (code >= 0xD800 && code < 0xDC00 && at + 6 < json.size() && json[at + 1] == '\\' &&
            json[at + 2] == 'u') {
          const std::uint32_t low = std::stoul(json.substr(at + 3, 4), nullptr, 16);
          // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          at += 6;
        }
        AppendUtf8(out, code);
        break;
      }
      default: out += json[at];  // \" \\ \/
    }
  }
  // The text ended before the closing quote, so the part decoded so far is not returned.
  return std::nullopt;
}

std::string ChromiumCommand() {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"})
    if (HaveTool(name)) return name;
  return {};
}

ChromiumPage::ChromiumPage(const std::string& url, const std::string& promptText)
    : promptText_(promptText) {
  const std::string command = ChromiumCommand();
  if (command.empty()) {
    error_ = "chromium is missing";
    return;
  }
  // A browser that ends early must not end the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // Close-on-exec keeps these descriptors out of the browser; the copies that dup2 puts on 3 and 4
  // do not carry the flag and stay open.
  int commands[2], answers[2];
  if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) {
    error_ = "no pipes";
    return;
  }
  const std::string profileFlag = "--user-data-dir=" + profile_.path().string();
  pid_ = ::fork();
  if (pid_ == 0) {
    // The browser reads its commands on descriptor 3 and answers on 4. Its helpers share its
    // process group, so the whole browser ends with one signal.
    ::setpgid(0, 0);
    // Copies from 10 up are clear of 3 and 4. Without them, the first dup2 could overwrite the
    // other pipe's end, or do nothing when the end already is 3, leaving it to close on exec.
    const int in = ::fcntl(commands[0], F_DUPFD, 10);
    const int out = ::fcntl(answers[1], F_DUPFD, 10);
    ::dup2(in, 3);
    ::dup2(out, 4);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp(command.c_str(), command.c_str(), "--headless", "--no-sandbox", "--disable-gpu",
             "--no-first-run", "--disable-extensions", "--remote-debugging-pipe",
             profileFlag.c_str(), "about:blank", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(commands[0]);
  ::close(answers[1]);
  // Stored before the fork's result is checked, so the destructor closes both ends even when the
  // fork failed.
  toBrowser_ = commands[1];
  fromBrowser_ = answers[0];
  if (pid_ < 0) {
    error_ = "fork failed";
    return;
  }
  // The page is opened blank and sent to the address only once its dialogs are heard of, so
  // none can open unanswered.
  const std::optional<std::string> target =
      Call("Target.createTarget", "{\"url\":\"about:blank\"}", false, kBrowserStart);
  const std::optional<std::string> targetId = target ? JsonStringAt(*target, "targetId") : std::nullopt;
  if (!targetId) {
    error_ = "Chromium opened no page";
    return;
  }
  const std::optional<std::string> attached =
      Call("Target.attachToTarget", "{\"targetId\":" + JsonQuoted(*targetId) + ",\"flatten\":true}",
           false, 10s);
  const std::optional<std::string> session =
      attached ? JsonStringAt(*attached, "sessionId") : std::nullopt;
  if (!session) {
    error_ = "Chromium did not attach to its page";
    return;
  }
  // Must be set before the next calls, which put it in their messages to reach the page.
  sessionId_ = *session;
  if (!Call("Page.enable", "{}", true, 10s) ||
      !Call("Page.navigate", "{\"url\":" + JsonQuoted(url) + "}", true, 30s)) {
    error_ = "Chromium did not open " + url;
    // started() looks only at the session id, so it must be empty after a failure.
    sessionId_.clear();
  }
}

ChromiumPage::~ChromiumPage() {
  // Without this test a pid_ of -1 would turn the second kill into a signal to every process this
  // user may signal. The negative pid signals the whole group; the plain one reaches a child that
  // has not yet made its group.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (toBrowser_ >= 0) ::close(toBrowser_);
  if (fromBrowser_ >= 0) ::close(fromBrowser_);
}

// One command is in flight at a time. An answer that arrives after its call timed out is dropped
// by a later call, as its id does not match.
std::optional<std::string> ChromiumPage::Call(const std::string& method, const std::string& params,
                                              bool toPage, std::chrono::milliseconds timeout) {
  if (toBrowser_ < 0 || pid_ <= 0) return std::nullopt;
  const int id = nextId_++;
  std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":" + JsonQuoted(method) +
                        ",\"params\":" + params;
  if (toPage) message += ",\"sessionId\":" + JsonQuoted(sessionId_);
  message += "}";
  message += '\0';
  // A pipe may take only part of a long message, so the rest is sent in further rounds.
  for (size_t sent = 0; sent < message.size();) {
    const ssize_t n = ::write(toBrowser_, message.data() + sent, message.size() - sent);
    if (n <= 0) return std::nullopt;
    sent += static_cast<size_t>(n);
  }
  // Answers carry their command's id first; events (no id) are passed over.
  const std::string answerStart = "{\"id\":" + std::to_string(id) + ",";
  const auto end = Clock::now() + timeout;
  while (true) {
    // One read can bring several messages or a piece of one. Whole messages already held are used
    // up before polling, since poll knows nothing of bytes already read.
    for (size_t nul; (nul = received_.find('\0')) != std::string::npos;) {
      const std::string whole = received_.substr(0, nul);
      received_.erase(0, nul + 1);
      // A dialog holds the page's script until it is answered; its answer's own reply is
      // passed over like an event.
      if (whole.find("\"method\":\"Page.javascriptDialogOpening\"") != std::string::npos) {
        // Takes a fresh id, so the reply to it can't be mistaken for the awaited answer. Dialogs
        // are handled only here, so one that opens between calls waits for the next call.
        const std::string answer =
            "{\"id\":" + std::to_string(nextId_++) +
            ",\"method\":\"Page.handleJavaScriptDialog\",\"params\":{\"accept\":true,\"promptText\":" +
            JsonQuoted(promptText_) + "},\"sessionId\":" + JsonQuoted(sessionId_) + "}" + '\0';
        if (::write(toBrowser_, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
          return std::nullopt;
        continue;
      }
      // The comma in answerStart keeps id 1 from matching id 12.
      if (whole.compare(0, answerStart.size(), answerStart) != 0) continue;
      const size_t result = whole.find("\"result\":");
      if (result == std::string::npos) return std::nullopt;  // an error answer
      // Skips the nine characters of the marker. What follows the result object in the message is
      // returned too, which does not disturb a search by key.
      return whole.substr(result + 9);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{fromBrowser_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
    char buffer[65536];
    const ssize_t n = ::read(fromBrowser_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;  // the browser is gone
    received_.append(buffer, static_cast<size_t>(n));
  }
}

// An expression that gives a number or nothing also yields nullopt, because only a quoted value is
// found.
std::optional<std::string> ChromiumPage::Text(const std::string& expression,
                                              std::chrono::milliseconds timeout) {
  const std::optional<std::string> result =
      Call("Runtime.evaluate", "{\"expression\":" + JsonQuoted(expression) + ",\"returnByValue\":true}",
           true, timeout);
  if (!result || result->find("\"exceptionDetails\"") != std::string::npos) return std::nullopt;
  return JsonStringAt(*result, "value");
}

bool ChromiumPage::WaitForText(const std::string& expression, const std::string& expected,
                               std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  do {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // The floor of 1 ms keeps the timeout positive when the time is already up; the loop evaluates
    // at least once.
    if (const auto text = Text(expression, std::max(left, std::chrono::milliseconds(1)))) {
      lastText_ = *text;
      if (*text == expected) return true;
    }
    std::this_thread::sleep_for(kLookEvery);
  } while (Clock::now() < end);
  return false;
}

// The size set here stays in force for the page afterwards. A scale factor of 1 makes one CSS
// pixel one image pixel.
std::string ChromiumPage::Screenshot(int width, int height) {
  Call("Emulation.setDeviceMetricsOverride",
       "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
           ",\"deviceScaleFactor\":1,\"mobile\":false}",
       true, 10s);
  const std::optional<std::string> shot =
      Call("Page.captureScreenshot", "{\"format\":\"png\"}", true, 30s);
  const std::optional<std::string> data = shot ? JsonStringAt(*shot, "data") : std::nullopt;
  return data ? Base64Decoded(*data) : std::string();
}

}  // namespace printrelay::e2e
