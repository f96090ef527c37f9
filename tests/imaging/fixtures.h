// Image fixtures made in memory: test pictures, EXIF blocks written with libexif and spliced
// into JPEG data, and hand-made file headers.
#pragma once

#include <libexif/exif-data.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "imaging/codec.h"
#include "imaging/image.h"

namespace tolvo::imaging::fixtures {

// A w x h opaque image of one colour.
inline Image Solid(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 0xff) {
  Image img(w, h);
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    img.pix[i] = r, img.pix[i + 1] = g, img.pix[i + 2] = b, img.pix[i + 3] = a;
  }
  return img;
}

// White with a red top-left quadrant: where the red lands tells how the image was turned.
inline Image RedTopLeft(int w, int h) {
  Image img = Solid(w, h, 255, 255, 255);
  for (int y = 0; y < h / 2; ++y) {
    for (int x = 0; x < w / 2; ++x) {
      uint8_t* p = img.at(x, y);
      p[1] = p[2] = 0;
    }
  }
  return img;
}

inline bool IsRed(const uint8_t* p) { return p[0] > 200 && p[1] < 60 && p[2] < 60; }

// Which quadrant of an upright image holds the red: "TL", "TR", "BL", "BR" or "?".
inline std::string RedQuadrant(const Image& img) {
  const int qx = img.width / 4, qy = img.height / 4;
  const bool tl = IsRed(img.at(qx, qy)), tr = IsRed(img.at(img.width - 1 - qx, qy));
  const bool bl = IsRed(img.at(qx, img.height - 1 - qy)), br = IsRed(img.at(img.width - 1 - qx, img.height - 1 - qy));
  if (tl + tr + bl + br != 1) return "?";
  return tl ? "TL" : tr ? "TR" : bl ? "BL" : "BR";
}

inline std::string MustJPEG(const Image& img, int quality = 90) {
  auto data = EncodeJPEG(img, quality);
  EXPECT_TRUE(data.has_value()) << data.error().message();
  return data.value_or("");
}

// The EXIF fields a fixture may carry; empty texts and orientation 0 are left out.
struct ExifFields {
  int orientation = 0;
  std::string dateTimeOriginal;
  std::string dateTime;
  std::string offsetTimeOriginal;
  std::string offsetTime;
};

inline void addEntry(ExifData* ed, ExifIfd ifd, ExifTag tag, ExifFormat format, const void* bytes, size_t size,
                     unsigned long components) {
  ExifMem* mem = exif_mem_new_default();
  ExifEntry* e = exif_entry_new_mem(mem);
  e->data = static_cast<unsigned char*>(exif_mem_alloc(mem, static_cast<ExifLong>(size)));
  std::memcpy(e->data, bytes, size);
  e->size = static_cast<unsigned int>(size);
  e->tag = tag;
  e->format = format;
  e->components = components;
  exif_content_add_entry(ed->ifd[ifd], e);
  exif_entry_unref(e);
  exif_mem_unref(mem);
}

// An ASCII entry holding text plus its terminating NUL (text may carry more NULs itself).
inline void addAscii(ExifData* ed, ExifIfd ifd, ExifTag tag, const std::string& text) {
  if (text.empty()) return;
  addEntry(ed, ifd, tag, EXIF_FORMAT_ASCII, text.c_str(), text.size() + 1, text.size() + 1);
}

// The EXIF block ("Exif\0\0" + TIFF data) holding the given fields, little-endian.
inline std::string ExifBlock(const ExifFields& fields) {
  ExifData* ed = exif_data_new();
  exif_data_unset_option(ed, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_set_byte_order(ed, EXIF_BYTE_ORDER_INTEL);
  if (fields.orientation != 0) {
    unsigned char v[2];
    exif_set_short(v, EXIF_BYTE_ORDER_INTEL, static_cast<ExifShort>(fields.orientation));
    addEntry(ed, EXIF_IFD_0, EXIF_TAG_ORIENTATION, EXIF_FORMAT_SHORT, v, 2, 1);
  }
  addAscii(ed, EXIF_IFD_0, EXIF_TAG_DATE_TIME, fields.dateTime);
  addAscii(ed, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, fields.dateTimeOriginal);
  addAscii(ed, EXIF_IFD_EXIF, EXIF_TAG_OFFSET_TIME_ORIGINAL, fields.offsetTimeOriginal);
  addAscii(ed, EXIF_IFD_EXIF, EXIF_TAG_OFFSET_TIME, fields.offsetTime);
  unsigned char* buf = nullptr;
  unsigned int len = 0;
  exif_data_save_data(ed, &buf, &len);
  std::string block(reinterpret_cast<const char*>(buf), len);
  std::free(buf);
  exif_data_unref(ed);
  return block;
}

// JPEG data with an APP1 segment holding the EXIF block of the given fields right after the SOI marker.
inline std::string WithExif(const std::string& jpeg, const ExifFields& fields) {
  const std::string block = ExifBlock(fields);
  const size_t segLen = block.size() + 2;
  std::string app1 = {'\xff', '\xe1', static_cast<char>(segLen >> 8), static_cast<char>(segLen & 0xff)};
  return jpeg.substr(0, 2) + app1 + block + jpeg.substr(2);
}

inline uint32_t Crc32(std::string_view data) {
  uint32_t c = 0xffffffffu;
  for (unsigned char byte : data) {
    c ^= byte;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

inline void putBE32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
}

// A PNG signature and IHDR declaring w x h 8-bit RGBA, then an empty IDAT and IEND: a file
// of a few dozen bytes that would need gigabytes if decoded.
inline std::string PNGHeaderOnly(uint32_t w, uint32_t h) {
  std::string png = "\x89PNG\r\n\x1a\n";
  auto chunk = [&](std::string_view type, const std::string& body) {
    putBE32(png, static_cast<uint32_t>(body.size()));
    std::string typed = std::string(type) + body;
    png += typed;
    putBE32(png, Crc32(typed));
  };
  std::string ihdr;
  putBE32(ihdr, w);
  putBE32(ihdr, h);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  chunk("IHDR", ihdr);
  chunk("IDAT", "");
  chunk("IEND", "");
  return png;
}

// Leading bytes of the formats the decoder does not read.
inline const std::string kGIF = std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13) + std::string(32, '\0');
inline const std::string kWebP = std::string("RIFF\x24\x00\x00\x00WEBPVP8 ", 16) + std::string(32, '\0');
inline const std::string kHEIC = std::string("\x00\x00\x00\x18" "ftypheic\x00\x00\x00\x00", 16) + std::string(32, '\0');

}  // namespace tolvo::imaging::fixtures
