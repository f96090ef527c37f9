// The 112 x 112 face crop of the default model: its input tensor, and the face crop image
// file that album indexing writes for every detected face of either family.
//
// Pure functions over their inputs (SaveFaceThumb writes only its own file); safe from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "imaging/image.h"

namespace tolvo::face {

inline constexpr int kCropSize = 112;
// 3 planes of 112 x 112 values.
inline constexpr size_t kCropTensorSize = 3 * kCropSize * kCropSize;

using Point = std::array<int64_t, 2>;  // x, y

// The box from min to max cut out of the image unchanged (parts outside the image
// transparent black) and resampled to 112 x 112 with the Catmull-Rom kernel.
imaging::Image CropFaceImage(const imaging::Image& img, Point min, Point max);

// The default model's input for the face in that box: planes red, green, blue, each row by
// row, value = channel / 127.5 - 1 (so -1 where the box lies outside the image).
std::vector<float> CropFace(const imaging::Image& img, Point min, Point max);

// The crop file name for a source file: the source's last path element without its
// extension (from the last "." after the last "/" or "\"), "_face_", the index, ".jpg".
std::string FaceThumbName(std::string_view sourceFileName, int faceIndex);

// Writes the crop of the box as JPEG of quality 90 to folder/FaceThumbName(...), making the
// folder (0755) when missing, and returns the file name.
base::Result<std::string> SaveFaceThumb(const imaging::Image& img, Point min, Point max, const std::string& folder,
                                        int faceIndex, std::string_view sourceFileName);

}  // namespace tolvo::face
