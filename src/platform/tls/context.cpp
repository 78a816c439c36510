// The server's SSL_CTX: made from the PEM files, checked, and swapped on reload.

#include "platform/tls/context.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velto::tls {
namespace {

constexpr unsigned char kHttp11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};

// A client that offers ALPN must offer http/1.1, the only protocol served; one that offers
// none is served all the same (RFC 7301 §3.2: the fatal alert for no overlap).
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int n = in[i];
    if (i + 1 + n > inlen) break;
    if (n == sizeof kHttp11 && std::memcmp(in + i + 1, kHttp11, n) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Whether `file` can be opened for reading; the system's reason when not.
std::string unreadable(const std::string& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return std::strerror(errno);
  std::fclose(f);
  return {};
}

std::unique_ptr<ServerContext::LoadError> failure(ServerContext::Culprit culprit,
                                                  std::string_view why) {
  ERR_clear_error();
  return std::make_unique<ServerContext::LoadError>(
      ServerContext::LoadError{culprit, make_error(std::string(why))});
}

using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

std::pair<CtxPtr, std::unique_ptr<ServerContext::LoadError>> make_ctx(const std::string& cert,
                                                                      const std::string& key) {
  using Culprit = ServerContext::Culprit;
  CtxPtr ctx(nullptr, &SSL_CTX_free);
  if (std::string why = unreadable(cert); !why.empty())
    return {std::move(ctx), failure(Culprit::kCertificate, "cannot be read: " + why)};
  if (std::string why = unreadable(key); !why.empty())
    return {std::move(ctx), failure(Culprit::kKey, "cannot be read: " + why)};
  ctx.reset(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return {std::move(ctx), failure(Culprit::kCertificate, "OpenSSL failed")};
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1)
    return {CtxPtr(nullptr, &SSL_CTX_free),
            failure(Culprit::kCertificate, "holds no usable PEM certificate")};
  // Read apart from its use, which also checks it against the certificate, so that a key of
  // another pair is told from a file that holds none.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(nullptr, &EVP_PKEY_free);
  if (std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(key.c_str(), "rb"), &BIO_free); in)
    pkey.reset(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  if (!pkey)
    return {CtxPtr(nullptr, &SSL_CTX_free),
            failure(Culprit::kKey, "holds no usable PEM private key")};
  if (SSL_CTX_use_PrivateKey(ctx.get(), pkey.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1)
    return {CtxPtr(nullptr, &SSL_CTX_free),
            failure(Culprit::kKey, "the key does not belong to the certificate")};
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  // Idle connections give their record buffers back; writes go out record by record, and a
  // retried write may come from another address (the writers' batches are gathered anew).
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_alpn_select_cb(ctx.get(), select_alpn, nullptr);
  // A peer that closes its socket without close_notify ends the stream as a plain one does
  // (browsers often do); renegotiation is a TLS 1.2 way to make the server work on demand.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // A read takes what the socket has, not a record header and then its body in two calls.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  return {std::move(ctx), nullptr};
}

}  // namespace

std::pair<std::shared_ptr<ServerContext>, std::unique_ptr<ServerContext::LoadError>>
ServerContext::load(std::string cert_file, std::string key_file) {
  auto [ctx, err] = make_ctx(cert_file, key_file);
  if (err) return {nullptr, std::move(err)};
  return {std::make_shared<ServerContext>(std::move(cert_file), std::move(key_file), ctx.release()),
          nullptr};
}

ServerContext::ServerContext(std::string cert_file, std::string key_file, ssl_ctx_st* ctx)
    : cert_file_(std::move(cert_file)), key_file_(std::move(key_file)), current_(ctx) {}

ServerContext::~ServerContext() {
  SSL_CTX_free(current_);
}

std::unique_ptr<ServerContext::LoadError> ServerContext::reload() {
  auto [ctx, err] = make_ctx(cert_file_, key_file_);
  if (err) return std::move(err);
  SSL_CTX* old = nullptr;
  {
    std::lock_guard lock(mutex_);
    old = current_;
    current_ = ctx.release();
  }
  // Connections made with the old pair hold references of their own.
  SSL_CTX_free(old);
  return nullptr;
}

ssl_st* ServerContext::new_connection() const {
  std::lock_guard lock(mutex_);
  return SSL_new(current_);
}

}  // namespace velto::tls
