#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

// A plain HTTP server on 127.0.0.1 (tests/support/http_target.py): GET and
// HEAD serve the files put into dir(); POST and PUT answer with the SHA-256
// and length of the body they received (see ParseUploadReply).
class HttpTarget {
 public:
  HttpTarget();  // throws std::runtime_error, with the server's log, if it does not come up
  HttpTarget(const HttpTarget&) = delete;
  HttpTarget& operator=(const HttpTarget&) = delete;

  uint16_t port() const { return server_.port; }
  const TempDir& dir() const { return dir_; }
  // "http://<host>:<port>/<path>"
  std::string Url(const std::string& path = {}, const std::string& host = "127.0.0.1") const;
  std::string Log() const { return server_.process.Log(); }

 private:
  TempDir dir_;
  TempDir logs_;
  StartedServer server_;
};

struct UploadReply {
  std::string sha256;  // lower-case hex
  uint64_t bytes = 0;
};

// Parses the target's answer to a POST/PUT ("<sha256 hex> <count>\n").
std::optional<UploadReply> ParseUploadReply(std::string_view body);

// Where http_target.py is: $QUILL_SOURCE_DIR/tests/support, else next to
// this file's source.
std::filesystem::path HttpTargetScript();

}  // namespace testsupport
