/*
 * Cuts the box of a face out of a decoded image, scales it to a fixed square and hands that square
 * on in two forms: a float tensor for the model, or a JPEG file in a folder of crops. Both forms
 * start from CropFaceImage, so the saved picture and the tensor come from the same pixels.
 */
#include "face/crop.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/paths.h"
#include "imaging/codec.h"

namespace tolvo::face {

imaging::Image CropFaceImage(const imaging::Image& img, Point min, Point max) {
  const int64_t w = max[0] - min[0], h = max[1] - min[1];
  // A box without pixels has nothing to resample: the crop stays transparent black.
  if (w <= 0 || h <= 0) return imaging::Image(kCropSize, kCropSize);
  imaging::Image cut = imaging::Crop(img, static_cast<int>(min[0]), static_cast<int>(min[1]), static_cast<int>(w),
                                     static_cast<int>(h));
  return imaging::ScaleCatmullRom(cut, kCropSize, kCropSize);
}

std::vector<float> CropFace(const imaging::Image& img, Point min, Point max) {
  const imaging::Image crop = CropFaceImage(img, min, max);
  std::vector<float> out(kCropTensorSize);
  constexpr size_t plane = static_cast<size_t>(kCropSize) * kCropSize;
  for (int y = 0; y < kCropSize; ++y) {
    for (int x = 0; x < kCropSize; ++x) {
      const uint8_t* p = crop.at(x, y);
      const size_t i = static_cast<size_t>(y) * kCropSize + x;
      // The tensor is planar: all red values come first, then green, then blue. Pixel x = 2, y = 1
      // has i = 114, so its green value lands at 12544 + 114 = 12658.
      for (int c = 0; c < 3; ++c) out[c * plane + i] = static_cast<float>(p[c]) / 127.5f - 1.0f;
    }
  }
  return out;
}

std::string FaceThumbName(std::string_view sourceFileName, int faceIndex) {
  const size_t slash = sourceFileName.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? sourceFileName : sourceFileName.substr(slash + 1);
  // Only the last dot ends the name: "trip/IMG.1.png" with index 2 gives "IMG.1_face_2.jpg".
  if (const size_t dot = base.rfind('.'); dot != std::string_view::npos) base = base.substr(0, dot);
  return std::string(base) + "_face_" + std::to_string(faceIndex) + ".jpg";
}

base::Result<std::string> SaveFaceThumb(const imaging::Image& img, Point min, Point max, const std::string& folder,
                                        int faceIndex, std::string_view sourceFileName) {
  if (auto made = base::MkdirAll(folder, base::kDirMode); !made) return base::Fail(made.error());
  const imaging::Image crop = CropFaceImage(img, min, max);
  // Only the last element of the source's name is joined, so a name with folders in it never
  // writes outside the crop folder.
  std::string name = FaceThumbName(sourceFileName, faceIndex);
  const std::string path = base::JoinPath(folder, name);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  auto jpeg = imaging::EncodeJPEG(crop, 90);
  // An encoding error is kept in wrote instead of being returned here, so that the descriptor is
  // still closed below.
  base::Status wrote = jpeg ? base::WriteAll(fd, path, *jpeg) : base::Status(base::Fail(jpeg.error()));
  // A failed close counts as a failed write, but it does not replace an earlier error.
  if (::close(fd) != 0 && wrote) wrote = base::Fail(base::PathError("close", path, errno));
  if (!wrote) return base::Fail(wrote.error());
  return name;
}

}  // namespace tolvo::face
