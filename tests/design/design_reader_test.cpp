#include "design/design_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace printrelay::design {
namespace {

std::string Document(const std::string& objects,
                     const std::string& label =
                         R"(<Label-rectangle id="0" width="180mm" height="83mm" round="2pt">)"
                         R"(<Layout nx="1" ny="1"/></Label-rectangle>)") {
  return R"(<?xml version="1.0"?>
<Glabels-document xmlns="http://glabels.org/xmlns/3.0/">
  <Template brand="Custom" part="T1" size="Other" width="180mm" height="83mm">)" +
         label + R"(</Template>
  <Objects id="0" rotate="False">)" +
         objects + R"(</Objects>
  <Merge type="None"/>
</Glabels-document>)";
}

std::string Gzip(const std::string& bytes) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string MessageOf(const std::string& document) {
  try {
    ReadDesign(document, "my.glabels");
  } catch (const DesignError& error) {
    return error.what();
  }
  return "(read)";
}

TEST(DesignLengths, ReadEveryUnitGlabelsWrites) {
  const struct {
    const char* text;
    double points;
  } rows[] = {{"72pt", 72},
              {"1in", 72},
              {"25.4mm", 72},
              {"2.54cm", 72},
              {"6pc", 72},
              {"72", 72},
              {"-3mm", -3 * 72 / 25.4},
              {"1e1pt", 10},
              {" 4 mm ", 4 * 72 / 25.4}};
  for (const auto& row : rows) {
    ASSERT_TRUE(LengthInPoints(row.text).has_value()) << row.text;
    EXPECT_NEAR(*LengthInPoints(row.text), row.points, 1e-9) << row.text;
  }
  for (const char* bad : {"", "mm", "3 furlongs", "3mmm", "nan", "inf", "0x10pt"})
    EXPECT_FALSE(LengthInPoints(bad).has_value()) << bad;
}

TEST(DesignFields, SplitDollarBraces) {
  const struct {
    const char* text;
    TextPieces pieces;
  } rows[] = {
      {"", {}},
      {"plain", {{false, "plain"}}},
      {"${Code}", {{true, "Code"}}},
      {"No. ${OrderNO}-${CurPcs}!",
       {{false, "No. "}, {true, "OrderNO"}, {false, "-"}, {true, "CurPcs"}, {false, "!"}}},
      {"${}", {{false, "${}"}}},
      {"${open", {{false, "${open"}}},
      {"$ {x}", {{false, "$ {x}"}}},
  };
  for (const auto& row : rows) EXPECT_EQ(SplitFields(row.text), row.pieces) << row.text;
}

// Every place a design fills from a request names its field once, in the order first used.
TEST(DesignFields, MergeFieldNamesFromTextsBarcodesAndPictures) {
  const std::string objects = R"(
    <Object-text x="0" y="0" w="80mm" h="10mm">
      <Span font_family="DejaVu Sans" font_size="10">${Weight} kg for <Field name="Customer"/>
      <NL/>${Code} ${Weight}</Span>
    </Object-text>
    <Object-box x="0" y="0" w="5mm" h="5mm"/>
    <Object-image x="0" y="0" w="20pt" h="20pt" field="Photo"/>
    <Object-barcode x="0" y="0" w="30mm" h="30mm" style="IEC18004" backend="libqrencode"
                    text="False" checksum="True" data="${customer}/${Lot}"/>)";
  EXPECT_EQ(MergeFieldNames(ReadDesign(Document(objects), "my.glabels")),
            (std::vector<std::string>{"Weight", "Customer", "Code", "Photo", "customer", "Lot"}));
  EXPECT_TRUE(MergeFieldNames(ReadDesign(Document(""), "my.glabels")).empty());
}

TEST(DesignReader, ReadsEveryObjectKindInOrder) {
  const std::string objects = R"(
    <Object-box x="10mm" y="5mm" w="50mm" h="20mm" line_width="2pt" line_color="0x000000ff"
                fill_color="0xffffff00" a0="1" a1="0" a2="0" a3="1" a4="0" a5="0"/>
    <Object-ellipse x="1in" y="0" w="10pt" h="20pt" line_width="1pt" fill_color="0x000000ff"/>
    <Object-line x="0pt" y="10pt" dx="100pt" dy="0pt" line_width="3pt" line_color="0x000000ff"/>
    <Object-text x="70mm" y="10mm" w="80mm" h="10mm" justify="Center" valign="Bottom"
                 auto_shrink="True" a0="0" a1="1" a2="-1" a3="0" a4="5" a5="6">
      <Span font_family="DejaVu Sans" font_size="14" font_weight="Bold" font_italic="True"
            color="0xffffffff" line_spacing="1.5">Order <Field name="OrderNO"/> of ${Code}<NL/>2nd</Span>
    </Object-text>
    <Object-image x="0" y="0" w="20pt" h="20pt" src="logo.png"/>
    <Object-barcode x="10mm" y="40mm" w="80mm" h="20mm" style="Code128" backend="gnu-barcode"
                    text="False" checksum="True" color="0x000000ff" field="OrderNO"/>
    <Object-barcode x="0" y="0" w="30mm" h="30mm" style="IEC18004" backend="libqrencode"
                    text="False" checksum="True" data="https://x/${OrderNO}"/>)";
  for (const bool compressed : {false, true}) {
    const std::string bytes = compressed ? Gzip(Document(objects)) : Document(objects);
    const Design design = ReadDesign(bytes, "my.glabels");
    EXPECT_NEAR(design.width, 180 * 72 / 25.4, 1e-9);
    EXPECT_NEAR(design.height, 83 * 72 / 25.4, 1e-9);
    EXPECT_EQ(design.cornerRadius, 2);
    ASSERT_EQ(design.objects.size(), 7u);

    const auto& box = std::get<BoxObject>(design.objects[0].body);
    EXPECT_NEAR(design.objects[0].x, 10 * 72 / 25.4, 1e-9);
    EXPECT_EQ(box.lineWidth, 2);
    EXPECT_FALSE(box.fill.Visible());
    EXPECT_TRUE(box.line.Visible());
    EXPECT_EQ(design.objects[1].x, 72);
    EXPECT_EQ(std::get<EllipseObject>(design.objects[1].body).fill.rgba, 0x000000ffu);
    EXPECT_EQ(design.objects[2].w, 100);  // a line's dx
    EXPECT_EQ(std::get<LineObject>(design.objects[2].body).lineWidth, 3);

    const auto& text = std::get<TextObject>(design.objects[3].body);
    EXPECT_EQ(design.objects[3].matrix, (Affine{0, 1, -1, 0, 5, 6}));
    EXPECT_EQ(text.fontFamily, "DejaVu Sans");
    EXPECT_EQ(text.fontSize, 14);
    EXPECT_TRUE(text.bold);
    EXPECT_TRUE(text.italic);
    EXPECT_EQ(text.colour.rgba, 0xffffffffu);
    EXPECT_EQ(text.lineSpacing, 1.5);
    EXPECT_EQ(text.justify, Justify::Center);
    EXPECT_EQ(text.verticalAlign, VerticalAlign::Bottom);
    EXPECT_TRUE(text.autoShrink);
    ASSERT_EQ(text.lines.size(), 2u);
    EXPECT_EQ(text.lines[0],
              (TextPieces{{false, "Order "}, {true, "OrderNO"}, {false, " of "}, {true, "Code"}}));
    EXPECT_EQ(text.lines[1], (TextPieces{{false, "2nd"}}));

    EXPECT_EQ(std::get<ImageObject>(design.objects[4].body).source, "logo.png");
    const auto& code128 = std::get<BarcodeObject>(design.objects[5].body);
    EXPECT_EQ(code128.symbology, Symbology::Code128);
    EXPECT_EQ(code128.data, (TextPieces{{true, "OrderNO"}}));
    const auto& qr = std::get<BarcodeObject>(design.objects[6].body);
    EXPECT_EQ(qr.symbology, Symbology::QrCode);
    EXPECT_EQ(qr.data, (TextPieces{{false, "https://x/"}, {true, "OrderNO"}}));
  }
}

TEST(DesignReader, ReadsEveryLabelShape) {
  const struct {
    const char* label;
    LabelShape shape;
    double width, height;
  } rows[] = {
      {R"(<Label-rectangle id="0" width="4in" height="6in"><Layout nx="1" ny="1"/></Label-rectangle>)",
       LabelShape::Rectangle, 288, 432},
      {R"(<Label-ellipse id="0" width="100pt" height="50pt"><Layout nx="1" ny="1"/></Label-ellipse>)",
       LabelShape::Ellipse, 100, 50},
      {R"(<Label-round id="0" radius="1in"><Layout nx="1" ny="1"/></Label-round>)",
       LabelShape::Round, 144, 144},
      {R"(<Label-cd id="0" radius="60mm" hole="10mm"><Layout nx="1" ny="1"/></Label-cd>)",
       LabelShape::Cd, 120 * 72 / 25.4, 120 * 72 / 25.4},
  };
  for (const auto& row : rows) {
    const Design design = ReadDesign(Document("", row.label), "x");
    EXPECT_EQ(design.shape, row.shape) << row.label;
    EXPECT_NEAR(design.width, row.width, 1e-9) << row.label;
    EXPECT_NEAR(design.height, row.height, 1e-9) << row.label;
  }
}

TEST(DesignReader, ReadsEveryBarcodeStyleItDraws) {
  const struct {
    const char* backend;
    const char* style;
    Symbology symbology;
  } rows[] = {
      {"gnu-barcode", "Code128", Symbology::Code128},
      {"built-in", "Code39", Symbology::Code39},
      {"built-in", "Code39Ext", Symbology::Code39Extended},
      {"built-in", "EAN-13", Symbology::Ean13},
      {"libqrencode", "IEC18004", Symbology::QrCode},
      {"libiec16022", "IEC16022", Symbology::DataMatrix},
      {"zint", "GS1-128", Symbology::Gs1_128},
  };
  for (const auto& row : rows) {
    const Design design = ReadDesign(
        Document(std::string(R"(<Object-barcode x="0" y="0" w="1in" h="1in" backend=")") +
                 row.backend + R"(" style=")" + row.style +
                 R"(" text="True" checksum="False" data="1"/>)"),
        "x");
    EXPECT_EQ(std::get<BarcodeObject>(design.objects.at(0).body).symbology, row.symbology)
        << row.style;
  }
}

// What the station cannot draw as designed stops the reading, with the file and the object
// named: never left out, never drawn as something else.
TEST(DesignReader, RefusesWhatItCannotDrawNamingFileAndObject) {
  const std::string box = R"(<Object-box x="0" y="0" w="1in" h="1in"/>)";
  const struct {
    const char* name;
    std::string document;
    std::string message;
  } rows[] = {
      {"unknown object", Document(box + R"(<Object-star x="0" y="0"/>)"),
       "my.glabels: it holds an object the station does not draw: <Object-star> (line 4)"},
      {"unknown barcode style",
       Document(
           R"(<Object-barcode x="0" y="0" w="1in" h="1in" backend="built-in" style="POSTNET" text="False" checksum="True" data="1"/>)"),
       "my.glabels: Object-barcode 1 (line 4) is a barcode the station does not draw: style "
       "\"POSTNET\" of backend \"built-in\""},
      {"unknown backend",
       Document(
           R"(<Object-barcode x="0" y="0" w="1in" h="1in" backend="mystery" style="Code128" text="False" checksum="True" data="1"/>)"),
       "backend \"mystery\""},
      {"unreadable length", Document(R"(<Object-box x="3 furlongs" y="0" w="1in" h="1in"/>)"),
       "my.glabels: Object-box 1 (line 4) has an unreadable x \"3 furlongs\""},
      {"missing size", Document(R"(<Object-box x="0" y="0" w="1in"/>)"),
       "my.glabels: Object-box 1 (line 4) has no h"},
      {"shadow", Document(R"(<Object-box x="0" y="0" w="1in" h="1in" shadow="True"/>)"),
       "has a shadow"},
      {"colour from a field",
       Document(R"(<Object-box x="0" y="0" w="1in" h="1in" fill_color_field="Colour"/>)"),
       "takes its colour from a merge field"},
      {"turned label",
       std::string(
           R"(<Glabels-document><Template brand="a" part="b"><Label-rectangle id="0" width="1in" height="2in"/></Template><Objects id="0" rotate="True"/></Glabels-document>)"),
       "my.glabels: its label is turned"},
      {"no template", R"(<Glabels-document><Objects id="0" rotate="False"/></Glabels-document>)",
       "my.glabels: it names no label"},
      {"not gLabels", "<svg/>",
       "my.glabels: it is not a gLabels 3 document (its first element is <svg>)"},
      {"empty", "\n", "my.glabels: it is empty"},
      {"comment only", "<!-- x -->", "my.glabels: it is not well-formed XML"},
      {"not XML", "<Glabels-document><Template>", "my.glabels: it is not well-formed XML (line 1"},
      {"cut gzip", Gzip(Document(box)).substr(0, 40), "my.glabels: its gzip stream is"},
      {"image with nothing", Document(R"(<Object-image x="0" y="0" w="1in" h="1in"/>)"),
       "names no picture"},
      {"styled inner span",
       Document(
           R"(<Object-text x="0" y="0" w="1in" h="1in" justify="Left" valign="Top"><Span>a<Span font_size="30">b</Span></Span></Object-text>)"),
       "<Span> with a style of its own"},
      {"bad colour", Document(R"(<Object-box x="0" y="0" w="1in" h="1in" line_color="blue"/>)"),
       "unreadable line_color \"blue\""},
      {"bad justify",
       Document(
           R"(<Object-text x="0" y="0" w="1in" h="1in" justify="Full" valign="Top"><Span>a</Span></Object-text>)"),
       "unreadable justify \"Full\""},
  };
  for (const auto& row : rows) {
    const std::string message = MessageOf(row.document);
    EXPECT_NE(message.find(row.message), std::string::npos) << row.name << ": " << message;
  }
}

TEST(DesignReader, KeepsEmbeddedPicturesByName) {
  std::string document = Document(R"(<Object-image x="0" y="0" w="1in" h="1in" src="logo"/>)");
  document.insert(document.find("</Glabels-document>"),
                  R"(<Data><Pixdata name="logo" encoding="Base64">R2RrUAAA</Pixdata></Data>)");
  const Design design = ReadDesign(document, "x");
  EXPECT_EQ(design.embedded.at("logo"), std::string("GdkP\0\0", 6));
  document.replace(document.find("R2RrUAAA"), 8, "R2R!!!");
  EXPECT_NE(MessageOf(document).find("its picture \"logo\" is not readable base64"),
            std::string::npos);
}

TEST(DesignReader, RefusesADocumentThatInflatesPastItsLimit) {
  EXPECT_THROW(InflateIfGzip(Gzip(std::string(1 << 20, ' ')), 1 << 16), DesignError);
  EXPECT_EQ(InflateIfGzip(Gzip("abc"), 16), "abc");
  EXPECT_EQ(InflateIfGzip("plain", 16), "plain");
}

}  // namespace
}  // namespace printrelay::design
