// A streaming reader of multipart/form-data request bodies. Parts come one after the other
// with their form name, file name and content type; a part's data is read in chunks of at
// most the caller's buffer and the reader's own 64 KiB (the upload route writes the `file`
// part straight into its staged file while hashing it), so no part is ever held whole in
// memory or put in a temporary folder here. Parts without a file name are form fields, read whole within the
// limits below, so that no body can exhaust memory.
//
// One reader serves one request on the handler's thread. Every error that the body's form
// causes carries errBadRequestBody (answer 400 with its text); a failing connection gives
// errBodyRead.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/server/http.h"
#include "base/error.h"

namespace tolvo::app::server {

// Bounds on what a form may make the reader hold. File parts' data is streamed and has no
// bound here.
struct MultipartLimits {
  size_t maxParts = 64;                // parts of any kind in one body
  size_t maxFieldBytes = 64 << 10;     // one field's value
  size_t maxFieldsBytes = 1 << 20;     // all field values together
  size_t maxPartHeaderBytes = 16 << 10;  // one part's header block
};

// One part's header, as the body sent it.
struct MultipartPart {
  std::string formName;     // Content-Disposition name
  std::string fileName;     // the last path element of the filename (after the last "/" or "\"); "" for a field
  std::string rawFileName;  // the filename parameter as sent
  std::string contentType;  // the part's Content-Type, "" when absent
  Headers headers;
  bool isFile() const { return !rawFileName.empty(); }
};

class MultipartReader {
 public:
  // A reader over the request's body. Errors (errBadRequestBody): "request Content-Type
  // isn't multipart/form-data", "no multipart boundary param in Content-Type".
  static base::Result<MultipartReader> ForRequest(Request& request, MultipartLimits limits = {});
  // A reader over any body with a known boundary.
  MultipartReader(BodyReader& body, std::string boundary, MultipartLimits limits = {});

  // Skips what is left of the current part and reads the next part's header; nullopt after
  // the closing boundary. A body that ends first gives "multipart: NextPart: EOF".
  base::Result<std::optional<MultipartPart>> NextPart();
  // Reads up to n bytes of the current part's data: the count, 0 at the part's end. A body
  // that ends inside the part gives "multipart: unexpected EOF in part".
  base::Result<size_t> Read(char* buf, size_t n);
  // Reads the rest of the current part as a field value, within the field limits
  // ("multipart: message too large" beyond them).
  base::Result<std::string> ReadValue();

 private:
  base::Status Fill();
  base::Result<bool> SkipToFirstBoundary();
  base::Result<bool> AfterDelimiter();
  base::Result<MultipartPart> ReadPartHeader();
  base::Result<std::string> ReadLine(size_t limit);
  void Scan();

  BodyReader* body_;
  std::string dashBoundary_;  // "--" + boundary
  std::string delimiter_;     // nl + "--" + boundary, where the body's line ends are nl
  MultipartLimits limits_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  bool started_ = false, inPart_ = false, partDone_ = false, finished_ = false;
  size_t safe_ = 0;            // buffered bytes that surely belong to the current part
  bool boundaryNext_ = false;  // the delimiter follows those bytes
  size_t parts_ = 0, fieldsBytes_ = 0;
};

// A form's fields in body order.
class MultipartForm {
 public:
  // The first value of name, "" when absent.
  std::string Value(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Called for each file part with the reader positioned at its data; what it leaves unread
// is skipped. An error it returns ends the reading and is returned as is.
using FilePartFn = std::function<base::Status(const MultipartPart& part, MultipartReader& data)>;

// Reads a whole form: fields (named parts without a file name) are gathered into the
// result, each named file part is handed to onFile; parts without a form name are skipped.
base::Result<MultipartForm> ReadMultipartForm(MultipartReader& reader, const FilePartFn& onFile);

}  // namespace tolvo::app::server
