// The authorised client of one phone and the Drive v3 calls made on it.
//
// An AuthorizedClient holds the phone's token: it sends it as a bearer token, refreshes it
// at the token endpoint once it is no longer valid, and writes every token it takes into
// use (the first one, and each refresh) back to the phone's token file. A Service is the
// Drive v3 API on one client: metadata calls, listings, folder creation, uploads and
// deletions, each ending when the caller's context ends.
//
// Both are made for one operation or one long task; their calls may still come from
// several threads (the client's token is behind its own lock).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "drive/drive.h"
#include "drive/token.h"

namespace tolvo::drive {

// Drive's folder type.
inline constexpr const char* kFolderMimeType = "application/vnd.google-apps.folder";

class AuthorizedClient {
 public:
  struct Parts;
  explicit AuthorizedClient(std::unique_ptr<Parts> parts);
  ~AuthorizedClient();
  AuthorizedClient(const AuthorizedClient&) = delete;
  AuthorizedClient& operator=(const AuthorizedClient&) = delete;

  // The access token to send now: the cached one while valid, else a refreshed one, which
  // is saved first (a failed save is logged, "drive: failed to persist refreshed token: %v",
  // and the token used all the same). Errors: "token expired and no refresh token", "token
  // refresh failed: ...".
  base::Result<std::string> AccessToken(const base::Context& ctx);
  // The settings this client was made with.
  const Options& options() const;

 private:
  std::unique_ptr<Parts> p_;
};

// The phone's client from its token file: "no token" without a readable token; the client
// configuration's error unchanged; "token expired and no refresh token"; "token refresh
// failed: ..." when an expired token cannot be refreshed now (a refreshed token is saved at
// once; a failed save is logged, "drive: failed to save refreshed token: %v").
base::Result<std::shared_ptr<AuthorizedClient>> clientWithTokenRefresh(const base::Context& ctx,
                                                                       const std::string& tokenPath);

struct DriveFile {
  std::string id;
  std::string name;
  std::string mimeType;
  std::string webViewLink;
};

struct FileList {
  std::vector<DriveFile> files;
  std::string nextPageToken;  // "" on the last page
};

// Drive v3 on one client. Failures of Drive itself read "googleapi: Error <status>:
// <message>" (or "googleapi: got HTTP response code <status>" without a message); transport
// failures `<Method> "<url>": <cause>`.
class Service {
 public:
  explicit Service(std::shared_ptr<AuthorizedClient> client);

  // about.get with the given fields; the account's e-mail address ("" when not given).
  base::Result<std::string> AboutEmail(const base::Context& ctx);
  // files.list: one page.
  base::Result<FileList> List(const base::Context& ctx, const std::string& q, const std::string& fields,
                              int pageSize, const std::string& pageToken);
  // files.create of a folder; its id.
  base::Result<std::string> CreateFolder(const base::Context& ctx, const std::string& name,
                                         const std::vector<std::string>& parents);
  // files.get of one field set; the file's webViewLink.
  base::Result<std::string> GetWebViewLink(const base::Context& ctx, const std::string& id);
  // files.delete, permanent (not to the trash).
  base::Status Delete(const base::Context& ctx, const std::string& id);
  // files.create with media (one multipart request): a new file of that name and parents
  // with the local file's bytes and no MIME type in its metadata; the media part's type is
  // told by the bytes (JPEG, PNG, else octet-stream). Its id; "open <path>: ..." when the
  // local file cannot be read.
  base::Result<std::string> UploadFile(const base::Context& ctx, const std::string& name,
                                       const std::vector<std::string>& parents, const std::string& localPath);

 private:
  std::shared_ptr<AuthorizedClient> client_;
};

// The media type a thumbnail's first bytes tell: "image/jpeg", "image/png", else
// "application/octet-stream".
std::string sniffMediaType(std::string_view head);

// A text as a Drive query's quoted value: every "\" doubled first, then every "'" preceded
// by "\". Every name enters a query through here.
std::string escapeQueryValue(std::string_view s);

}  // namespace tolvo::drive
