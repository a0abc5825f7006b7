// Network label printers the station prints on itself (Device=socket://), against the simulated
// printers of virtual-printer.sh --network: a label is reported out only after the printer says
// so, trouble is told in the printer's words while the labels wait, and each label comes out
// once, in order, also across a kill of the program. Every row runs for ZPL, TSPL and EPL.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QImage>
#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "label/mono_image.h"

namespace printrelay::e2e {
namespace {

constexpr const char* kLanguages[] = {"ZPL", "TSPL", "EPL"};

std::string Body(const RawReply& reply) {
  const std::size_t end = reply.bytes.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.bytes.substr(end + 4);
}

// "Net_ZPL=127.0.0.1:PORT Net_TSPL=…" from the printer's env file, by name.
std::map<std::string, std::string> NamedAddresses(const fs::path& envFile,
                                                  const std::string& variable) {
  std::ifstream in(envFile);
  std::map<std::string, std::string> found;
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find(variable + "=");
    if (at == std::string::npos) continue;
    std::string value = line.substr(at + variable.size() + 1);
    value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
    std::istringstream words(value);
    for (std::string word; words >> word;) {
      const std::size_t equals = word.find('=');
      if (equals != std::string::npos) found[word.substr(0, equals)] = word.substr(equals + 1);
    }
  }
  return found;
}

// How many dots the printed picture differs from the drawn one in; -1 when their sizes differ.
// A printer takes whole bytes a row: the dots padding the drawn width must stay white.
long DotsApart(const MonoPicture& printed, const MonoPicture& drawn) {
  if (printed.RowBytes() != drawn.RowBytes() || printed.height != drawn.height) return -1;
  long apart = 0;
  for (int y = 0; y < printed.height; ++y)
    for (int x = 0; x < printed.width; ++x)
      apart += printed.Black(x, y) != (x < drawn.width && drawn.Black(x, y));
  return apart;
}

// Waits for what the station does on its own; the limit only ends a test that would hang.
bool Eventually(const std::function<bool()>& done) {
  const auto until = Clock::now() + 20s;
  while (!done() && Clock::now() < until) std::this_thread::sleep_for(100ms);
  return done();
}

// virtual-printer.sh starts the simulated network printers with --network.
std::string SimulatorMissing() {
  std::ifstream script(SourceDir() / "scripts" / "virtual-printer.sh");
  const std::string text((std::istreambuf_iterator<char>(script)),
                         std::istreambuf_iterator<char>());
  return text.find("--network") != std::string::npos
             ? std::string()
             : "scripts/virtual-printer.sh without --network (the simulated network printers)";
}

int PortOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

std::string Batch(const std::string& order, int pieces, const std::string& printer) {
  return "Code=A-0123&OrderNO=" + order + "&SumPcs=" + std::to_string(pieces) +
         "&Printer=" + printer;
}
// The fields of piece k of that batch, as /preview takes them.
std::string Piece(const std::string& order, int k, int pieces, const std::string& printer) {
  return "Code=A-0123&OrderNO=" + order + "-" + std::to_string(k) +
         "&SumPcs=" + std::to_string(pieces) + "&CurPcs=" + std::to_string(k) +
         "&Printer=" + printer;
}

class NetworkPrinters : public ::testing::Test {
 protected:
  void SetUp() override {
    PRINTRELAY_NEED(Missing({"lpstat"}));
    PRINTRELAY_NEED(SimulatorMissing());
    // The simulator of this build, wherever the build folder is.
    ::setenv("NETWORK_LABEL_PRINTER", NETWORK_LABEL_PRINTER, 0);
    printer_ = std::make_unique<VirtualPrinter>("--network");
    ASSERT_TRUE(printer_->started()) << printer_->startError();
    const fs::path env = printer_->jobsDir("Net_ZPL").parent_path().parent_path() / "env";
    addresses_ = NamedAddresses(env, "PRINTRELAY_NETWORK_PRINTERS");
    controls_ = NamedAddresses(env, "PRINTRELAY_NETWORK_CONTROLS");
    ASSERT_EQ(addresses_.size(), 3u) << env;
    ASSERT_EQ(controls_.size(), 3u) << env;
  }
  void TearDown() override {
    if (HasFailure() && program_) std::cout << "[ diag   ] stderr:\n" << program_->Stderr();
  }

  // The station with the three network printers (and CUPS's selected queue as before).
  void Serve(int port, int cupsTimeout = 15) {
    std::string ini = "[Printer]\nIndex=1\nCupsTimeout=" + std::to_string(cupsTimeout) +
                      "\n[Server]\nPort=" + std::to_string(port) + "\n";
    for (const char* language : kLanguages) {
      const std::string name = std::string("Net_") + language;
      ini += "[Printer:" + name + "]\nLanguage=" + language + "\nDevice=socket://" +
             addresses_.at(name) + "\n";
    }
    ProgramOptions options;
    options.settingIni = ini;
    program_ = std::make_unique<Program>(printer_.get(), options);
    program_->Start();
    ASSERT_TRUE(program_->WaitServing(port)) << program_->Stderr();
    port_ = port;
  }

  // One line to the printer's control port; its answer.
  std::string Control(const std::string& name, const std::string& command) {
    const int fd = ConnectLoopback(PortOf(controls_.at(name)));
    if (fd < 0) return {};
    const std::string line = command + "\n";
    std::string answer;
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
      char c = 0;
      while (::recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
    }
    ::close(fd);
    return answer;
  }

  // The pictures the printer has put out, oldest first.
  std::vector<fs::path> Pictures(const std::string& name) {
    std::vector<std::pair<int, fs::path>> numbered;
    for (const auto& entry : fs::directory_iterator(printer_->jobsDir(name))) {
      if (entry.path().extension() != ".pbm") continue;
      numbered.emplace_back(std::stoi(entry.path().stem().string()), entry.path());
    }
    std::sort(numbered.begin(), numbered.end());
    std::vector<fs::path> pictures;
    for (const auto& [n, path] : numbered) pictures.push_back(path);
    return pictures;
  }
  std::vector<fs::path> WaitForPictures(const std::string& name, std::size_t count,
                                        std::chrono::seconds limit = 60s) {
    const auto until = Clock::now() + limit;
    while (Pictures(name).size() < count && Clock::now() < until) std::this_thread::sleep_for(50ms);
    return Pictures(name);
  }

  // The label a request with these fields prints, drawn by the station, as printer dots.
  MonoPicture Drawn(const std::string& fields) {
    const RawReply reply = Get(port_, "/preview?" + fields);
    const std::string body = Body(reply);
    QImage image;
    image.loadFromData(reinterpret_cast<const uchar*>(body.data()), static_cast<int>(body.size()),
                       "PNG");
    return ToMonoPicture(image);
  }
  static MonoPicture Kept(const fs::path& pbm) {
    return ToMonoPicture(QImage(QString::fromStdString(pbm.string())));
  }

  std::string Print(const std::string& target) { return Get(port_, target, 120s).bytes; }

  // Each piece of the batch came out once, in order, as the station drew it, dot for dot.
  void ExpectBatchOut(const std::vector<fs::path>& pictures, const std::string& order, int pieces,
                      const std::string& printer);

  std::unique_ptr<VirtualPrinter> printer_;
  std::unique_ptr<Program> program_;
  std::map<std::string, std::string> addresses_, controls_;
  int port_ = 0;
};

void NetworkPrinters::ExpectBatchOut(const std::vector<fs::path>& pictures,
                                     const std::string& order, int pieces,
                                     const std::string& printer) {
  ASSERT_EQ(pictures.size(), static_cast<std::size_t>(pieces)) << printer;
  for (int k = 1; k <= pieces; ++k) {
    const MonoPicture kept = Kept(pictures[k - 1]);
    const MonoPicture drawn = Drawn(Piece(order, k, pieces, printer));
    EXPECT_EQ(DotsApart(kept, drawn), 0)
        << printer << ": piece " << k << " is not the drawn label " << pictures[k - 1] << " ("
        << kept.width << "x" << kept.height << " kept, " << drawn.width << "x" << drawn.height
        << " drawn)";
  }
}

TEST_F(NetworkPrinters, TheCallerIsToldOnceThePrinterSaysTheLabelIsOut) {
  ASSERT_NO_FATAL_FAILURE(Serve(19901));
  for (const char* language : kLanguages) {
    const std::string name = std::string("Net_") + language;
    Control(name, "slow 1");
    const std::string reply = Print("/print?" + Piece("OUT", 1, 1, name) + "&Wait=printed");
    // The picture is kept when the printer has put the label out: it is there at the reply.
    EXPECT_EQ(Pictures(name).size(), 1u) << name;
    EXPECT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << name << ": " << reply;
    EXPECT_NE(reply.find("\"jobs\":["), std::string::npos) << reply;
    const std::vector<fs::path> pictures = Pictures(name);
    ASSERT_EQ(pictures.size(), 1u) << name;
    ExpectBatchOut(pictures, "OUT", 1, name);
    // Without Wait the reply is the one callers always had.
    Control(name, "slow 0");
    EXPECT_EQ(Print("/print?" + Piece("PLAIN", 1, 1, name)), PrintedReply()) << name;
    WaitForPictures(name, 2);
  }
  const std::string printers = Body(Get(port_, "/printers"));
  EXPECT_NE(printers.find("\"queue\":\"Net_TSPL\",\"state\":\"idle\""), std::string::npos)
      << printers;
  EXPECT_NE(printers.find("\"device\":\"socket://" + addresses_.at("Net_EPL") + "\""),
            std::string::npos)
      << printers;
}

TEST_F(NetworkPrinters, TroubleBeforeABatchIsToldAndTheLabelsComeOutOnceWhenReady) {
  ASSERT_NO_FATAL_FAILURE(Serve(19902));
  const struct Row {
    const char* command;
    const char* words;
  } rows[] = {{"paper-out", "paper out"}, {"head-open", "head open"}};
  for (const char* language : kLanguages) {
    const std::string name = std::string("Net_") + language;
    for (const Row& row : rows) {
      const std::string order = std::string(row.command) + "-" + language;
      const std::size_t before = Pictures(name).size();
      Control(name, row.command);
      const std::string reply = Print("/batchprint?" + Batch(order, 5, name) + "&Wait=printed");
      EXPECT_EQ(reply, ErrorReply("Printer " + name + ": " + row.words)) << name;
      EXPECT_EQ(Pictures(name).size(), before) << name << " " << row.command;
      // The station's reading of its printers (every 2 s) shows it too.
      EXPECT_TRUE(Eventually([&] {
        return Body(Get(port_, "/printer?name=" + name))
                   .find("\"message\":\"" + std::string(row.words) + "\"") != std::string::npos;
      })) << Body(Get(port_, "/printer?name=" + name));
      Control(name, "ready");
      // Nobody asks again: the station prints them on its own.
      std::vector<fs::path> pictures = WaitForPictures(name, before + 5);
      pictures.erase(pictures.begin(), pictures.begin() + static_cast<long>(before));
      ExpectBatchOut(pictures, order, 5, name);
    }
  }
}

TEST_F(NetworkPrinters, PaperOutDuringABatchKeepsTheRestQueuedInOrder) {
  ASSERT_NO_FATAL_FAILURE(Serve(19903));
  for (const char* language : kLanguages) {
    const std::string name = std::string("Net_") + language;
    const std::string order = std::string("D") + language;
    Control(name, "slow 0.7");
    auto caller = std::async(std::launch::async, [&] {
      return Print("/batchprint?" + Batch(order, 5, name) + "&Wait=printed");
    });
    WaitForPictures(name, 2);
    Control(name, "paper-out");
    EXPECT_EQ(caller.get(), ErrorReply("Printer " + name + ": paper out")) << name;
    const std::size_t outBefore = Pictures(name).size();
    EXPECT_LT(outBefore, 5u) << name;
    Control(name, "slow 0");
    Control(name, "ready");
    ExpectBatchOut(WaitForPictures(name, 5), order, 5, name);
  }
}

TEST_F(NetworkPrinters, ASilentPrinterIsOfflineAndLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(Serve(19904, /*cupsTimeout=*/2));
  for (const char* language : kLanguages) {
    const std::string name = std::string("Net_") + language;
    Control(name, "silent");
    const std::string reply = Print("/print?" + Piece("S", 1, 1, name) + "&Wait=printed");
    EXPECT_EQ(reply, ErrorReply("Printer " + name + ": offline")) << name;
    EXPECT_TRUE(Eventually([&] {
      return Body(Get(port_, "/printer?name=" + name)).find("\"reasons\":[\"offline-report\"]") !=
             std::string::npos;
    })) << Body(Get(port_, "/printer?name=" + name));
    Control(name, "answer");
    const std::vector<fs::path> pictures = WaitForPictures(name, 1);
    ASSERT_EQ(pictures.size(), 1u) << name;
    ExpectBatchOut(pictures, "S", 1, name);
  }
}

TEST_F(NetworkPrinters, AKilledStationPrintsEachQueuedLabelOnceAfterItsRestart) {
  ASSERT_NO_FATAL_FAILURE(Serve(19905));
  for (const char* language : kLanguages) Control(std::string("Net_") + language, "slow 0.7");
  for (const char* language : kLanguages) {
    const std::string name = std::string("Net_") + language;
    EXPECT_EQ(Print("/batchprint?" + Batch(std::string("K") + language, 5, name)), PrintedReply());
  }
  WaitForPictures("Net_ZPL", 1);
  ASSERT_EQ(::kill(program_->pid(), SIGKILL), 0);
  program_->WaitExit(10s);
  for (const char* language : kLanguages) Control(std::string("Net_") + language, "slow 0");
  program_->Start();
  ASSERT_TRUE(program_->WaitServing(port_)) << program_->Stderr();
  for (const char* language : kLanguages) {
    const std::string name = std::string("Net_") + language;
    WaitForPictures(name, 5);
  }
  // A label sent twice would come out a moment after the fifth.
  std::this_thread::sleep_for(2s);
  for (const char* language : kLanguages) {
    const std::string name = std::string("Net_") + language;
    ExpectBatchOut(Pictures(name), std::string("K") + language, 5, name);
  }
}

TEST_F(NetworkPrinters, TwoCallersPrintOnTwoPrintersSideBySide) {
  ASSERT_NO_FATAL_FAILURE(Serve(19906));
  Control("Net_ZPL", "slow 0.3");
  Control("Net_EPL", "slow 0.3");
  auto zpl = std::async(std::launch::async, [&] {
    return Print("/batchprint?" + Batch("Z", 3, "Net_ZPL") + "&Wait=printed");
  });
  auto epl = std::async(std::launch::async, [&] {
    return Print("/batchprint?" + Batch("E", 3, "Net_EPL") + "&Wait=printed");
  });
  const std::string zplReply = zpl.get();
  const std::string eplReply = epl.get();
  EXPECT_NE(zplReply.find("HTTP/1.1 200"), std::string::npos) << zplReply;
  EXPECT_NE(eplReply.find("HTTP/1.1 200"), std::string::npos) << eplReply;
  ExpectBatchOut(Pictures("Net_ZPL"), "Z", 3, "Net_ZPL");
  ExpectBatchOut(Pictures("Net_EPL"), "E", 3, "Net_EPL");
}

}  // namespace
}  // namespace printrelay::e2e
