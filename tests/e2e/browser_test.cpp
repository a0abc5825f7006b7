// A real browser (headless Chromium) on pages of other origins that print through the service
// with the script it serves, over HTTP and over HTTPS, and read the answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "harness.h"

namespace printrelay::e2e {
namespace {

std::string ChromiumBinary() {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    if (HaveTool(name)) return name;
  }
  return {};
}

// A one-page web server on 127.0.0.1 (socat): every request gets page.html from the folder,
// over TLS with the certificate and key when given.
class PageServer {
 public:
  PageServer(const fs::path& folder, int port, const fs::path& cert = {},
             const fs::path& key = {}) {
    const fs::path script = folder / "serve.sh";
    std::ofstream(script)
        << "#!/bin/sh\n"
           "while IFS= read -r line; do\n"
           "  case \"$line\" in ''|$(printf '\\r')) break;; esac\n"
           "done\n"
           "printf 'HTTP/1.1 200 OK\\r\\nContent-Type: text/html; charset=utf-8\\r\\n"
           "Connection: close\\r\\nContent-Length: %s\\r\\n\\r\\n' "
           "\"$(wc -c < " +
               ShellQuote((folder / "page.html").string()) + ")\"\n" + "cat " +
               ShellQuote((folder / "page.html").string()) + "\n";
    const std::string listen =
        cert.empty() ? "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork"
                     : "OPENSSL-LISTEN:" + std::to_string(port) +
                           ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + cert.string() +
                           ",key=" + key.string();
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      execlp("socat", "socat", listen.c_str(), ("SYSTEM:sh " + script.string()).c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100 && !PortAccepts(port); ++i) usleep(50000);
  }
  ~PageServer() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// The page: imports the station's script, runs the steps and writes one line per step into
// its body, which the browser then prints as the page's DOM.
std::string Page(const std::string& station, const std::string& steps) {
  return "<!doctype html><meta charset=utf-8><body><pre id=out>pending</pre>\n"
         "<script type=module>\n"
         "const station = '" +
         station +
         "';\n"
         "const out = [];\n"
         "async function step(name, run) {\n"
         "  try { out.push(name + ': ' + JSON.stringify(await run())); }\n"
         "  catch (e) { out.push(name + ': ' + e.name + ' ' + (e.status ?? '') + ' ' + e.message); "
         "}\n"
         "}\n"
         "try {\n" +
         steps +
         "} catch (e) { out.push('page: ' + e.message); }\n"
         "document.getElementById('out').textContent = 'results\\n' + out.join('\\n') + "
         "'\\nend';\n"
         "</script>\n";
}

class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(ProgramPath())) GTEST_SKIP() << "printRelay not built: " << ProgramPath();
    chromium_ = ChromiumBinary();
    if (chromium_.empty() || !HaveTool("socat") || !HaveTool("openssl"))
      GTEST_SKIP() << "needs chromium, socat and openssl";
    printer_ = std::make_unique<VirtualPrinter>();
    ASSERT_TRUE(printer_->started()) << printer_->startError();
  }

  // Loads the page in a fresh profile and returns the lines between "results" and "end".
  std::string Visit(const std::string& url, const std::string& extraFlags = "") {
    TempDir profile("chromium");
    const CommandResult result =
        RunCommand("timeout 90 " + chromium_ +
                   " --headless --no-sandbox --disable-gpu --no-first-run --disable-extensions"
                   " --user-data-dir=" +
                   ShellQuote(profile.path().string()) + " --virtual-time-budget=30000 " +
                   extraFlags + " --dump-dom " + ShellQuote(url) + " 2>/dev/null");
    const size_t begin = result.out.find("results\n");
    const size_t end = result.out.find("\nend");
    if (begin == std::string::npos || end == std::string::npos) return "no results: " + result.out;
    return result.out.substr(begin + 8, end - begin - 8);
  }

  // Labels at the printer once at least `expected` have arrived (or the wait ran out): a count
  // taken while jobs move on could see one twice.
  size_t PrintedLabels(size_t expected) const {
    const std::string& queue = printer_->queues()[1];
    if (expected == 0) return static_cast<size_t>(printer_->AcceptedJobCount(queue));
    printer_->WaitForJobFiles(queue, expected, 60s);
    return printer_->JobFiles(queue).size();
  }

  std::string chromium_;
  std::unique_ptr<VirtualPrinter> printer_;
};

const std::string kPrinted = "{\"code\":10000,\"msg\":\"打印成功\"}";
const std::string kReachable = "{\"code\":10000,\"msg\":\"连接成功\"}";
const std::string kFields =
    "{Code: 'B-1', Supplier: '供应商 50%+1', Member: '张三', Addr: 'A', Area: 'R', SumPcs: 1, "
    "CurPcs: 1, OrderNO: ";

TEST_F(Browser, PagesOfAllowedOriginsPrintAndReadTheAnswerOthersOnlyPrint) {
  constexpr int kPort = 19611, kAllowedPage = 19612, kOtherPage = 19613;
  const std::string station = "http://127.0.0.1:" + std::to_string(kPort) + "/";
  // The selected queue is the second; the page may also name the first.
  Program program(printer_.get(),
                  ProgramOptions{{},
                                 "[Printer]\nIndex=1\nAllowed=" + printer_->queues()[0] +
                                     "\n[Server]\nPort=" + std::to_string(kPort) +
                                     "\nAllowOrigins=http://127.0.0.1:" +
                                     std::to_string(kAllowedPage) + "\nToken=pass-7\n"});
  program.Start();
  ASSERT_TRUE(program.WaitServing(kPort)) << program.Stderr();

  TempDir allowedSite("site"), otherSite("site");
  std::ofstream(allowedSite.path() / "page.html")
      << Page(station,
              "const pr = await import(station + 'printrelay.js');\n"
              "await step('touch', () => pr.touch());\n"
              // The token travels as a header: the browser asks first (a preflight).
              "await step('print', () => pr.print(" +
                  kFields +
                  "'WEB-1'}, {token: 'pass-7'}));\n"
                  "await step('batch', () => pr.batchPrint(" +
                  kFields + "'WEB-2'}, 2, {token: 'pass-7'}));\n" +
                  "await step('no token', () => pr.print(" + kFields + "'WEB-3'}));\n" +
                  "await step('bad count', () => pr.batchPrint({OrderNO: 'WEB-4'}, 'abc', "
                  "{token: 'pass-7'}));\n" +
                  "await step('other printer', () => pr.batchPrint(" + kFields +
                  "'WEB-6'}, 2, {token: 'pass-7', printer: '" + printer_->queues()[0] + "'}));\n" +
                  "await step('printer not allowed', () => pr.print(" + kFields +
                  "'WEB-7'}, {token: 'pass-7', printer: 'Nowhere'}));\n" +
                  // A preview is a picture, and prints nothing.
                  "await step('preview', () => pr.preview(" + kFields +
                  "'WEB-P'}, {token: 'pass-7'}).then(b => [b.type, b.size > 1000]));\n");
  std::ofstream(otherSite.path() / "page.html")
      << Page(station,
              "await step('read', () => fetch(station + "
              "'print?Token=pass-7&OrderNO=WEB-5&SumPcs=1&CurPcs=1')"
              ".then(r => r.text()));\n");
  PageServer allowedServer(allowedSite.path(), kAllowedPage);
  PageServer otherServer(otherSite.path(), kOtherPage);

  const std::string allowed = Visit("http://127.0.0.1:" + std::to_string(kAllowedPage) + "/");
  EXPECT_EQ(allowed, "touch: " + kReachable + "\nprint: " + kPrinted + "\nbatch: " + kPrinted +
                         "\nno token: PrintRelayError 403 This station needs a token to print\n"
                         "bad count: PrintRelayError 500 'abc' is not a valid integer value\n"
                         "other printer: " + kPrinted + "\n"
                         "printer not allowed: PrintRelayError 422 Printer Nowhere is not one "
                         "this station prints on; the allowed printers are: " +
                         printer_->queues()[1] + ", " + printer_->queues()[0] + "\n"
                         "preview: [\"image/png\",true]")
      << program.Stderr();
  // The batch that named the other printer printed there, whole and in order.
  std::vector<std::string> otherOrders;
  for (const fs::path& file : printer_->WaitForJobFiles(printer_->queues()[0], 2, 60s))
    otherOrders.push_back(ReadLabel(file, program.dir()).bottomBarcode);
  EXPECT_EQ(otherOrders, (std::vector<std::string>{"WEB-6-1", "WEB-6-2"}));
  EXPECT_EQ(PrintedLabels(3), 3u);
  // The page of another origin cannot read the answer, and the label prints as it always did.
  const std::string other = Visit("http://127.0.0.1:" + std::to_string(kOtherPage) + "/");
  EXPECT_EQ(other.rfind("read: TypeError", 0), 0u) << other;
  EXPECT_EQ(PrintedLabels(4), 4u);

  // What the pages sent arrived as typed, through both decodings of the text fields.
  const auto files = printer_->WaitForJobFiles(printer_->queues()[1], 1);
  ASSERT_FALSE(files.empty());
  const PrintedLabel label = ReadLabel(files.front(), program.dir());
  EXPECT_EQ(label.bottomBarcode, "WEB-1");
  if (!label.text.empty())
    EXPECT_NE(label.text.find("供应商 50%+1"), std::string::npos) << label.text;
}

TEST_F(Browser, AnHttpsPageUsesTheHttpsListenerWithTheStationsCertificateTrusted) {
  constexpr int kPort = 19614, kHttpsPort = 19615, kPage = 19616;
  const std::string station = "https://127.0.0.1:" + std::to_string(kHttpsPort) + "/";
  Program program(
      printer_.get(),
      ProgramOptions{{},
                     SettingsFor(kPort) + "HttpsPort=" + std::to_string(kHttpsPort) +
                         "\nAllowOrigins=https://127.0.0.1:" + std::to_string(kPage) + "\n"});
  program.Start();
  ASSERT_TRUE(program.WaitStderr("serving HTTPS on port")) << program.Stderr();
  const fs::path cert = program.dir() / "printRelay-https.crt";
  const fs::path key = program.dir() / "printRelay-https.key";

  TempDir site("site");
  std::ofstream(site.path() / "page.html")
      << Page(station,
              "const pr = await import(station + 'printrelay.js');\n"
              "await step('touch', () => pr.touch());\n"
              "await step('print', () => pr.print(" +
                  kFields + "'TLS-1'}));\n");
  // The page is served with the station's own certificate, so one trusted key covers both.
  PageServer server(site.path(), kPage, cert, key);
  // Trusted the way an administrator would pin it: by the certificate's public key.
  const std::string spki =
      RunCommand("openssl x509 -pubkey -noout -in " + ShellQuote(cert.string()) +
                 " | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64")
          .out;
  const std::string result =
      Visit("https://127.0.0.1:" + std::to_string(kPage) + "/",
            "--ignore-certificate-errors-spki-list=" + spki.substr(0, spki.find('\n')));
  EXPECT_EQ(result, "touch: " + kReachable + "\nprint: " + kPrinted) << program.Stderr();
  EXPECT_EQ(PrintedLabels(1), 1u);
}

}  // namespace
}  // namespace printrelay::e2e
