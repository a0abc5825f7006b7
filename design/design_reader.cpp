#include "design/design_reader.h"

#include <zlib.h>

#include <QByteArray>
#include <QString>
#include <QXmlStreamReader>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <utility>

namespace printrelay::design {
namespace {

// A design is a few kilobytes to a few megabytes (embedded pictures); more than this inflated
// is a damaged or hostile file, not a label.
constexpr std::size_t kMaxDocumentBytes = 64u << 20;
// Objects beyond this many are no label anyone designed; the limit keeps one bad file from
// costing seconds at every print.
constexpr std::size_t kMaxObjects = 10000;
// Lengths past this (about 3.5 m) are a typo or damage; they would only make pictures no
// printer can hold.
constexpr double kMaxLengthPoints = 10000;

std::string ToStd(QStringView text) { return text.toString().toStdString(); }

class Reader {
 public:
  Reader(std::string_view bytes, std::string_view fileName)
      : xml_(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()))),
        fileName_(fileName),
        blank_(bytes.find_first_not_of(" \t\r\n") == std::string_view::npos) {}

  Design Read() {
    if (xml_.device() == nullptr && IsBlank()) Fail("it is empty");
    if (!NextElement()) Fail("it holds no gLabels document");
    if (xml_.name() != u"Glabels-document")
      Fail("it is not a gLabels 3 document (its first element is <" + ToStd(xml_.name()) + ">)");
    bool haveTemplate = false, haveObjects = false;
    while (NextChild()) {
      const QStringView name = xml_.name();
      if (name == u"Template") {
        ReadTemplate();
        haveTemplate = true;
      } else if (name == u"Objects") {
        if (haveObjects) Fail("it holds more than one set of objects (a double-sided label)");
        ReadObjects();
        haveObjects = true;
      } else if (name == u"Data") {
        ReadData();
      } else {
        xml_.skipCurrentElement();  // Merge: the station fills fields from the request
      }
    }
    if (xml_.hasError()) FailXml();
    if (!haveTemplate) Fail("it names no label (no <Template>)");
    if (design_.width <= 0 || design_.height <= 0) Fail("its label has no size");
    return std::move(design_);
  }

 private:
  [[noreturn]] void Fail(const std::string& why) const {
    throw DesignError(std::string(fileName_) + ": " + why);
  }
  [[noreturn]] void FailXml() const {
    Fail("it is not well-formed XML (line " + std::to_string(xml_.lineNumber()) + ": " +
         xml_.errorString().toStdString() + ")");
  }
  bool IsBlank() const { return blank_; }
  std::string Where() const { return "(line " + std::to_string(xml_.lineNumber()) + ")"; }

  // The next start element in document order; false at the end or on an error.
  bool NextElement() {
    while (!xml_.atEnd()) {
      if (xml_.readNext() == QXmlStreamReader::StartElement) return true;
    }
    if (xml_.hasError()) FailXml();
    return false;
  }
  // The next child element of the element just opened; false at its end.
  bool NextChild() {
    const bool found = xml_.readNextStartElement();
    if (!found && xml_.hasError()) FailXml();
    return found;
  }

  std::optional<QString> Attribute(QStringView name) const {
    const QXmlStreamAttributes attributes = xml_.attributes();
    for (const QXmlStreamAttribute& attribute : attributes) {
      if (attribute.name() == name && attribute.namespaceUri().isEmpty())
        return attribute.value().toString();
    }
    return std::nullopt;
  }
  std::string Text(QStringView name, const std::string& fallback = {}) const {
    const auto value = Attribute(name);
    return value ? ToStd(*value) : fallback;
  }

  double Length(QStringView name, const std::string& what, double fallback, bool required) {
    const auto value = Attribute(name);
    if (!value) {
      if (required) Fail(what + " has no " + ToStd(name) + "");
      return fallback;
    }
    const std::string text = ToStd(*value);
    const auto points = LengthInPoints(text);
    if (!points || std::fabs(*points) > kMaxLengthPoints)
      Fail(what + " has an unreadable " + ToStd(name) + " \"" + text + "\"");
    return *points;
  }

  double Number(QStringView name, const std::string& what, double fallback) {
    const auto value = Attribute(name);
    if (!value) return fallback;
    const std::string text = ToStd(*value);
    double number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(number) ||
        std::fabs(number) > 1e6)
      Fail(what + " has an unreadable " + ToStd(name) + " \"" + text + "\"");
    return number;
  }

  bool Boolean(QStringView name, const std::string& what, bool fallback) {
    const auto value = Attribute(name);
    if (!value) return fallback;
    if (*value == u"True" || *value == u"true" || *value == u"1") return true;
    if (*value == u"False" || *value == u"false" || *value == u"0") return false;
    Fail(what + " has an unreadable " + ToStd(name) + " \"" + ToStd(*value) + "\"");
  }

  template <typename Value>
  Value Choice(QStringView name, const std::string& what, Value fallback,
               std::initializer_list<std::pair<std::string_view, Value>> choices) {
    const auto value = Attribute(name);
    if (!value) return fallback;
    const std::string text = ToStd(*value);
    for (const auto& [spelling, choice] : choices) {
      if (spelling == text) return choice;
    }
    Fail(what + " has an unreadable " + ToStd(name) + " \"" + text + "\"");
  }

  // gLabels writes colours as 0xRRGGBBAA; decimal and octal are read as C reads them.
  Colour ColourOf(QStringView name, const std::string& what, Colour fallback) {
    const auto value = Attribute(name);
    if (!value) return fallback;
    const std::string text = ToStd(*value);
    char* end = nullptr;
    errno = 0;
    const unsigned long long number = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno != 0 || number > 0xffffffffull || text[0] == '-')
      Fail(what + " has an unreadable " + ToStd(name) + " \"" + text + "\"");
    return Colour{static_cast<std::uint32_t>(number)};
  }

  // A colour taken from a merge field, a shadow: what the station does not draw.
  void RefuseUndrawn(const std::string& what) {
    for (const QStringView field : {u"line_color_field", u"fill_color_field", u"color_field"}) {
      if (Attribute(field) && !Attribute(field)->isEmpty())
        Fail(what + " takes its colour from a merge field (" + ToStd(field) +
             "), which the station does not draw");
    }
    if (Boolean(u"shadow", what, false))
      Fail(what + " has a shadow, which the station does not draw");
  }

  Affine Matrix(const std::string& what) {
    Affine matrix;
    matrix.xx = Number(u"a0", what, 1);
    matrix.yx = Number(u"a1", what, 0);
    matrix.xy = Number(u"a2", what, 0);
    matrix.yy = Number(u"a3", what, 1);
    matrix.x0 = Number(u"a4", what, 0);
    matrix.y0 = Number(u"a5", what, 0);
    return matrix;
  }

  void ReadTemplate() {
    design_.part = Text(u"brand") + " " + Text(u"part");
    bool haveLabel = false;
    while (NextChild()) {
      const QStringView name = xml_.name();
      const std::string what = "its label <" + ToStd(name) + "> " + Where();
      if (name == u"Label-rectangle") {
        design_.shape = LabelShape::Rectangle;
        design_.width = Length(u"width", what, 0, true);
        design_.height = Length(u"height", what, 0, true);
        design_.cornerRadius = Length(u"round", what, 0, false);
      } else if (name == u"Label-ellipse") {
        design_.shape = LabelShape::Ellipse;
        design_.width = Length(u"width", what, 0, true);
        design_.height = Length(u"height", what, 0, true);
      } else if (name == u"Label-round") {
        design_.shape = LabelShape::Round;
        design_.width = design_.height = 2 * Length(u"radius", what, 0, true);
      } else if (name == u"Label-cd") {
        design_.shape = LabelShape::Cd;
        const double diameter = 2 * Length(u"radius", what, 0, true);
        design_.width = Length(u"width", what, diameter, false);
        design_.height = Length(u"height", what, diameter, false);
      } else {
        xml_.skipCurrentElement();  // Meta: where to buy the stock, its category
        continue;
      }
      if (haveLabel) Fail("its template holds more than one kind of label");
      haveLabel = true;
      xml_.skipCurrentElement();  // markup and layout: lines on screen, labels on a sheet
    }
  }

  void ReadObjects() {
    const std::string what = "its objects " + Where();
    if (Boolean(u"rotate", what, false))
      Fail(
          "its label is turned (rotate=\"True\"), which the station does not draw; turn the "
          "objects instead " +
          Where());
    while (NextChild()) {
      if (design_.objects.size() >= kMaxObjects)
        Fail("it holds more than " + std::to_string(kMaxObjects) + " objects");
      DesignObject object;
      const QStringView name = xml_.name();
      object.name = ToStd(name) + " " + std::to_string(design_.objects.size() + 1) + " " + Where();
      const std::string& it = object.name;
      if (name == u"Object-text") {
        ReadPlacement(object, true);
        object.body = ReadText(it);
      } else if (name == u"Object-box" || name == u"Object-ellipse") {
        ReadPlacement(object, true);
        const double lineWidth = Length(u"line_width", it, 1, false);
        const Colour line = ColourOf(u"line_color", it, Colour{});
        const Colour fill = ColourOf(u"fill_color", it, Colour{0});
        if (name == u"Object-box")
          object.body = BoxObject{lineWidth, line, fill};
        else
          object.body = EllipseObject{lineWidth, line, fill};
        RefuseUndrawn(it);
        xml_.skipCurrentElement();
      } else if (name == u"Object-line") {
        object.x = Length(u"x", it, 0, true);
        object.y = Length(u"y", it, 0, true);
        object.w = Length(u"dx", it, 0, true);
        object.h = Length(u"dy", it, 0, true);
        object.matrix = Matrix(it);
        object.body =
            LineObject{Length(u"line_width", it, 1, false), ColourOf(u"line_color", it, Colour{})};
        RefuseUndrawn(it);
        xml_.skipCurrentElement();
      } else if (name == u"Object-image") {
        ReadPlacement(object, true);
        ImageObject image{Text(u"src"), Text(u"field")};
        if (image.source.empty() && image.field.empty())
          Fail(it + " names no picture (neither src nor field)");
        object.body = std::move(image);
        RefuseUndrawn(it);
        xml_.skipCurrentElement();
      } else if (name == u"Object-barcode") {
        ReadPlacement(object, true);
        object.body = ReadBarcode(it);
        RefuseUndrawn(it);
        xml_.skipCurrentElement();
      } else {
        Fail("it holds an object the station does not draw: <" + ToStd(name) + "> " + Where());
      }
      design_.objects.push_back(std::move(object));
    }
  }

  void ReadPlacement(DesignObject& object, bool sized) {
    object.x = Length(u"x", object.name, 0, true);
    object.y = Length(u"y", object.name, 0, true);
    if (sized) {
      object.w = Length(u"w", object.name, 0, true);
      object.h = Length(u"h", object.name, 0, true);
    }
    object.matrix = Matrix(object.name);
  }

  BarcodeObject ReadBarcode(const std::string& what) {
    BarcodeObject barcode;
    const std::string backend = Text(u"backend", "built-in");
    const std::string style = Text(u"style");
    static const struct {
      std::string_view style;
      Symbology symbology;
    } kStyles[] = {
        {"Code128", Symbology::Code128},
        {"Code128B", Symbology::Code128},
        {"Code128C", Symbology::Code128},
        {"Code39", Symbology::Code39},
        {"Code39Ext", Symbology::Code39Extended},
        {"EAN-13", Symbology::Ean13},
        {"EAN13", Symbology::Ean13},
        {"IEC18004", Symbology::QrCode},
        {"QR", Symbology::QrCode},
        {"IEC16022", Symbology::DataMatrix},
        {"DM", Symbology::DataMatrix},
        {"GS1-128", Symbology::Gs1_128},
    };
    static const std::string_view kBackends[] = {"built-in", "gnu-barcode", "zint", "libqrencode",
                                                 "libiec16022"};
    bool knownBackend = false;
    for (std::string_view known : kBackends) knownBackend |= backend == known;
    bool knownStyle = false;
    for (const auto& entry : kStyles) {
      if (entry.style == style) {
        barcode.symbology = entry.symbology;
        knownStyle = true;
      }
    }
    if (!knownBackend || !knownStyle)
      Fail(what + " is a barcode the station does not draw: style \"" + style + "\" of backend \"" +
           backend +
           "\"; it draws Code128, Code39, Code39Ext, EAN-13, IEC18004 (QR Code), "
           "IEC16022 (DataMatrix) and GS1-128");
    barcode.showText = Boolean(u"text", what, false);
    barcode.checksum = Boolean(u"checksum", what, true);
    barcode.colour = ColourOf(u"color", what, Colour{});
    const std::string field = Text(u"field");
    if (!field.empty())
      barcode.data = {TextPiece{true, field}};
    else
      barcode.data = SplitFields(Text(u"data"));
    return barcode;
  }

  TextObject ReadText(const std::string& what) {
    TextObject text;
    text.justify = Choice<Justify>(
        u"justify", what, Justify::Left,
        {{"Left", Justify::Left}, {"Center", Justify::Center}, {"Right", Justify::Right}});
    text.verticalAlign = Choice<VerticalAlign>(u"valign", what, VerticalAlign::Top,
                                               {{"Top", VerticalAlign::Top},
                                                {"Center", VerticalAlign::Center},
                                                {"Bottom", VerticalAlign::Bottom}});
    text.autoShrink = Boolean(u"auto_shrink", what, false);
    RefuseUndrawn(what);

    text.lines.emplace_back();
    bool haveSpan = false;
    while (NextChild()) {
      if (xml_.name() != u"Span")
        Fail(what + " holds <" + ToStd(xml_.name()) + ">, which the station does not draw");
      if (haveSpan) Fail(what + " holds more than one <Span>");
      haveSpan = true;
      ReadSpanStyle(text, what);
      ReadSpanContent(text, what);
    }
    return text;
  }

  void ReadSpanStyle(TextObject& text, const std::string& what) {
    text.fontFamily = Text(u"font_family", text.fontFamily);
    text.fontSize = Length(u"font_size", what, text.fontSize, false);
    if (text.fontSize <= 0 || text.fontSize > 1000)
      Fail(what + " has a font size the station cannot draw");
    const std::string weight = Text(u"font_weight", "Regular");
    if (weight == "Bold")
      text.bold = true;
    else if (weight != "Regular" && weight != "Normal")
      Fail(what + " has an unreadable font_weight \"" + weight + "\"");
    text.italic = Boolean(u"font_italic", what, false);
    text.colour = ColourOf(u"color", what, Colour{});
    text.lineSpacing = Number(u"line_spacing", what, 1);
    if (text.lineSpacing <= 0 || text.lineSpacing > 100)
      Fail(what + " has a line spacing the station cannot draw");
    if (Attribute(u"color_field") && !Attribute(u"color_field")->isEmpty())
      Fail(what + " takes its colour from a merge field, which the station does not draw");
  }

  // Text, <Field name=…/> and <NL/>, in order; a nested <Span> without a style of its own is
  // the same text.
  void ReadSpanContent(TextObject& text, const std::string& what) {
    int depth = 1;
    while (depth > 0 && !xml_.atEnd()) {
      switch (xml_.readNext()) {
        case QXmlStreamReader::Characters:
          AppendText(text, ToStd(xml_.text()));
          break;
        case QXmlStreamReader::StartElement: {
          const QStringView name = xml_.name();
          if (name == u"NL") {
            text.lines.emplace_back();
            xml_.skipCurrentElement();
          } else if (name == u"Field") {
            const std::string field = Text(u"name");
            if (field.empty()) Fail(what + " holds a <Field> without a name");
            text.lines.back().push_back(TextPiece{true, field});
            xml_.skipCurrentElement();
          } else if (name == u"Span" && xml_.attributes().isEmpty()) {
            ++depth;
          } else {
            Fail(what + " holds <" + ToStd(name) +
                 "> with a style of its own, which the station "
                 "does not draw");
          }
          break;
        }
        case QXmlStreamReader::EndElement:
          --depth;
          break;
        default:
          break;
      }
    }
    if (xml_.hasError()) FailXml();
  }

  static void AppendText(TextObject& text, const std::string& characters) {
    std::size_t start = 0;
    while (true) {
      const std::size_t newline = characters.find('\n', start);
      for (TextPiece& piece : SplitFields(characters.substr(start, newline - start)))
        text.lines.back().push_back(std::move(piece));
      if (newline == std::string::npos) break;
      text.lines.emplace_back();
      start = newline + 1;
    }
  }

  void ReadData() {
    while (NextChild()) {
      const std::string name = Text(u"name");
      const bool pixdata = xml_.name() == u"Pixdata";
      const std::string encoding = Text(u"encoding", pixdata ? "Base64" : "None");
      const QString content = xml_.readElementText(QXmlStreamReader::SkipChildElements);
      if (xml_.hasError()) FailXml();
      if (name.empty()) continue;
      if (encoding == "Base64") {
        const auto decoded = QByteArray::fromBase64Encoding(
            content.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) Fail("its picture \"" + name + "\" is not readable base64");
        design_.embedded[name] = decoded.decoded.toStdString();
      } else {
        design_.embedded[name] = content.toStdString();
      }
    }
  }

  QXmlStreamReader xml_;
  std::string_view fileName_;
  bool blank_ = false;
  Design design_;
};

}  // namespace

std::optional<double> LengthInPoints(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  double number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || !std::isfinite(number)) return std::nullopt;
  std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
  static const struct {
    std::string_view unit;
    double points;
  } kUnits[] = {{"", 1}, {"pt", 1}, {"in", 72}, {"mm", 72 / 25.4}, {"cm", 720 / 25.4}, {"pc", 12}};
  for (const auto& entry : kUnits) {
    if (entry.unit == unit) return number * entry.points;
  }
  return std::nullopt;
}

TextPieces SplitFields(std::string_view text) {
  TextPieces pieces;
  auto literal = [&](std::string_view part) {
    if (part.empty()) return;
    if (!pieces.empty() && !pieces.back().isField)
      pieces.back().text.append(part);
    else
      pieces.push_back(TextPiece{false, std::string(part)});
  };
  while (!text.empty()) {
    const std::size_t open = text.find("${");
    const std::size_t close = open == std::string_view::npos ? open : text.find('}', open + 2);
    if (close == std::string_view::npos) {
      literal(text);
      break;
    }
    literal(text.substr(0, open));
    const std::string_view name = text.substr(open + 2, close - open - 2);
    if (name.empty())
      literal(text.substr(open, 3));
    else
      pieces.push_back(TextPiece{true, std::string(name)});
    text.remove_prefix(close + 1);
  }
  return pieces;
}

std::vector<std::string> MergeFieldNames(const Design& design) {
  std::vector<std::string> names;
  const auto add = [&names](const std::string& name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(name);
  };
  const auto addPieces = [&add](const TextPieces& pieces) {
    for (const TextPiece& piece : pieces)
      if (piece.isField) add(piece.text);
  };
  for (const DesignObject& object : design.objects) {
    if (const auto* text = std::get_if<TextObject>(&object.body)) {
      for (const TextPieces& line : text->lines) addPieces(line);
    } else if (const auto* barcode = std::get_if<BarcodeObject>(&object.body)) {
      addPieces(barcode->data);
    } else if (const auto* image = std::get_if<ImageObject>(&object.body)) {
      add(image->field);
    }
  }
  return names;
}

std::string InflateIfGzip(std::string_view bytes, std::size_t maxBytes) {
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0x1f ||
      static_cast<unsigned char>(bytes[1]) != 0x8b)
    return std::string(bytes);
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
    throw DesignError("the gzip stream cannot be opened");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char chunk[16384];
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) {
      inflateEnd(&stream);
      throw DesignError("its gzip stream is damaged or cut short");
    }
    out.append(chunk, sizeof chunk - stream.avail_out);
    if (out.size() > maxBytes) {
      inflateEnd(&stream);
      throw DesignError("it inflates to more than " + std::to_string(maxBytes >> 20) + " MiB");
    }
    if (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
      inflateEnd(&stream);
      throw DesignError("its gzip stream is cut short");
    }
  }
  inflateEnd(&stream);
  return out;
}

Design ReadDesign(std::string_view bytes, std::string_view fileName) {
  std::string document;
  try {
    document = InflateIfGzip(bytes, kMaxDocumentBytes);
  } catch (const DesignError& error) {
    throw DesignError(std::string(fileName) + ": " + error.what());
  }
  return Reader(document, fileName).Read();
}

}  // namespace printrelay::design
