#pragma once
// The on-screen preview of the last label (Panel1), shown from the same texts and barcode the
// label is drawn from.
#include <QFrame>
#include <QImage>
#include <string>

#include "label/label_drawing.h"

class QLabel;

namespace printrelay {

class PreviewPanel : public QFrame {
  Q_OBJECT
 public:
  enum class Field { Code, Pieces, Member, Area, Addr, Supplier };

  explicit PreviewPanel(QWidget* parent = nullptr);

  // A label's texts and its barcode, together, on the built-in label.
  void ShowLabel(const LabelTexts& texts, const QImage& barcode);
  // A label drawn from a design, in place of the built-in one: the whole page fitted into the
  // panel as it prints (proportions kept), with a caption under it (plain text).
  void ShowPicture(const QImage& page, const QString& caption);
  // The built-in label again, with the texts it last showed.
  void ShowBuiltIn();
  bool ShowsPicture() const;

  // Texts are code page 936 bytes; they are shown as plain text, never as markup.
  void SetText(Field field, const std::string& localText);
  // What the field shows, as the bytes it was given.
  std::string Text(Field field) const;
  // The panel keeps its own copy; a null image leaves the barcode band blank.
  void SetBarcode(const QImage& picture);
  QImage Barcode() const;

  QLabel* Image1 = nullptr;
  QLabel* CodeLabel = nullptr;
  QLabel* PCSLabel = nullptr;
  QLabel* MemberLabel = nullptr;
  QLabel* AreaLabel = nullptr;
  QLabel* AddrLabel = nullptr;
  QLabel* SupplierLabel = nullptr;
  QLabel* barcodeImg = nullptr;
  // A design's label and its caption; hidden while the built-in label shows.
  QLabel* DesignImage = nullptr;
  QLabel* DesignCaption = nullptr;

 private:
  QLabel* LabelOf(Field field) const;
  void ShowBuiltInParts(bool shown);
  std::string texts_[6];
  QImage barcode_;
};

}  // namespace printrelay
