#pragma once
// The server side's TLS configuration: certificate chain and key from PEM files, TLS 1.2 and
// 1.3 only, ALPN http/1.1, and small idle connections. It can be reloaded while connections
// are served: a new handshake takes the pair current at its start, and a connection keeps the
// pair it was made with (OpenSSL counts the references to a context).

#include <memory>
#include <mutex>
#include <string>

#include "platform/error.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace velto::tls {

// OpenSSL sends on the socket with plain write(), so a process that serves TLS ignores SIGPIPE.
class ServerContext {
 public:
  // Which of the two files a load failed on.
  enum class Culprit { kCertificate, kKey };
  struct LoadError {
    Culprit culprit;
    ErrorPtr error;  // the reason, never the key's bytes
  };

  // Reads the certificate chain and the key and checks that they belong together; null and
  // the reason when they cannot be used.
  static std::pair<std::shared_ptr<ServerContext>, std::unique_ptr<LoadError>> load(
      std::string cert_file, std::string key_file);

  // Reads the same two files again; when that fails the pair in use stays, and the reason is
  // returned.
  std::unique_ptr<LoadError> reload();

  // A new server-side connection object with the current pair, not yet tied to a descriptor;
  // null when OpenSSL cannot make one.
  ssl_st* new_connection() const;

  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }

  ServerContext(std::string cert_file, std::string key_file, ssl_ctx_st* ctx);
  ~ServerContext();
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

 private:
  const std::string cert_file_;
  const std::string key_file_;
  // Taken per handshake and per reload only, never per message.
  mutable std::mutex mutex_;
  ssl_ctx_st* current_;
};

}  // namespace velto::tls
