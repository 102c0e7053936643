// serve_command.h -- qmctl serve: metrics, a JSON API and a web console.
#ifndef QMCTL_SERVE_COMMAND_H
#define QMCTL_SERVE_COMMAND_H

#include <string>

namespace qmctl {

struct ServeOptions {
  std::string listen = "127.0.0.1:9470";  // ADDR:PORT, [ADDR]:PORT for IPv6; port 0 picks one
  std::string token_file;                 // bearer token; required off loopback
  bool allow_write = false;               // put and clear through the API, token holders only
  std::string tls_cert;                   // PEM files; both or neither
  std::string tls_key;
};

// Serves until SIGTERM or SIGINT, then stops cleanly.  Prints
// "qmctl: serving http://ADDR:PORT/" on standard output once it listens.
int ServeCommand(const ServeOptions& options);

}  // namespace qmctl

#endif  // QMCTL_SERVE_COMMAND_H
