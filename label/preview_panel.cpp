#include "label/preview_panel.h"

#include <QFont>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPixmap>

#include "assets/assets.h"
#include "label/codepage.h"
#include "label/fonts.h"

namespace printrelay {
namespace {

struct FieldLook {
  QLabel* PreviewPanel::*label;
  const char* name;  // object name
  QRect box;
  bool sansSerif;  // "MS Sans Serif" instead of the label font
  int pixelSize;   // em height on screen
  bool bold;
  bool centred;
  const char* sample;  // code page 936 bytes
};

// Indexed by PreviewPanel::Field.
// clang-format off
const FieldLook kFields[] = {
    {&PreviewPanel::CodeLabel, "CodeLabel",
     {24, 8, 113, 41}, false, 29, true, false, "A0123"},
    {&PreviewPanel::PCSLabel, "PCSLabel",
     {168, 8, 161, 41}, true, 32, true, false, "\xB9\xB2" "1/3" "\xBC\xFE"},  // 共1/3件
    {&PreviewPanel::MemberLabel, "MemberLabel",
     {112, 50, 241, 38}, false, 29, false, true,
     "\xBB\xAA\xC4\xCF\xCE\xE5\xBD\xF0\xC9\xCC\xD0\xD0"},  // 华南五金商行
    {&PreviewPanel::AreaLabel, "AreaLabel",
     {112, 96, 241, 38}, false, 24, false, true, "\xB9\xE3\xD6\xDD"},  // 广州
    {&PreviewPanel::AddrLabel, "AddrLabel",
     {112, 136, 241, 38}, false, 19, false, true,  // 天河区中山大道西123号
     "\xCC\xEC\xBA\xD3\xC7\xF8\xD6\xD0\xC9\xBD\xB4\xF3\xB5\xC0\xCE\xF7" "123" "\xBA\xC5"},
    {&PreviewPanel::SupplierLabel, "SupplierLabel",
     {112, 176, 241, 38}, false, 24, false, true,
     "\xB6\xAB\xDD\xB8\xBE\xAB\xB9\xA4\xB0\xFC\xD7\xB0\xB3\xA7"},  // 东莞精工包装厂
};
// clang-format on

const QRect kPanelGeometry(27, 0, 369, 313);
const QRect kBackgroundBox(-2, 0, 360, 290);
const QRect kBarcodeBox(24, 217, 313, 64);
// A design's label fills the built-in label's place; its caption goes under it.
const QRect kDesignBox(4, 4, 361, 282);
const QRect kDesignCaptionBox(4, 288, 361, 20);

QLabel* MakeTextField(QWidget* parent, const FieldLook& look) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(look.name));
  label->setGeometry(look.box);
  label->setFixedSize(look.box.size());
  QFont font(look.sansSerif ? SansSerifFontFamily() : LabelFontFamily());
  font.setPixelSize(look.pixelSize);
  font.setBold(look.bold);
  label->setFont(font);
  // Request texts land here: never let a customer name be read as markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(false);
  label->setAlignment(Qt::AlignTop | (look.centred ? Qt::AlignHCenter : Qt::AlignLeft));
  label->setAutoFillBackground(false);
  label->setAttribute(Qt::WA_TranslucentBackground);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, Qt::black);
  label->setPalette(palette);
  return label;
}

}  // namespace

PreviewPanel::PreviewPanel(QWidget* parent) : QFrame(parent) {
  InstallFontSubstitutions();
  setObjectName(QStringLiteral("Panel1"));
  setGeometry(kPanelGeometry);
  setFrameStyle(QFrame::Panel | QFrame::Raised);
  setLineWidth(1);
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Window);

  // Created in painting order: the background first, the texts and barcode over it.
  Image1 = new QLabel(this);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setGeometry(kBackgroundBox);
  Image1->setScaledContents(true);
  Image1->setPixmap(QPixmap(QString::fromLatin1(kBackgroundResource)));

  for (int i = 0; i < 6; ++i) {
    this->*kFields[i].label = MakeTextField(this, kFields[i]);
    SetText(static_cast<Field>(i), kFields[i].sample);
  }

  barcodeImg = new QLabel(this);
  barcodeImg->setObjectName(QStringLiteral("barcodeImg"));
  barcodeImg->setGeometry(kBarcodeBox);
  barcodeImg->setAttribute(Qt::WA_TranslucentBackground);
  barcodeImg->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  DesignImage = new QLabel(this);
  DesignImage->setObjectName(QStringLiteral("DesignImage"));
  DesignImage->setGeometry(kDesignBox);
  DesignImage->setAlignment(Qt::AlignCenter);
  DesignImage->hide();
  DesignCaption = new QLabel(this);
  DesignCaption->setObjectName(QStringLiteral("DesignCaption"));
  DesignCaption->setGeometry(kDesignCaptionBox);
  DesignCaption->setTextFormat(Qt::PlainText);
  DesignCaption->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  DesignCaption->hide();
}

void PreviewPanel::ShowBuiltInParts(bool shown) {
  Image1->setVisible(shown);
  for (const FieldLook& look : kFields) (this->*look.label)->setVisible(shown);
  barcodeImg->setVisible(shown);
  DesignImage->setVisible(!shown);
  DesignCaption->setVisible(!shown);
}

void PreviewPanel::ShowPicture(const QImage& page, const QString& caption) {
  // Smoothly scaled: a label's dots are far finer than the screen's pixels.
  DesignImage->setPixmap(QPixmap::fromImage(
      page.scaled(kDesignBox.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
  DesignCaption->setText(
      DesignCaption->fontMetrics().elidedText(caption, Qt::ElideMiddle, kDesignCaptionBox.width()));
  DesignCaption->setToolTip(caption);
  ShowBuiltInParts(false);
}

void PreviewPanel::ShowBuiltIn() { ShowBuiltInParts(true); }

bool PreviewPanel::ShowsPicture() const { return !DesignImage->isHidden(); }

QLabel* PreviewPanel::LabelOf(Field field) const {
  return this->*kFields[static_cast<int>(field)].label;
}

void PreviewPanel::SetText(Field field, const std::string& localText) {
  // The bytes are kept as given, so what the label prints is exactly what was written,
  // even where the screen can only show U+FFFD.
  texts_[static_cast<int>(field)] = localText;
  LabelOf(field)->setText(LocalToUnicode(localText));
}

void PreviewPanel::ShowLabel(const LabelTexts& texts, const QImage& barcode) {
  SetText(Field::Code, texts.Code);
  SetText(Field::Pieces, texts.Pieces);
  SetText(Field::Member, texts.Member);
  SetText(Field::Addr, texts.Addr);
  SetText(Field::Area, texts.Area);
  SetText(Field::Supplier, texts.Supplier);
  SetBarcode(barcode);
  ShowBuiltIn();
}

std::string PreviewPanel::Text(Field field) const { return texts_[static_cast<int>(field)]; }

void PreviewPanel::SetBarcode(const QImage& picture) {
  barcode_ = picture.copy();
  if (barcode_.isNull()) {
    barcodeImg->clear();
    return;
  }
  // Shown at its own size, centred with offsets rounded toward zero: a picture larger than
  // the box shows its middle part.
  const QSize box = kBarcodeBox.size();
  QPixmap shown(box);
  shown.fill(Qt::transparent);
  QPainter painter(&shown);
  painter.drawImage(
      QPoint((box.width() - barcode_.width()) / 2, (box.height() - barcode_.height()) / 2),
      barcode_);
  painter.end();
  barcodeImg->setPixmap(shown);
}

QImage PreviewPanel::Barcode() const { return barcode_; }

}  // namespace printrelay
