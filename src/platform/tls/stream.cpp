// A TLS connection's reads, writes, handshake and close_notify over OpenSSL's socket BIO.

#include "platform/tls/stream.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>

namespace velto::tls {
namespace {

// The error of a failed OpenSSL call `ret` on `ssl`; the thread's OpenSSL error queue is left
// empty, as the next connection served on this thread reads it.
error_code failure(SSL* ssl, int ret) {
  const int err = SSL_get_error(ssl, ret);
  const int saved_errno = errno;
  ERR_clear_error();
  switch (err) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return net::error::would_block;
    case SSL_ERROR_ZERO_RETURN:
      return net::error::eof;
    case SSL_ERROR_SYSCALL:
      if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK) return net::error::would_block;
      return saved_errno != 0 ? error_code(saved_errno, boost::system::system_category())
                              : error_code(net::error::eof);
    default:
      return boost::system::errc::make_error_code(boost::system::errc::protocol_error);
  }
}

}  // namespace

Stream::Stream(const ServerContext& context, int fd) : ssl_(context.new_connection()) {
  if (!ssl_) return;
  if (SSL_set_fd(ssl_, fd) != 1) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
    return;
  }
  SSL_set_accept_state(ssl_);
}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    SSL_free(ssl_);
    ssl_ = std::exchange(other.ssl_, nullptr);
  }
  return *this;
}

Stream::~Stream() {
  SSL_free(ssl_);
}

error_code Stream::handshake() {
  const int ret = SSL_do_handshake(ssl_);
  if (ret == 1) return {};
  return failure(ssl_, ret);
}

std::size_t Stream::read_some(net::mutable_buffer buffer, error_code& ec) {
  ec = {};
  auto* at = static_cast<char*>(buffer.data());
  std::size_t total = 0;
  // Each call hands out one record at most; the records OpenSSL already holds are taken too,
  // as the socket's readiness will not announce them.
  while (total < buffer.size()) {
    std::size_t n = 0;
    const int ret = SSL_read_ex(ssl_, at + total, buffer.size() - total, &n);
    if (ret != 1) {
      error_code failed = failure(ssl_, ret);
      // What came before the failure is handed out first; the failure repeats on the next call.
      if (total == 0) ec = failed;
      return total;
    }
    total += n;
    if (!SSL_has_pending(ssl_)) break;
  }
  return total;
}

std::size_t Stream::write_record(const char* data, std::size_t size, error_code& ec) {
  std::size_t n = 0;
  const int ret = SSL_write_ex(ssl_, data, size, &n);
  if (ret == 1) return n;
  ec = failure(ssl_, ret);
  return 0;
}

Wait Stream::wait() const {
  return SSL_want_write(ssl_) ? Wait::kWrite : Wait::kRead;
}

void Stream::release_buffers() {
  // OpenSSL keeps a buffer that holds part of a record or of a write.
  SSL_free_buffers(ssl_);
}

bool Stream::pending() const {
  return SSL_has_pending(ssl_) == 1;
}

void Stream::shutdown() {
  if (!ssl_ || !SSL_is_init_finished(ssl_)) return;
  if (SSL_shutdown(ssl_) < 0) ERR_clear_error();
}

}  // namespace velto::tls
