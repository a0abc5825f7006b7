#pragma once
// One page open in headless Chromium, driven as a person's browser would stay open on it: the
// test asks the page's own script for what it shows, over Chromium's DevTools protocol on a pair
// of pipes (--remote-debugging-pipe: JSON messages ended by a NUL byte).
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "harness.h"

namespace printrelay::e2e {

// "chromium" (or another name Chromium goes by) when one is on PATH; empty otherwise.
std::string ChromiumCommand();

class ChromiumPage {
 public:
  // Starts Chromium with a profile of its own and opens the address in it. started() says
  // whether it came up; error() why not. A prompt() of the page is answered with `promptText`
  // (an alert or confirm is accepted).
  explicit ChromiumPage(const std::string& url, const std::string& promptText = "");
  ~ChromiumPage();  // ends the browser and every process it started
  ChromiumPage(const ChromiumPage&) = delete;
  ChromiumPage& operator=(const ChromiumPage&) = delete;

  bool started() const { return !sessionId_.empty(); }
  const std::string& error() const { return error_; }

  // The page's value of a JavaScript expression that gives a string; nullopt when the
  // browser did not answer within the time or the expression threw.
  std::optional<std::string> Text(const std::string& expression,
                                  std::chrono::milliseconds timeout = 10s);
  // Evaluates the expression until it gives `expected`; false when it did not before the time
  // ran out. The last value is kept in lastText().
  bool WaitForText(const std::string& expression, const std::string& expected,
                   std::chrono::milliseconds timeout);
  const std::string& lastText() const { return lastText_; }
  // The page as shown, as PNG bytes; empty when the browser could not make them.
  std::string Screenshot(int width, int height);

 private:
  // Sends one command (to the page's session when `toPage`) and returns its answer's "result"
  // object as JSON text; nullopt on an error answer, a browser gone or the time run out.
  std::optional<std::string> Call(const std::string& method, const std::string& params,
                                  bool toPage, std::chrono::milliseconds timeout);

  TempDir profile_{"chromium"};
  pid_t pid_ = -1;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  std::string received_;  // bytes read that do not yet make a whole message
  int nextId_ = 1;
  std::string sessionId_;
  std::string error_;
  std::string lastText_;
  std::string promptText_;
};

// The string value at "key" in a JSON text (the first such key), decoded; nullopt when there
// is no string there.
std::optional<std::string> JsonStringAt(const std::string& json, const std::string& key);

}  // namespace printrelay::e2e
