// Labels drawn from a gLabels design ([Label] Design=) end to end: the real program on the
// virtual label printer, each label read back from the job file the simulated printer keeps.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

#include "harness.h"

namespace printrelay::e2e {
namespace {

std::string DesignDocument(const std::string& objects) {
  return R"(<?xml version="1.0"?>
<Glabels-document xmlns="http://glabels.org/xmlns/3.0/">
  <Template brand="Test" part="P" size="Other" width="100mm" height="50mm">
    <Label-rectangle id="0" width="100mm" height="50mm" round="0pt" x_waste="0pt" y_waste="0pt">
      <Layout nx="1" ny="1" x0="0pt" y0="0pt" dx="0pt" dy="0pt"/>
    </Label-rectangle>
  </Template>
  <Objects id="0" rotate="False">)" +
         objects + R"(</Objects>
  <Merge type="None"/>
</Glabels-document>
)";
}

const char* kIdentity = R"( a0="1" a1="0" a2="0" a3="1" a4="0" a5="0")";

std::string Text(const std::string& content) {
  return std::string(R"(<Object-text x="5mm" y="3mm" w="90mm" h="8mm" justify="Left" valign="Top" )"
                     R"(auto_shrink="True")") +
         kIdentity +
         R"(><Span font_family="DejaVu Sans" font_size="12" font_weight="Regular" )"
         R"(font_italic="False" color="0x000000ff" line_spacing="1">)" +
         content + "</Span></Object-text>";
}

std::string Barcode(const std::string& style, const std::string& backend, const std::string& place,
                    const std::string& data) {
  return R"(<Object-barcode )" + place + R"( style=")" + style + R"(" backend=")" + backend +
         R"(" text="False" checksum="True" color="0x000000ff" )" + data + kIdentity + "/>";
}

const std::string kShippingObjects =
    Text("Code ${Code} piece ${CurPcs} of ${SumPcs}") +
    Barcode("Code128", "gnu-barcode", R"(x="5mm" y="14mm" w="60mm" h="15mm")",
            R"(field="OrderNO")") +
    Barcode("IEC18004", "libqrencode", R"(x="70mm" y="14mm" w="25mm" h="25mm")",
            R"(data="Q-${OrderNO}")");

class Designs : public ::testing::Test {
 protected:
  void SetUp() override {
    PRINTRELAY_NEED(Missing({"pdftoppm", "pdftotext", "zbarimg", "lpstat"}));
    printer_ = std::make_unique<VirtualPrinter>();
    ASSERT_TRUE(printer_->started()) << printer_->startError();
    queue_ = printer_->queues()[1];
    work_ = std::make_unique<TempDir>("designs");
  }
  void TearDown() override {
    if (HasFailure() && program_) std::cout << "[ diag   ] stderr:\n" << program_->Stderr();
  }
  // A copy with the design file beside its settings, serving on the port.
  Program* Start(int port, const std::string& design) {
    program_ = std::make_unique<Program>(
        printer_.get(),
        ProgramOptions{{}, SettingsFor(port, 1) + "[Label]\nDesign=label.glabels\n"});
    WriteDesign(design);
    program_->Start();
    return program_.get();
  }
  void WriteDesign(const std::string& document) {
    std::ofstream(program_->dir() / "label.glabels", std::ios::binary) << document;
  }
  // What zbarimg reads on the whole page, one "TYPE:data" line per symbol, and its text layer.
  std::string Barcodes(const fs::path& pdf) {
    const fs::path png = RenderPage(pdf, work_->path());
    return RunCommand("zbarimg -q " + ShellQuote(png.string()) + " | sort").out;
  }
  std::string Texts(const fs::path& pdf) {
    return RunCommand("pdftotext " + ShellQuote(pdf.string()) + " -").out;
  }

  std::unique_ptr<VirtualPrinter> printer_;
  std::string queue_;
  std::unique_ptr<TempDir> work_;
  std::unique_ptr<Program> program_;
};

// A batch prints its numbered labels from the design: texts and barcodes filled from the
// request's fields, one label per piece.
TEST_F(Designs, ABatchPrintsEachPieceFromTheDesign) {
  constexpr int kPort = 19801;
  Program* program = Start(kPort, DesignDocument(kShippingObjects));
  ASSERT_TRUE(program->WaitServing(kPort)) << program->Stderr();
  EXPECT_NE(program->Stderr().find("labels are drawn from the design"), std::string::npos);
  const RawReply reply = Get(kPort, "/batchprint?Code=A-0123&OrderNO=A7&SumPcs=2");
  EXPECT_EQ(reply.bytes, PrintedReply());
  const auto jobs = printer_->WaitForJobFiles(queue_, 2, 90s);
  ASSERT_EQ(jobs.size(), 2u);
  for (int piece = 1; piece <= 2; ++piece) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    const std::string order = "A7-" + std::to_string(piece);
    EXPECT_EQ(Barcodes(jobs[piece - 1]), "CODE-128:" + order + "\nQR-Code:Q-" + order + "\n");
    EXPECT_NE(Texts(jobs[piece - 1]).find("Code A-0123 piece " + std::to_string(piece) + " of 2"),
              std::string::npos)
        << Texts(jobs[piece - 1]);
  }
}

// Data a barcode of the design cannot hold is refused with status 500 naming the field, and
// nothing prints; the next good request prints.
TEST_F(Designs, DataTheDesignCannotHoldIsRefusedNamingTheField) {
  constexpr int kPort = 19802;
  Program* program = Start(
      kPort, DesignDocument(Barcode("EAN-13", "built-in", R"(x="5mm" y="5mm" w="50mm" h="20mm")",
                                    R"(field="Code")")));
  ASSERT_TRUE(program->WaitServing(kPort)) << program->Stderr();
  const RawReply refused = Get(kPort, "/print?Code=NOT-DIGITS&OrderNO=E1&SumPcs=1&CurPcs=1");
  EXPECT_EQ(ParseResponse(refused.bytes).status, 500) << refused.bytes;
  EXPECT_NE(refused.bytes.find("The field Code cannot be drawn as EAN-13"), std::string::npos)
      << refused.bytes;
  EXPECT_EQ(Get(kPort, "/print?Code=5901234123457&OrderNO=E2&SumPcs=1&CurPcs=1").bytes,
            PrintedReply());
  const auto jobs = printer_->WaitForJobFiles(queue_, 1, 90s);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(Barcodes(jobs[0]), "EAN-13:5901234123457\n");
}

// A design the station cannot draw stops start-up, naming the file and the object.
TEST_F(Designs, ADesignItCannotDrawStopsStartUp) {
  constexpr int kPort = 19803;
  Program* program = Start(kPort, DesignDocument(R"(<Object-star x="0" y="0"/>)"));
  const auto status = program->WaitExit(20s);
  ASSERT_TRUE(status) << program->Stderr();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_NE(program->Stderr().find("label.glabels: it holds an object the station does not draw: "
                                   "<Object-star>"),
            std::string::npos);
  EXPECT_FALSE(PortAccepts(kPort));
}

// A design changed on disk is read again at the next label, and said; a broken change keeps the
// last good design and says why.
TEST_F(Designs, AChangedDesignIsReadAgainAndABrokenOneKeepsTheLast) {
  constexpr int kPort = 19804;
  Program* program = Start(kPort, DesignDocument(Text("First ${Code}")));
  ASSERT_TRUE(program->WaitServing(kPort)) << program->Stderr();
  const struct {
    const char* name;
    std::string document;
    std::string said;
    std::string printed;
  } steps[] = {
      {"as started", "", "", "First R1"},
      {"changed", DesignDocument(Text("Second ${Code}")), "read again after a change", "Second R2"},
      {"broken", "<Glabels-document>", "changed but cannot be used", "Second R3"},
  };
  size_t printed = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (!step.document.empty()) WriteDesign(step.document);
    const std::string code = "R" + std::to_string(printed + 1);
    EXPECT_EQ(Get(kPort, "/print?Code=" + code + "&OrderNO=O&SumPcs=1&CurPcs=1").bytes,
              PrintedReply());
    const auto jobs = printer_->WaitForJobFiles(queue_, ++printed, 90s);
    ASSERT_EQ(jobs.size(), printed);
    EXPECT_NE(Texts(jobs.back()).find(step.printed), std::string::npos) << Texts(jobs.back());
    if (!step.said.empty()) EXPECT_TRUE(program->WaitStderr(step.said));
  }
}

// A printer section's design draws the labels for its queue; the others keep [Label] Design.
TEST_F(Designs, APrinterSectionsDesignDrawsItsQueuesLabels) {
  constexpr int kPort = 19807;
  const std::string other = printer_->queues()[0];
  program_ = std::make_unique<Program>(
      printer_.get(),
      ProgramOptions{{},
                     "[Printer]\nIndex=1\nAllowed=*\n[Server]\nPort=" + std::to_string(kPort) +
                         "\n[Label]\nDesign=label.glabels\n[Printer:" + other +
                         "]\nDesign=other.glabels\n"});
  WriteDesign(DesignDocument(Text("Main ${Code}")));
  std::ofstream(program_->dir() / "other.glabels", std::ios::binary)
      << DesignDocument(Text("Other ${Code}"));
  program_->Start();
  ASSERT_TRUE(program_->WaitServing(kPort)) << program_->Stderr();
  EXPECT_EQ(Get(kPort, "/print?Code=M1&OrderNO=O&SumPcs=1&CurPcs=1").bytes, PrintedReply());
  EXPECT_EQ(Get(kPort, "/print?Code=S1&OrderNO=O&SumPcs=1&CurPcs=1&Printer=" + other).bytes,
            PrintedReply());
  const auto main = printer_->WaitForJobFiles(queue_, 1, 90s);
  const auto second = printer_->WaitForJobFiles(other, 1, 90s);
  ASSERT_EQ(main.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(Texts(main[0]).find("Main M1"), std::string::npos) << Texts(main[0]);
  EXPECT_NE(Texts(second[0]).find("Other S1"), std::string::npos) << Texts(second[0]);
}

// The PNG a /preview reply carries, saved in the work folder; empty when it is none.
fs::path SavedPicture(const RawReply& reply, const fs::path& folder, const std::string& name) {
  const size_t body = reply.bytes.find("\r\n\r\n");
  if (body == std::string::npos || reply.bytes.find("Content-Type: image/png") > body) return {};
  const fs::path path = folder / (name + ".png");
  std::ofstream(path, std::ios::binary) << reply.bytes.substr(body + 4);
  return path;
}

// GET /preview answers the label a print request would print, as a PNG, printing nothing: from
// the design when there is one, else the built-in label; data the label cannot hold is refused
// as /print refuses it, and with a token set it needs the token as /print does.
TEST_F(Designs, PreviewShowsTheLabelAndPrintsNothing) {
  constexpr int kPort = 19805;
  constexpr int kBuiltInPort = 19806;
  Program* program = Start(kPort, DesignDocument(kShippingObjects));
  ASSERT_TRUE(program->WaitServing(kPort)) << program->Stderr();
  Program builtIn(printer_.get(),
                  ProgramOptions{{},
                                 "[Printer]\nIndex=1\n[Server]\nPort=" +
                                     std::to_string(kBuiltInPort) + "\nToken=secret\n"});
  builtIn.Start();
  ASSERT_TRUE(builtIn.WaitServing(kBuiltInPort)) << builtIn.Stderr();

  const struct {
    const char* name;
    int port;
    std::string target;
    int status;
    std::string read;  // what zbarimg reads on the picture, or a part of the error's text
  } rows[] = {
      {"design", kPort, "/preview?Code=A-0123&OrderNO=P1&SumPcs=2&CurPcs=1", 200,
       "CODE-128:P1\nQR-Code:Q-P1\n"},
      {"built-in label", kBuiltInPort, "/preview?Code=A-0123&OrderNO=P2&Token=secret", 200,
       "CODE-128:P2\n"},
      {"built-in label without the token", kBuiltInPort, "/preview?OrderNO=P3", 403, ""},
      {"order number too long for the built-in label", kBuiltInPort,
       "/preview?Token=secret&OrderNO=" + std::string(40, 'A'), 500,
       "The order number is too long for the label"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const RawReply reply = Get(row.port, row.target);
    ASSERT_EQ(ParseResponse(reply.bytes).status, row.status) << reply.bytes.substr(0, 300);
    if (row.status != 200) {
      EXPECT_NE(reply.bytes.find(row.read), std::string::npos) << reply.bytes;
      continue;
    }
    const fs::path png = SavedPicture(reply, work_->path(), row.name);
    ASSERT_FALSE(png.empty()) << reply.bytes.substr(0, 300);
    // zbar reports only one of two equal symbols: the built-in label's two barcodes read once.
    EXPECT_EQ(RunCommand("zbarimg -q " + ShellQuote(png.string()) + " | sort -u").out, row.read);
  }
  // Nothing printed: the first label on the printer is the one printed now.
  EXPECT_EQ(Get(kPort, "/print?Code=A-0123&OrderNO=AFTER&SumPcs=1&CurPcs=1").bytes, PrintedReply());
  const auto jobs = printer_->WaitForJobFiles(queue_, 1, 90s);
  ASSERT_FALSE(jobs.empty());
  EXPECT_NE(Barcodes(jobs[0]).find("CODE-128:AFTER"), std::string::npos);
  EXPECT_EQ(printer_->JobFiles(queue_).size(), 1u);
  builtIn.Terminate();
}

// The status page's picture of the last label is the design's, drawn again as it printed.
TEST_F(Designs, TheLastLabelsPictureIsDrawnFromTheDesign) {
  constexpr int kPort = 19807;
  Program* program = Start(kPort, DesignDocument(kShippingObjects));
  ASSERT_TRUE(program->WaitServing(kPort)) << program->Stderr();
  ASSERT_EQ(Get(kPort, "/print?Code=A-0123&OrderNO=PIC-1&SumPcs=1&CurPcs=1").bytes, PrintedReply());
  const RawReply reply = Get(kPort, "/lastlabel.png");
  ASSERT_EQ(ParseResponse(reply.bytes).status, 200) << reply.bytes.substr(0, 300);
  const fs::path png = SavedPicture(reply, work_->path(), "last");
  ASSERT_FALSE(png.empty()) << reply.bytes.substr(0, 300);
  EXPECT_EQ(RunCommand("zbarimg -q " + ShellQuote(png.string()) + " | sort").out,
            "CODE-128:PIC-1\nQR-Code:Q-PIC-1\n");
}

// A design's fields beyond the eight are filled from the request's parameters of the same
// name, on the label and its preview; the job's record keeps them, and a repeat of its
// RequestId with one of them changed is refused.
TEST_F(Designs, FieldsBeyondTheEightAreFilledKeptAndTellRepeatsApart) {
  constexpr int kPort = 19551;
  Program* program = Start(
      kPort,
      DesignDocument(Text("Weight ${Weight} kg for ${Customer} (${Lot})") +
                     Barcode("IEC18004", "libqrencode", R"(x="70mm" y="14mm" w="25mm" h="25mm")",
                             R"(data="${customer}/${WEIGHT}")")));
  ASSERT_TRUE(program->WaitServing(kPort)) << program->Stderr();
  const std::string fields = "OrderNO=W1&SumPcs=1&CurPcs=1&weight=12.5&Customer=ACME+Ltd";

  const RawReply preview = Get(kPort, "/preview?" + fields);
  ASSERT_EQ(ParseResponse(preview.bytes).status, 200) << preview.bytes.substr(0, 300);
  const fs::path png = SavedPicture(preview, work_->path(), "extra");
  EXPECT_EQ(RunCommand("zbarimg -q " + ShellQuote(png.string())).out, "QR-Code:ACME Ltd/12.5\n");

  const RawReply printed = Get(kPort, "/print?RequestId=x1&" + fields);
  ASSERT_EQ(ParseResponse(printed.bytes).status, 200) << printed.bytes;
  const auto jobs = printer_->WaitForJobFiles(queue_, 1, 90s);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_NE(Texts(jobs[0]).find("Weight 12.5 kg for ACME Ltd ()"), std::string::npos)
      << Texts(jobs[0]);
  EXPECT_EQ(Barcodes(jobs[0]), "QR-Code:ACME Ltd/12.5\n");

  const std::string record = Get(kPort, "/jobs/x1").bytes;
  EXPECT_NE(record.find(R"("CurPcs":"1","Customer":"ACME Ltd","Weight":"12.5"},)"),
            std::string::npos)
      << record;
  EXPECT_EQ(Get(kPort, "/print?RequestId=x1&" + fields).bytes, printed.bytes);
  const RawReply changed = Get(kPort, "/print?RequestId=x1&" + fields + "0");
  EXPECT_EQ(ParseResponse(changed.bytes).status, 422) << changed.bytes;
  EXPECT_EQ(printer_->JobFiles(queue_).size(), 1u);
}

}  // namespace
}  // namespace printrelay::e2e
