#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <jpeglib.h>

#include "label/jpeg_decoder.h"
#include "label/label_drawing.h"

namespace printrelay {
namespace {

// A progressive colour JPEG like the logo, made here so the test needs no file.
std::string ProgressiveJpeg(int width, int height) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::string row(width * 3, '\0');
  while (cinfo.next_scanline < cinfo.image_height) {
    for (int x = 0; x < width; ++x) {
      row[x * 3] = static_cast<char>(x < width / 2 ? 220 : 20);  // red left, blue right
      row[x * 3 + 1] = 20;
      row[x * 3 + 2] = static_cast<char>(x < width / 2 ? 20 : 220);
    }
    JSAMPROW rows[] = {reinterpret_cast<JSAMPROW>(row.data())};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string bytes(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);
  return bytes;
}

TEST(DecodeJpeg, ProgressiveLogoKeepsSizeAndColours) {
  const QImage logo = DecodeJpeg(ProgressiveJpeg(133, 136));
  ASSERT_EQ(logo.size(), QSize(133, 136));
  EXPECT_GT(qRed(logo.pixel(20, 60)), 180);
  EXPECT_LT(qBlue(logo.pixel(20, 60)), 60);
  EXPECT_GT(qBlue(logo.pixel(120, 60)), 180);
  EXPECT_LT(qRed(logo.pixel(120, 60)), 60);
}

TEST(DecodeJpeg, BadDataGivesNoPictureAndNoExit) {
  const std::string good = ProgressiveJpeg(133, 136);
  std::string badHeader = good;
  badHeader[good.size() / 2] ^= 0x55;
  badHeader.replace(2, 4, "\xFF\xC0\x00\x02");  // a frame header too short to be read
  const struct {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"empty", ""},
      {"not a JPEG", "GIF89a this is not a jpeg"},
      {"only the start marker", "\xFF\xD8"},
      {"broken header", badHeader},
  };
  for (const auto& row : rows) EXPECT_TRUE(DecodeJpeg(row.bytes).isNull()) << row.name;
}

// A file cut short decodes as far as it goes once its header is whole; cut inside the header it
// is no picture at all.
TEST(DecodeJpeg, CutOffFileDecodesAsFarAsItGoes) {
  const std::string good = ProgressiveJpeg(133, 136);
  const struct {
    const char* name;
    size_t length;
    bool picture;
  } cases[] = {
      {"inside the header", 200, false},
      {"a third", good.size() / 3, true},
      {"all but 10 bytes", good.size() - 10, true},
  };
  for (const auto& c : cases) {
    const QImage partial = DecodeJpeg(std::string_view(good).substr(0, c.length));
    EXPECT_EQ(partial.isNull() ? QSize() : partial.size(), c.picture ? QSize(133, 136) : QSize())
        << c.name;
  }
}

TEST(LoadLogo, CompiledInLogoIsTheProgressive133x136) {
  const QImage logo = LoadLogo();
#ifndef PRINTRELAY_HAVE_ASSETS
  GTEST_SKIP() << "the assets library is not part of this build";
#endif
  EXPECT_EQ(logo.size(), QSize(133, 136));
}

}  // namespace
}  // namespace printrelay
