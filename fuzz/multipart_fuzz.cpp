// The streaming multipart reader fed the way a network delivers a body: in chunks of
// sizes the input chooses. Input: one byte that seeds the chunk sizes, the boundary up to
// the first line end, then the body. Whatever the chunking, the reader must give the same
// form and the same file bytes, and every field must stay within its limits.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#include "app/server/multipart.h"
#include "fuzz_input.h"

namespace server = tolvo::app::server;

namespace {

// Hands out the body in chunks of 1..n bytes chosen by a small generator, never more than
// the caller asked for.
class ChunkedBody : public server::BodyReader {
 public:
  // kWhole: every read gets as much as it asks for.
  static constexpr uint32_t kWhole = 0xffffffffu;
  ChunkedBody(std::string_view data, uint32_t seed)
      : data_(data), state_(seed * 2654435761u + 1), whole_(seed == kWhole) {}

  tolvo::base::Result<size_t> Read(char* buf, size_t n) override {
    if (data_.empty() || n == 0) return size_t{0};
    size_t want = n;
    if (!whole_) {
      state_ = state_ * 1103515245u + 12345u;
      want = state_ % 4 == 0 ? 1 : 1 + (state_ >> 8) % 5000;
    }
    size_t k = std::min({want, n, data_.size()});
    std::copy_n(data_.data(), k, buf);
    data_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view data_;
  uint32_t state_;
  bool whole_;
};

// The form as one text (fields, file names and file bytes in order), or the error text.
std::string ReadForm(std::string_view boundary, std::string_view body, uint32_t seed,
                     const server::MultipartLimits& limits) {
  ChunkedBody chunks(body, seed);
  server::MultipartReader reader(chunks, std::string(boundary), limits);
  std::string files;
  auto form = server::ReadMultipartForm(reader, [&](const server::MultipartPart& part, server::MultipartReader& data) {
    files += part.formName + "\x01" + part.fileName + "\x01" + part.contentType + "\x01";
    std::array<char, 1000> buf;
    size_t ask = 1 + seed % buf.size();
    for (;;) {
      auto n = data.Read(buf.data(), ask);
      if (!n) return tolvo::base::Status(std::unexpected(n.error()));
      if (*n > ask) std::abort();
      if (*n == 0) return tolvo::base::Status{};
      files.append(buf.data(), *n);
    }
  });
  if (!form) return "error: " + form.error().message();
  std::string out;
  size_t total = 0;
  for (const auto& [name, value] : form->fields()) {
    if (value.size() > limits.maxFieldBytes) std::abort();
    total += value.size();
    out += name + "=" + value + "\x02";
  }
  if (total > limits.maxFieldsBytes) std::abort();
  return out + files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolvo::fuzz::QuietLog();
  tolvo::fuzz::Input in(data, size);
  uint32_t seed = in.Byte();
  std::string_view boundary = in.Line();
  if (boundary.empty() || boundary.size() > 70) return 0;
  std::string_view body = in.rest();

  server::MultipartLimits limits;
  limits.maxParts = 16;
  limits.maxFieldBytes = 512;
  limits.maxFieldsBytes = 2048;
  limits.maxPartHeaderBytes = 1024;

  std::string chunked = ReadForm(boundary, body, seed, limits);
  // Read as fast as the buffers allow, the body must give the same form, or fail as well.
  std::string whole = ReadForm(boundary, body, ChunkedBody::kWhole, limits);
  bool chunkedFailed = chunked.rfind("error: ", 0) == 0, wholeFailed = whole.rfind("error: ", 0) == 0;
  if (chunkedFailed != wholeFailed || (!chunkedFailed && chunked != whole)) std::abort();
  return 0;
}
