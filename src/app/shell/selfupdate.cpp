// The self-update over the HTTP client and OpenSSL. Every request checks certificates,
// refuses anything but HTTPS (plain http to 127.0.0.1 only when the policy allows it) and
// follows redirects to HTTPS addresses only; the installer is trusted only once its
// detached Ed25519 signature checks out against the configured key.
#include "app/shell/selfupdate.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/core/app.h"
#include "app/core/bindings.h"
#include "app/remote/device_id.h"
#include "app/shell/office_register.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "httpclient/httpclient.h"
#include "platform/platform.h"

namespace tolvo::app::shell {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kCheckTimeout = 10s;
constexpr std::chrono::milliseconds kDownloadTimeout = 10min;
constexpr std::chrono::milliseconds kSignatureTimeout = 30s;
// The first waits come before a poll loop's first check. The version loop then repeats at a fixed
// interval, while the pending loop asks pendingPollInterval after each round.
constexpr std::chrono::milliseconds kVersionFirstWait = 5s;
constexpr std::chrono::milliseconds kVersionInterval = 30min;
constexpr std::chrono::milliseconds kPendingFirstWait = 10s;
// What is kept of a back-office answer and of a signature file; the rest is read away.
constexpr size_t kAnswerLimit = 1 << 20;
// Ample for both accepted forms: 64 raw bytes, or 88 characters of base64 with some blanks around
// them.
constexpr size_t kSignatureLimit = 4096;
constexpr size_t kEd25519KeySize = 32;
constexpr size_t kEd25519SignatureSize = 64;

// An unset variable and a blank one both give "", so callers have one case to test for their
// default.
std::string EnvTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : base::TrimSpace(v);
}

// ---- the HTTP exchange

struct Request {
  std::string method;  // "GET" or "DELETE"
  std::string url;
  std::string token;  // sent as a bearer token when not empty
  std::chrono::milliseconds timeout;
  TransportPolicy policy;
};

// Request errors name the method and the quoted address: `Get "<url>": <cause>`.
std::string RequestError(const Request& req, std::string_view cause) {
  std::string verb = req.method == "DELETE" ? "Delete" : "Get";
  return fmt::format("{} {}: {}", verb, base::Quote(req.url), cause);
}

// Runs one request, keeping the first keepBody bytes of the answer unless a sink takes the
// body. An error only when it cannot be made (address refused, no handle); transport
// failures come back in the response.
base::Result<httpclient::Response> Transfer(const Request& req, const httpclient::BodySink& sink, size_t keepBody = 0) {
  // The address is checked before a request is built, so a refused one never reaches the client.
  if (auto st = checkAddress(req.url, req.policy); !st) return base::Fail(st.error());
  httpclient::Request r;
  r.method = req.method;
  r.url = req.url;
  if (!req.token.empty()) r.headers.push_back("Authorization: Bearer " + req.token);
  r.timeout = req.timeout;
  r.httpsOnly = !req.policy.allowLoopbackHTTP;
  r.followRedirects = true;
  r.keepBody = keepBody;
  return httpclient::Send(r, sink);
}

struct Answer {
  long status = 0;
  std::string body;  // at most the asked limit
};

// A request whose answer is kept in memory; a failure as RequestError words it.
base::Result<Answer> Fetch(const Request& req, size_t limit) {
  auto out = Transfer(req, {}, limit);
  if (!out) return base::Fail(RequestError(req, out.error().message()));
  // A request that could not be made and one that failed in transit end in the same wording. An
  // HTTP status such as 404 is not an error here; callers judge it themselves.
  if (!out->error.empty()) return base::Fail(RequestError(req, out->error));
  return Answer{out->status, std::move(out->body)};
}

bool IsRedirect(long status) { return status >= 300 && status < 400; }

// ---- files

// The installer's download into path. The file is made only once a 200 answer's body
// arrives, so a refused download leaves nothing behind. Read-write for us alone: it sits in
// a private folder and only the launcher makes it executable, after checking it again.
base::Status DownloadTo(const Request& req, const std::string& path) {
  base::UniqueFd file;
  std::optional<base::Error> createErr;
  std::optional<std::string> writeErr;
  auto open = [&] {
    // Runs for each chunk and once more after the transfer. An open file is reused, and a failed
    // open is remembered rather than tried again.
    if (file.valid() || createErr) return file.valid();
    file.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file.valid()) createErr = base::Error("open " + path + ": " + base::ErrnoText(errno));
    return file.valid();
  };
  auto out = Transfer(req, [&](long status, std::string_view chunk) {
    // A body that does not come with a 200 is refused before the file is opened, so an error page
    // never ends up as the installer.
    if (status != 200 || !open()) return false;
    if (auto st = base::WriteAll(file.get(), path, chunk); !st) {
      writeErr = st.error().message();
      return false;
    }
    return true;
  });
  if (!out) return base::FailWrap("download request: ", out.error());
  // Local failures are looked at before the transfer's own error, so a full disk is reported as
  // such and not as a transfer whose body was refused.
  if (createErr) return base::Fail(*createErr);
  if (writeErr) return base::Fail("save installer: " + *writeErr);
  if (!out->error.empty()) {
    // The transfer broke off after a 200, so the file may hold part of the installer; the caller's
    // staging folder removes it.
    if (out->status == 200) return base::Fail("save installer: " + out->error);
    // Status 0 means no answer came, and a redirect status that the redirect could not be
    // followed. With another status, such as 404, the code falls through to the plain HTTP message
    // below.
    if (out->status == 0 || IsRedirect(out->status)) return base::Fail("download: " + RequestError(req, out->error));
  }
  if (out->status != 200) return base::Fail(fmt::format("download: HTTP {}", out->status));
  if (!open()) return base::Fail(*createErr);  // an empty installer still gets its file
  // Closed by hand because a write error can surface as late as close, and the destructor has no
  // way to report it.
  if (int err = file.close(); err != 0) {
    return base::Fail("save installer: close " + path + ": " + base::ErrnoText(err));
  }
  return {};
}

// The folder the installer is staged in, removed on every way out unless kept.
class StagingFolder {
 public:
  explicit StagingFolder(std::string path) : path_(std::move(path)) {}
  ~StagingFolder() {
    if (keep_) return;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Not copyable, since a second owner would delete the folder while the first still uses it.
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const std::string& path() const { return path_; }
  // Called once the update flag names the installer inside, which must then outlive this process's
  // use of it.
  void Keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

base::Result<std::string> MakeTempFolder(const std::string& tempDir) {
  // mkdtemp overwrites the six X characters in place, hence the writable, NUL-terminated copy
  // below. It creates the folder with mode 0700.
  std::string pattern = base::JoinPath(tempDir, std::string(kUpdateTempPrefix) + "XXXXXX");
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    return base::Fail(fmt::format("mkdirtemp {}: {}", base::JoinPath(tempDir, std::string(kUpdateTempPrefix) + "*"),
                                  base::ErrnoText(errno)));
  }
  return std::string(buf.data());
}

// ---- signatures

// Standard base64 with padding, blanks around it ignored; nullopt when it is not.
std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string in = base::TrimSpace(text);
  // Padded base64 comes in groups of four characters, so another length is refused before
  // decoding.
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off here. A signature's 88
  // characters decode to 66 bytes, less 2 for "==" gives 64; a key's 44 characters give 33, less 1
  // gives 32.
  size_t padding = in.ends_with("==") ? 2 : in.ends_with('=') ? 1 : 0;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

// The signature file holds the 64 raw bytes or their base64 text.
base::Result<std::string> ReadSignature(const std::string& path) {
  auto raw = base::ReadFile(path);
  if (!raw) return base::FailWrap("verify installer: ", raw.error());
  // The length alone tells the forms apart, as base64 of 64 bytes takes 88 characters. A raw
  // signature with a newline added has 65 bytes, is tried as base64 and fails.
  if (raw->size() == kEd25519SignatureSize) return *raw;
  auto decoded = DecodeBase64(*raw);
  if (!decoded || decoded->size() != kEd25519SignatureSize) {
    return base::Fail("verify installer: " + path + " is not an Ed25519 signature");
  }
  return *decoded;
}

// The file's bytes mapped read-only for the one-shot Ed25519 check.
class MappedFile {
 public:
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  base::Status Map(const std::string& path) {
    // The descriptor closes when Map returns; the mapping stays valid without it.
    base::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f.valid()) return base::Fail("open " + path + ": " + base::ErrnoText(errno));
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) return base::Fail("stat " + path + ": " + base::ErrnoText(errno));
    size_ = static_cast<size_t>(st.st_size);
    // mmap rejects a length of zero, so an empty file succeeds with data_ null and size_ 0, a case
    // Ed25519Verify handles.
    if (size_ == 0) return {};
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, f.get(), 0);
    // size_ is already set at this point, so after a failed Map the object must not be read. data_
    // stays null, which keeps the destructor from unmapping.
    if (p == MAP_FAILED) return base::Fail("mmap " + path + ": " + base::ErrnoText(errno));
    data_ = p;
    return {};
  }
  const unsigned char* data() const { return static_cast<const unsigned char*>(data_); }
  size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

// This deleter and the next let unique_ptr release the OpenSSL objects on each way out of
// Ed25519Verify.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool Ed25519Verify(const std::string& key, const std::string& sig, const MappedFile& msg) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing and OpenSSL rejects a digest
  // for it.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Gives the verify call a valid pointer for an empty message, where the mapping has none.
  static const unsigned char kEmpty = 0;
  const unsigned char* data = msg.size() == 0 ? &kEmpty : msg.data();
  // Ed25519 has no incremental form in this interface, so the whole message goes in at once. The
  // comparison with 1 matters: errors can be negative, which would read as true in a plain bool
  // test.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(), data,
                          msg.size()) == 1;
}

// One version part as a whole decimal number (an optional sign, digits only); anything else
// reads 0.
int64_t VersionPart(std::string_view p) {
  // from_chars accepts a minus sign but not a plus, so the plus is removed first.
  if (p.starts_with('+')) p.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  // The number must use up the whole part: "2-rc1" stops at the dash and reads 0, as does a value
  // too large for 64 bits.
  if (p.empty() || ec != std::errc() || end != p.data() + p.size()) return 0;
  return n;
}

// Missing parts stay 0 and parts after the third are ignored: "v1.4" gives {1, 4, 0}, and
// "1.4.2-rc1" gives {1, 4, 0} as well, because its last part is not a whole number.
std::array<int64_t, 3> VersionParts(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  std::vector<std::string> parts = base::Split(v, ".");
  std::array<int64_t, 3> out{};
  for (size_t i = 0; i < out.size() && i < parts.size(); ++i) out[i] = VersionPart(parts[i]);
  return out;
}

}  // namespace

// ---- configuration and pure helpers

std::string downloadSite() {
  std::string site = EnvTrimmed("TOLVO_DOWNLOAD_URL");
  if (site.empty()) site = kDefaultDownloadSite;
  // One trailing slash is dropped because the installer's path is appended directly to the site.
  if (site.ends_with('/')) site.pop_back();
  return site;
}

std::string updatePublicKey() {
  std::string key = EnvTrimmed("TOLVO_UPDATE_PUBLIC_KEY");
  return key.empty() ? std::string(kDefaultUpdatePublicKey) : key;
}

base::Status checkAddress(const std::string& url, const TransportPolicy& policy) {
  auto parts = httpclient::ParseURL(url);
  if (!parts) return base::Fail(parts.error());
  const std::string scheme = base::ToLowerASCII(parts->scheme);
  if (scheme == "https") return {};
  if (scheme == "http" && policy.allowLoopbackHTTP && base::ToLowerASCII(parts->host) == "127.0.0.1") return {};
  return base::Fail(fmt::format("insecure address {}: HTTPS required", base::Quote(url)));
}

bool semverNewerThan(std::string_view a, std::string_view b) {
  const auto pa = VersionParts(a);
  const auto pb = VersionParts(b);
  // The first differing part decides, compared as numbers: 1.10.0 is newer than 1.9.9 because 10 >
  // 9, where a text comparison would say otherwise. Equal versions are not newer.
  for (size_t i = 0; i < pa.size(); ++i) {
    if (pa[i] != pb[i]) return pa[i] > pb[i];
  }
  return false;
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps isalnum defined for bytes above 127 and makes c >> 4 an index from 0
  // to 15. '/' is 0x2F and becomes "%2F".
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // Query-string form encoding writes a space as '+', which is why this result belongs in a
      // query and not in a path.
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

base::Status verifyInstaller(const std::string& installerPath, const std::string& publicKeyBase64) {
  // The key must be base64 text; unlike the signature, it has no raw form here.
  auto key = DecodeBase64(publicKeyBase64);
  if (!key || key->size() != kEd25519KeySize)
    return base::Fail("verify installer: the public key is not an Ed25519 key");
  // The signature is expected beside the installer under the same name plus the suffix, which is
  // where applySelfUpdate saves it.
  auto sig = ReadSignature(installerPath + kSignatureSuffix);
  if (!sig) return base::Fail(sig.error());
  MappedFile file;
  if (auto st = file.Map(installerPath); !st) return base::FailWrap("verify installer: ", st.error());
  if (!Ed25519Verify(*key, *sig, file)) return base::Fail("verify installer: signature does not match");
  return {};
}

// Polls every 30 seconds while an update waits for its chance, otherwise every 120.
std::chrono::milliseconds pendingPollInterval(bool deferred, bool wanted) {
  return deferred || wanted ? std::chrono::milliseconds(30s) : std::chrono::milliseconds(120s);
}

SelfUpdateOptions SelfUpdateOptions::FromEnvironment(std::string configDir) {
  SelfUpdateOptions o;
  o.configDir = std::move(configDir);
  o.tempDir = platform::TempDir();
  o.versionBase = kBuiltInOfficeURL;
  // The shell:: prefix here and at downloadSite is needed: within this member function the bare
  // name would find the data member instead of the free function.
  o.officeBase = shell::officeBase();
  o.token = officeToken();
  o.deviceId = remote::getSignalingDeviceID();
  o.downloadSite = shell::downloadSite();
  o.publicKey = updatePublicKey();
  return o;
}

// ---- SelfUpdater

SelfUpdater::SelfUpdater(core::App& app, SelfUpdateOptions opts) : app_(app), opts_(std::move(opts)) {}

// True means the lifetime has ended and the caller's loop must stop; false means the time ran out.
// A wait function in the options replaces the real one.
bool SelfUpdater::wait(const base::Context& ctx, std::chrono::milliseconds d) const {
  return opts_.wait ? opts_.wait(ctx, d) : ctx.WaitFor(d);
}

bool SelfUpdater::selfUpdateWantedLocally() const {
  std::lock_guard lock(selfUpdateMu_);
  return selfUpdateWantedLocally_;
}

void SelfUpdater::setWanted(bool on) {
  std::lock_guard lock(selfUpdateMu_);
  selfUpdateWantedLocally_ = on;
}

base::Status SelfUpdater::SelfUpdate() {
  // Set before the attempt, so that a deferral or failure leaves the wish standing and
  // checkPendingUpdate tries again.
  setWanted(true);
  return attemptSelfUpdate();
}

base::Status SelfUpdater::attemptSelfUpdate() {
  if (std::string reason = app_.updateBusyReason(); !reason.empty()) {
    base::Logf("self-update deferred: {}; will retry automatically", reason);
    return base::Fail(fmt::format("update deferred: {} (will retry automatically)", reason));
  }
  // On failure the wanted flag stays set; it is cleared below once the update has been staged.
  if (auto st = applySelfUpdate(); !st) return st;
  setWanted(false);
  return {};
}

base::Status SelfUpdater::applySelfUpdate(const std::function<base::Status()>& commit) {
  // A second caller gets an error at once rather than waiting behind a download that may take up
  // to ten minutes.
  std::unique_lock running(applyMu_, std::try_to_lock);
  if (!running.owns_lock()) return base::Fail("self-update already in progress");

  auto dir = MakeTempFolder(opts_.tempDir);
  if (!dir) return base::FailWrap("temp dir: ", dir.error());
  // From here on, each early return deletes the folder and whatever was downloaded into it.
  StagingFolder staging(*dir);
  const std::string installer = base::JoinPath(staging.path(), kInstallerFileName);
  const std::string url = opts_.downloadSite + kInstallerSitePath;

  if (auto st = DownloadTo({"GET", url, "", kDownloadTimeout, opts_.policy}, installer); !st) return st;
  if (auto st = fetchSignature(url + kSignatureSuffix, installer + kSignatureSuffix); !st) return st;
  // Must come before the flag is written, so that the flag never names an installer whose
  // signature did not match.
  if (auto st = verifyInstaller(installer, opts_.publicKey); !st) return st;

  // Asked again because the download can take minutes, in which the app may have become busy since
  // the caller's check.
  if (std::string reason = app_.updateBusyReason(); !reason.empty()) {
    base::Logf("self-update deferred after download: {}; will retry automatically", reason);
    return base::Fail(fmt::format("update deferred: {} (will retry automatically)", reason));
  }
  // The flag comes first: if it cannot be written, the back-office's forced install must
  // still be pending for the next try, so the commit (which clears it) waits for the flag.
  const std::string flag = base::JoinPath(opts_.configDir, kUpdateFlagFileName);
  // The flag file's content is the installer's path. The atomic write keeps a reader from seeing
  // half a path.
  if (auto st = base::WriteFileAtomic(flag, installer, base::kFileMode); !st) {
    return base::FailWrap("write update flag: ", st.error());
  }
  if (commit) {
    if (auto st = commit(); !st) {
      std::error_code ec;
      // The staging folder goes away on this return, so the flag must go too, or it would name a
      // missing installer.
      std::filesystem::remove(flag, ec);
      return st;
    }
  }
  // Comes after the last step that can fail; the installer must now survive this function because
  // the flag points to it.
  staging.Keep();
  if (auto shell = app_.shellContext()) shell->Quit();
  return {};
}

base::Status SelfUpdater::fetchSignature(const std::string& url, const std::string& path) const {
  auto answer = Fetch({"GET", url, "", kSignatureTimeout, opts_.policy}, kSignatureLimit);
  if (!answer) return base::FailWrap("verify installer: signature: ", answer.error());
  if (answer->status != 200) return base::Fail(fmt::format("verify installer: signature: HTTP {}", answer->status));
  // Saved as received, raw or base64; ReadSignature sorts out the form later.
  if (auto st = base::WriteFileAtomic(path, answer->body, 0600); !st)
    return base::FailWrap("verify installer: ", st.error());
  return {};
}

void SelfUpdater::checkLatestVersion() {
  auto answer = Fetch({"GET", opts_.versionBase + kVersionCheckPath, "", kCheckTimeout, opts_.policy}, kAnswerLimit);
  // Failures in this check end it quietly, and the next round of the poll tries again.
  if (!answer) return;
  auto doc = base::ParseJSON(answer->body);
  if (!doc) return;
  std::string latest;
  base::ObjectDecoder dec(*doc, "main.versionResponse");
  dec.Field("latest", latest);
  if (!dec.status() || latest.empty()) return;
  const bool isNewer = semverNewerThan(latest, core::DesktopVersion);
  if (isNewer) base::Logf("version poll: new version available: {} (current: {})", latest, core::DesktopVersion);
  base::Json payload = base::Json::object();
  payload["version"] = latest;
  payload["isNewer"] = isNewer;
  // Sent even when the version is not newer, with isNewer false, so a listener must look at that
  // field.
  app_.events().Send(core::UIEvent::latestVersion, payload);
}

void SelfUpdater::pollForUpdates(const base::Context& lifetime) {
  // A true result means shutdown came during the first wait, so no check is made.
  if (wait(lifetime, kVersionFirstWait)) return;
  do {
    checkLatestVersion();
  } while (!wait(lifetime, kVersionInterval));
}

// fetchPending and clearForcedInstall share this address and differ in method: GET reads the
// forced install, DELETE clears it.
std::string SelfUpdater::pendingURL() const {
  return opts_.officeBase + kPendingUpdatePath + queryEscape(opts_.deviceId);
}

// Network failures, other statuses and unreadable answers all count as "not pending", so a forced
// install is acted on only after a clear yes.
bool SelfUpdater::fetchPending() const {
  auto answer = Fetch({"GET", pendingURL(), opts_.token, kCheckTimeout, opts_.policy}, kAnswerLimit);
  if (!answer || answer->status != 200) return false;
  auto doc = base::ParseJSON(answer->body);
  if (!doc) return false;
  bool pending = false;
  base::ObjectDecoder dec(*doc, "main.pendingResponse");
  dec.Field("pending", pending);
  return dec.status() && pending;
}

base::Status SelfUpdater::clearForcedInstall() const {
  auto answer = Fetch({"DELETE", pendingURL(), opts_.token, kCheckTimeout, opts_.policy}, kAnswerLimit);
  if (!answer) return base::Fail(answer.error());
  // A refusal leaves the forced install pending at the back-office: not cleared.
  if (answer->status < 200 || answer->status > 299) return base::Fail(fmt::format("HTTP {}", answer->status));
  return {};
}

// Returns true just when a busy app put the update off, which shortens the next wait. A failed
// install returns false, but a local wish still set gives the short wait too; a forced install
// alone is then retried after 120 seconds.
bool SelfUpdater::checkPendingUpdate() {
  const bool wanted = selfUpdateWantedLocally();
  const bool pending = fetchPending();
  if (!pending && !wanted) return false;
  if (std::string reason = app_.updateBusyReason(); !reason.empty()) {
    base::Logf("update.poll: deferring self-update ({}); will retry", reason);
    return true;
  }
  // applySelfUpdate runs this after writing the flag. pending is captured by value, so an update
  // wanted only locally sends no DELETE. If the DELETE fails, the wanted flag stays as it was and
  // the flag file is removed.
  auto commit = [this, pending]() -> base::Status {
    if (pending) {
      if (auto st = clearForcedInstall(); !st) return base::FailWrap("clear forced-install flag: ", st.error());
      base::LogPrint("update.poll: forced install triggered from back-office");
    }
    setWanted(false);
    return {};
  };
  if (auto st = applySelfUpdate(commit); !st) base::Logf("update.poll: applySelfUpdate error: {}", st.error());
  return false;
}

void SelfUpdater::pollForPendingUpdate(const base::Context& lifetime) {
  if (wait(lifetime, kPendingFirstWait)) return;
  bool deferred = checkPendingUpdate();
  // The interval is worked out anew for each round, from the last result and the wanted flag at
  // that moment. A wish set during a wait does not cut that wait short.
  while (!wait(lifetime, pendingPollInterval(deferred, selfUpdateWantedLocally()))) {
    deferred = checkPendingUpdate();
  }
}

void RegisterSelfUpdateOperation(core::Bindings& bindings, SelfUpdater& updater) {
  // The operation holds a reference, so the updater must outlive the bindings' use of it.
  bindings.Bind<>("SelfUpdate", [&updater]() -> base::Status { return updater.SelfUpdate(); });
}

}  // namespace tolvo::app::shell
