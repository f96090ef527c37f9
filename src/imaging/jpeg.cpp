// JPEG through libjpeg-turbo's TurboJPEG API: header first (for the pixel cap and the DCT
// scale), then the pixels; encoding at 4:2:0 like the original encoder.
#include <turbojpeg.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "imaging/codec.h"
#include "imaging/formats.h"

namespace tolvo::imaging {
namespace {

struct TjDestroy {
  void operator()(void* h) const { tjDestroy(h); }
};
using TjHandle = std::unique_ptr<void, TjDestroy>;

struct TjFree {
  void operator()(unsigned char* p) const { tjFree(p); }
};

base::Error jpegError(void* handle) {
  return base::Error(fmt::format("invalid JPEG format: {}", tjGetErrorStr2(handle)));
}

// The smallest reducing DCT scale whose scaled short side still reaches minShort.
tjscalingfactor pickScale(int w, int h, int minShort) {
  tjscalingfactor best{1, 1};
  if (minShort <= 0) return best;
  int n = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&n);
  int64_t bestPixels = int64_t{w} * h;
  for (int i = 0; factors && i < n; ++i) {
    const tjscalingfactor f = factors[i];
    if (f.num >= f.denom) continue;  // only reductions
    const int sw = TJSCALED(w, f), sh = TJSCALED(h, f);
    if (std::min(sw, sh) >= minShort && int64_t{sw} * sh < bestPixels) {
      best = f;
      bestPixels = int64_t{sw} * sh;
    }
  }
  return best;
}

// Adobe CMYK JPEGs store inverted ink values, so "white" is (255,255,255,255).
void cmykToRGBA(const std::vector<uint8_t>& cmyk, Image& img) {
  for (size_t i = 0; i + 3 < cmyk.size(); i += 4) {
    const unsigned k = cmyk[i + 3];
    for (int c = 0; c < 3; ++c) img.pix[i + c] = static_cast<uint8_t>(cmyk[i + c] * k / 255);
    img.pix[i + 3] = 0xff;
  }
}

// A decode that produced pixels with only a warning (a damaged tail, say) still counts.
bool decodeFailed(void* handle, int rc) { return rc != 0 && tjGetErrorCode(handle) != TJERR_WARNING; }

}  // namespace

namespace detail {

base::Result<Decoded> DecodeJPEGStored(std::string_view data, const DecodeOptions& opts, Image recycled) {
  TjHandle tj(tjInitDecompress());
  if (!tj) return base::Fail(fmt::format("jpeg: {}", tjGetErrorStr2(nullptr)));
  const auto* buf = reinterpret_cast<const unsigned char*>(data.data());
  const auto size = static_cast<unsigned long>(data.size());
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), buf, size, &w, &h, &subsamp, &colorspace) != 0) {
    return std::unexpected(jpegError(tj.get()));
  }
  // The declared size counts, not the scaled one: a progressive file keeps every DCT
  // coefficient of the full image in memory whatever the output scale.
  if (auto st = CheckPixelCap(w, h, opts.maxPixels); !st) return std::unexpected(st.error());
  const tjscalingfactor f = pickScale(w, h, opts.minShortSide);
  const int sw = TJSCALED(w, f), sh = TJSCALED(h, f);

  Decoded out{Reshape(std::move(recycled), sw, sh), "jpeg", w, h};
  // Many scans are how a tiny progressive file makes the decoder spin for minutes.
  const int flags = TJFLAG_LIMITSCANS;
  int rc = 0;
  if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) {
    std::vector<uint8_t> cmyk(out.image.pix.size());
    rc = tjDecompress2(tj.get(), buf, size, cmyk.data(), sw, 0, sh, TJPF_CMYK, flags);
    if (!decodeFailed(tj.get(), rc)) cmykToRGBA(cmyk, out.image);
  } else {
    rc = tjDecompress2(tj.get(), buf, size, out.image.pix.data(), sw, 0, sh, TJPF_RGBA, flags);
  }
  if (decodeFailed(tj.get(), rc)) return std::unexpected(jpegError(tj.get()));
  return out;
}

}  // namespace detail

base::Result<std::string> EncodeJPEG(const Image& img, int quality) {
  if (img.empty()) return base::Fail("jpeg: invalid image size");
  TjHandle tj(tjInitCompress());
  if (!tj) return base::Fail(fmt::format("jpeg: {}", tjGetErrorStr2(nullptr)));
  // JPEG has no alpha: compose onto black the way premultiplied pixels would encode.
  const std::vector<uint8_t>* pix = &img.pix;
  std::vector<uint8_t> composed;
  if (!img.Opaque()) {
    composed = img.pix;
    for (size_t i = 0; i < composed.size(); i += 4) {
      const uint32_t a = uint32_t{composed[i + 3]} * 0x101;
      for (int c = 0; c < 3; ++c) composed[i + c] = uint8_t((uint32_t{composed[i + c]} * 0x101 * a / 0xffff) >> 8);
    }
    pix = &composed;
  }
  unsigned char* raw = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj.get(), pix->data(), img.width, 0, img.height, TJPF_RGBA, &raw, &size,
                             TJSAMP_420, std::clamp(quality, 1, 100), 0);
  std::unique_ptr<unsigned char, TjFree> owned(raw);
  if (rc != 0) return base::Fail(fmt::format("jpeg: {}", tjGetErrorStr2(tj.get())));
  return std::string(reinterpret_cast<const char*>(raw), size);
}

}  // namespace tolvo::imaging
