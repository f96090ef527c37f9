// The phone routes alone on a free port of 127.0.0.1, for scripts/bench-http-upload.sh: the
// upload path as the product serves it (request log, router, phone routes, App, device
// storage), without the rest of the start-up.
//
//   phone_upload_server CONFIG_DIR LIBRARY_DIR PORT_FILE
//
// Writes the port into PORT_FILE once it listens and serves until it is killed.
#include "phone_server_main.h"

int main(int argc, char** argv) {
  return tolvo::app::server::testing::ServePhoneRoutesMain("phone_upload_server", argc, argv);
}
