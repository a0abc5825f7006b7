#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "languages/printer_language.h"
#include "languages/printer_status.h"
#include "support/virtual_printer.h"

namespace printrelay {
namespace {

namespace fs = std::filesystem;
using testing::VirtualPrinter;
using testing::VirtualPrinterOptions;

struct NetworkPrinter {
  const char* name;
  PrinterLanguage language;
  const char* extension;
};
const NetworkPrinter kPrinters[] = {
    {"Net_ZPL", PrinterLanguage::Zpl, ".zpl"},
    {"Net_TSPL", PrinterLanguage::Tspl, ".tspl"},
    {"Net_EPL", PrinterLanguage::Epl, ".epl"},
};

const LabelStock kStock{50.0, 15.0, 2.0, 203};

VirtualPrinterOptions Network() {
  VirtualPrinterOptions options;
  options.network = true;
  return options;
}

// A picture with noise, runs and a width that is not whole bytes, as a label's would be.
MonoPicture Sample(int seed) {
  MonoPicture picture(397, 113);
  std::mt19937 random(seed);
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x)
      if (y < 30 ? random() % 3 == 0 : (x / 9 + y / 4) % 3 == 0) picture.SetBlack(x, y);
  return picture;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A P4 picture read back.
MonoPicture ReadPbm(const fs::path& path) {
  const std::string bytes = ReadAll(path);
  // "P4\n<width> <height>\n" and then the rows: one line feed ends the header.
  int width = 0, height = 0;
  const std::size_t sizeEnd = bytes.find('\n', 3);
  if (bytes.compare(0, 3, "P4\n") != 0 || sizeEnd == std::string::npos ||
      std::sscanf(bytes.substr(3, sizeEnd - 3).c_str(), "%d %d", &width, &height) != 2)
    return {};
  const std::size_t header = sizeEnd + 1;
  MonoPicture picture(width, height);
  if (bytes.size() != header + picture.bits.size()) return {};
  std::copy(bytes.begin() + header, bytes.end(), picture.bits.begin());
  return picture;
}

// The printed picture is the drawn one in whole bytes: its dots, and white to the byte's end.
void ExpectSamePicture(const MonoPicture& printed, const MonoPicture& drawn) {
  ASSERT_EQ(printed.width, drawn.RowBytes() * 8);
  ASSERT_EQ(printed.height, drawn.height);
  int wrong = 0;
  for (int y = 0; y < printed.height; ++y)
    for (int x = 0; x < printed.width; ++x)
      wrong += printed.Black(x, y) != (x < drawn.width && drawn.Black(x, y));
  EXPECT_EQ(wrong, 0);
}

// One connection to a printer's raw port, as a station holds it.
class RawConnection {
 public:
  RawConnection(const std::string& address, PrinterLanguage language) : language_(language) {
    const std::size_t colon = address.rfind(':');
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    inet_pton(AF_INET, address.substr(0, colon).c_str(), &in.sin_addr);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0)
      throw std::runtime_error("cannot connect to " + address);
  }
  ~RawConnection() { close(fd_); }

  void Send(const std::string& bytes) {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }

  // Asks for the printer's status; nullopt-like false when no whole reply came within `wait`.
  bool Status(PrinterStatus& status, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    Send(StatusQuery(language_));
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const PrinterStatusReading reading = ReadStatusReply(language_, received_);
      if (reading.state == StatusReplyState::Complete) {
        status = reading.status;
        received_.erase(0, reading.length);
        return true;
      }
      if (reading.state == StatusReplyState::Malformed) {
        ADD_FAILURE() << reading.error;
        return false;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return false;
      char chunk[256];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      received_.append(chunk, std::size_t(n));
    }
  }

  // Polls as a station does until the printer reports its labels out.
  bool WaitUntilOut() {
    PrinterStatus status;
    for (int i = 0; i < 2000; ++i) {
      if (!Status(status)) return false;
      if (LabelsOut(status)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  PrinterLanguage language_;
  int fd_ = -1;
  std::string received_;
};

// The station's own encoding of a label goes in; once the printer says it is out, the picture
// it kept is the drawn one dot for dot and its bytes are the ones sent.
TEST(NetworkPrinter, PrintsTheStationsLabelAsDrawn) {
  VirtualPrinter printers(Network());
  for (const NetworkPrinter& p : kPrinters) {
    SCOPED_TRACE(p.name);
    const MonoPicture drawn = Sample(static_cast<int>(p.language));
    const std::string label = EncodeLabel(p.language, drawn, kStock);
    RawConnection connection(printers.NetworkAddress(p.name), p.language);
    connection.Send(label);
    ASSERT_TRUE(connection.WaitUntilOut());
    const auto pictures = printers.WaitForNetworkLabels(p.name, 1);
    ASSERT_EQ(pictures.size(), 1u);
    ExpectSamePicture(ReadPbm(pictures[0]), drawn);
    // The label's bytes as sent; ZPL's line end after ^XZ belongs to no label.
    std::string sent = label;
    if (p.language == PrinterLanguage::Zpl && sent.back() == '\n') sent.pop_back();
    EXPECT_EQ(ReadAll(fs::path(pictures[0]).replace_extension(p.extension)), sent);
    EXPECT_EQ(printers.NetworkCommand(p.name, "state"), "printed=1 buffered=0 trouble=-");
  }
}

// Each trouble the control port sets is what the status query reports, in the station's
// words, and `ready` clears it.
TEST(NetworkPrinter, ReportsEachTroubleByItsLanguagesStatus) {
  VirtualPrinter printers(Network());
  struct Row {
    const char* command;
    const char* zpl;  // ZPL's host status has no jam flag: the printer sees no paper
    const char* others;
  };
  const Row rows[] = {
      {"paper-out", "paper out", "paper out"},    {"head-open", "head open", "head open"},
      {"ribbon-out", "ribbon out", "ribbon out"}, {"pause", "paused", "paused"},
      {"jam", "paper out", "paper jam"},
  };
  for (const NetworkPrinter& p : kPrinters) {
    RawConnection connection(printers.NetworkAddress(p.name), p.language);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(p.name) + " " + row.command);
      ASSERT_EQ(printers.NetworkCommand(p.name, row.command), "ok");
      PrinterStatus status;
      ASSERT_TRUE(connection.Status(status));
      const std::string expected = p.language == PrinterLanguage::Zpl ? row.zpl : row.others;
      // EPL reports paper and ribbon out with one code.
      EXPECT_EQ(Trouble(status),
                p.language == PrinterLanguage::Epl && std::string(row.command) == "ribbon-out"
                    ? "paper out"
                    : expected);
      ASSERT_EQ(printers.NetworkCommand(p.name, "ready"), "ok");
      ASSERT_TRUE(connection.Status(status));
      EXPECT_EQ(Trouble(status), "");
      EXPECT_TRUE(LabelsOut(status));
    }
  }
  EXPECT_EQ(printers.NetworkCommand("Net_ZPL", "fly"), "error: unknown command 'fly'");
}

// With paper out a label waits in the printer, reported as waiting; once paper is loaded it
// comes out, once.
TEST(NetworkPrinter, PaperOutKeepsTheLabelUntilReady) {
  VirtualPrinter printers(Network());
  for (const NetworkPrinter& p : kPrinters) {
    SCOPED_TRACE(p.name);
    ASSERT_EQ(printers.NetworkCommand(p.name, "paper-out"), "ok");
    RawConnection connection(printers.NetworkAddress(p.name), p.language);
    const MonoPicture drawn = Sample(11);
    connection.Send(EncodeLabel(p.language, drawn, kStock));
    std::string state;
    for (int i = 0; i < 2000 && state.find("buffered=1") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      state = printers.NetworkCommand(p.name, "state");
    }
    EXPECT_EQ(state, "printed=0 buffered=1 trouble=paper out");
    PrinterStatus status;
    ASSERT_TRUE(connection.Status(status));
    EXPECT_EQ(Trouble(status), "paper out");
    EXPECT_FALSE(LabelsOut(status));
    if (p.language == PrinterLanguage::Zpl) {
      EXPECT_EQ(status.formatsInBuffer, 1);
      EXPECT_EQ(status.labelsRemaining, 1);
    }
    if (p.language == PrinterLanguage::Tspl) EXPECT_TRUE(status.printing);
    // Several label times go by: still nothing printed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(printers.NetworkCommand(p.name, "state"), "printed=0 buffered=1 trouble=paper out");

    ASSERT_EQ(printers.NetworkCommand(p.name, "ready"), "ok");
    ASSERT_TRUE(connection.WaitUntilOut());
    const auto pictures = printers.WaitForNetworkLabels(p.name, 1);
    ASSERT_EQ(pictures.size(), 1u);
    ExpectSamePicture(ReadPbm(pictures[0]), drawn);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(printers.WaitForNetworkLabels(p.name, 2, std::chrono::seconds(0)).size(), 1u);
    EXPECT_EQ(printers.NetworkCommand(p.name, "state"), "printed=1 buffered=0 trouble=-");
  }
}

// A silent printer answers nothing until told to answer again; the query it held is answered
// then.
TEST(NetworkPrinter, SilentAnswersNothingUntilAnswer) {
  VirtualPrinter printers(Network());
  for (const NetworkPrinter& p : kPrinters) {
    SCOPED_TRACE(p.name);
    RawConnection connection(printers.NetworkAddress(p.name), p.language);
    ASSERT_EQ(printers.NetworkCommand(p.name, "silent"), "ok");
    PrinterStatus status;
    EXPECT_FALSE(connection.Status(status, std::chrono::milliseconds(300)));
    ASSERT_EQ(printers.NetworkCommand(p.name, "answer"), "ok");
    ASSERT_TRUE(connection.Status(status));
    EXPECT_TRUE(LabelsOut(status));
  }
}

}  // namespace
}  // namespace printrelay
