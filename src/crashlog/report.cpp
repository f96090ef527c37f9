// Sending a crash report to the back-office. Best effort: the answer and any failure are
// ignored, since nothing can be done about a report that does not arrive.
#include "crashlog/crashlog.h"

#include "httpclient/httpclient.h"

namespace tolvo::crashlog {

void PostReport(const std::string& url, const std::string& token, const base::Json& body,
                std::chrono::milliseconds timeout) {
  httpclient::Request req;
  req.method = "POST";
  req.url = url;
  // No 100-continue round trip for a large stack trace: the back-office never asks for it.
  req.headers = {"Content-Type: application/json", "Expect:"};
  if (!token.empty()) req.headers.push_back("Authorization: Bearer " + token);
  req.body = base::Marshal(body);
  req.timeout = timeout;
  (void)httpclient::Send(req);
}

}  // namespace tolvo::crashlog
