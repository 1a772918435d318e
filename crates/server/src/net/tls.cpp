#include "net/tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <utility>

#include "base/files.hpp"

namespace server {

namespace ssl = boost::asio::ssl;

namespace {

// TLS 1.2's suites, strongest first, forward secret and authenticated
// encryption only; TLS 1.3's are OpenSSL's own, all of which are.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The reason OpenSSL gave for `ec` (which Asio took off its queue), else
// the error's own words; the queue is left empty.
std::string openssl_reason(const boost::system::error_code& ec) {
  ERR_clear_error();
  const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
  return reason != nullptr ? reason : ec.message();
}

// Who the certificate names and until when, as the log says it.
std::string describe(SSL_CTX* context) {
  X509* certificate = SSL_CTX_get0_certificate(context);
  if (certificate == nullptr) return "no certificate";
  std::string text = "subject ";
  char name[512];
  X509_NAME_oneline(X509_get_subject_name(certificate), name, sizeof name);
  text += name;
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio != nullptr && ASN1_TIME_print(bio, X509_get0_notAfter(certificate)) == 1) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    text.append(", valid until ").append(data, static_cast<std::size_t>(size));
  }
  BIO_free(bio);
  return text;
}

}  // namespace

std::expected<TlsContext, std::string> make_tls_context(const std::string& cert_file,
                                                        const std::string& key_file) {
  const std::string cert_name = "the TLS certificate file " + cert_file;
  const std::string key_name = "the TLS key file " + key_file;
  auto cert = read_small_file(cert_file, cert_name, Readers::anyone);
  if (!cert) return std::unexpected(std::move(cert.error()));
  auto key = read_small_file(key_file, key_name, Readers::group);
  if (!key) return std::unexpected(std::move(key.error()));

  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(
      native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // An idle connection holds no record buffers.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
    ERR_clear_error();
    return std::unexpected(std::string("OpenSSL takes none of the TLS 1.2 cipher suites"));
  }
  // An encrypted key is refused rather than asked about on a terminal.
  context->set_password_callback(
      [](std::size_t, ssl::context::password_purpose) { return std::string(); });
  boost::system::error_code ec;
  context->use_certificate_chain(boost::asio::buffer(*cert), ec);
  if (ec)
    return std::unexpected(cert_name + " holds no usable PEM certificate: " + openssl_reason(ec));
  context->use_private_key(boost::asio::buffer(*key), ssl::context::pem, ec);
  // Asio took OpenSSL's error off its queue, into `ec`.
  if (const auto code = static_cast<unsigned long>(ec.value());
      ec && ERR_GET_LIB(code) == ERR_LIB_X509 &&
      ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH) {
    ERR_clear_error();
    return std::unexpected(key_name + " is not the key of the certificate in " + cert_file);
  }
  if (ec) {
    return std::unexpected(
        key_name + " holds no usable PEM key (an encrypted key is refused): " + openssl_reason(ec));
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return std::unexpected(key_name + " is not the key of the certificate in " + cert_file);
  }
  return TlsContext{std::move(context), describe(native)};
}

}  // namespace server
