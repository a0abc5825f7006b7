#include "label/jpeg_decoder.h"

#include <bit>
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace printrelay {
namespace {

struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jumpBack;
};

// libjpeg's default error_exit ends the process; a bad logo must only cost the logo.
[[noreturn]] void JumpBackOnError(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jumpBack, 1);
}

void IgnoreMessage(j_common_ptr) {}

// The jump only crosses cinfo and errors, plain C structs whose addresses libjpeg holds; the
// picture lives in the caller's frame so no C++ object is skipped or left half-assigned.
bool DecodeInto(std::string_view bytes, QImage& image) {
  jpeg_decompress_struct cinfo{};
  ErrorManager errors{};
  cinfo.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = JumpBackOnError;
  errors.base.output_message = IgnoreMessage;

  if (setjmp(errors.jumpBack) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }

  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  // Format_RGB32 is 0xffRRGGBB in a 32-bit word, which is B, G, R, X in memory only on a
  // little-endian machine.
  static_assert(std::endian::native == std::endian::little,
                "JCS_EXT_BGRX matches QImage::Format_RGB32 on little-endian machines only");
  cinfo.out_color_space = JCS_EXT_BGRX;
  jpeg_start_decompress(&cinfo);

  image = QImage(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height),
                 QImage::Format_RGB32);
  if (image.isNull()) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = image.scanLine(static_cast<int>(cinfo.output_scanline));
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

QImage DecodeJpeg(std::string_view bytes) {
  if (bytes.empty()) return {};
  QImage image;
  if (!DecodeInto(bytes, image)) return {};
  return image;
}

}  // namespace printrelay
