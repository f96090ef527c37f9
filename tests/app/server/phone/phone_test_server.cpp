// The phone routes served by a process of their own, so that a test can kill the server
// mid-upload and start it again over the same folders.
//
//   phone_test_server CONFIG_DIR LIBRARY_DIR PORT_FILE
//
// Listens on a free port of 127.0.0.1, writes the port into PORT_FILE once it listens, and
// serves until it is killed.
#include "phone_server_main.h"

int main(int argc, char** argv) {
  return tolvo::app::server::testing::ServePhoneRoutesMain("phone_test_server", argc, argv);
}
