#include "service/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

namespace printrelay {
namespace {

// Browsers and operating systems accept a certificate their user trusts for at most 825 days.
constexpr int kCertificateDays = 825;
// Clocks of the station and its callers may differ a little.
constexpr long kBackdateSeconds = 60L * 60;

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using FilePtr = std::unique_ptr<FILE, Deleter<FILE, [](FILE* f) { std::fclose(f); }>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

// OpenSSL's most recent reason, or the system's when OpenSSL has none.
std::string Reason(int savedErrno = 0) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code != 0) return ERR_reason_error_string(code) ? ERR_reason_error_string(code) : "error";
  return std::strerror(savedErrno != 0 ? savedErrno : EIO);
}

FilePtr OpenForReading(const std::string& path, const char* what) {
  FilePtr file(std::fopen(path.c_str(), "re"));
  if (!file)
    throw TlsError("Cannot read the " + std::string(what) + " " + path + ": " +
                   std::strerror(errno));
  return file;
}

X509Ptr ReadCertificate(const std::string& certFile) {
  FilePtr file = OpenForReading(certFile, "HTTPS certificate");
  X509Ptr cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
  if (!cert) throw TlsError("No PEM certificate in " + certFile + ": " + Reason());
  return cert;
}

// The standard socket BIO writes with write(), which raises SIGPIPE when the client has gone;
// this one sends with MSG_NOSIGNAL, as the plain listener does, and reads as the standard one.
int SendWithoutSignal(BIO* bio, const char* data, int length) {
  const int fd = static_cast<int>(BIO_get_fd(bio, nullptr));
  const ssize_t sent = ::send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  BIO_clear_retry_flags(bio);
  if (sent < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

const BIO_METHOD* SocketMethod() {
  static BIO_METHOD* const method = [] {
    const BIO_METHOD* standard = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "socket without SIGPIPE");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, SendWithoutSignal);
    BIO_meth_set_read(m, BIO_meth_get_read(standard));
    BIO_meth_set_puts(m, BIO_meth_get_puts(standard));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(standard));
    BIO_meth_set_create(m, BIO_meth_get_create(standard));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(standard));
    return m;
  }();
  return method;
}

void AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr || !X509_add_ext(cert, extension, -1)) {
    X509_EXTENSION_free(extension);
    throw TlsError("Cannot make the HTTPS certificate: " + Reason());
  }
  X509_EXTENSION_free(extension);
}

// Writes a new file with these permissions, never over one that exists.
void WriteNewFile(const std::string& path, mode_t mode, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw TlsError("Cannot write " + path + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      throw TlsError("Cannot write " + path + ": " + std::strerror(err));
    }
    done += static_cast<std::size_t>(written);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(path.c_str());
    throw TlsError("Cannot write " + path + ": " + std::strerror(errno));
  }
}

template <typename Write>
std::string PemText(Write write) {
  std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> memory(BIO_new(BIO_s_mem()));
  if (!memory || !write(memory.get()))
    throw TlsError("Cannot make the HTTPS certificate: " + Reason());
  char* data = nullptr;
  const long length = BIO_get_mem_data(memory.get(), &data);
  std::string text(data, static_cast<std::size_t>(length));
  return text;
}

}  // namespace

std::shared_ptr<const TlsContext> TlsContext::FromFiles(const std::string& certFile,
                                                        const std::string& keyFile) {
  std::shared_ptr<TlsContext> tls(new TlsContext);
  tls->context_ = SSL_CTX_new(TLS_server_method());
  if (tls->context_ == nullptr) throw TlsError("Cannot start TLS: " + Reason());
  SSL_CTX* context = tls->context_;
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // Callers make one request per connection; a session cache would only hold memory.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // A reply is written from wherever the last write stopped; buffers of idle clients go back.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                SSL_MODE_RELEASE_BUFFERS);
  OpenForReading(certFile, "HTTPS certificate");  // a clear message for a missing file
  if (SSL_CTX_use_certificate_chain_file(context, certFile.c_str()) != 1)
    throw TlsError("No usable PEM certificate in " + certFile + ": " + Reason());
  OpenForReading(keyFile, "HTTPS key");
  if (SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    throw TlsError("No usable PEM private key in " + keyFile + ": " + Reason());
  if (SSL_CTX_check_private_key(context) != 1)
    throw TlsError("The HTTPS key " + keyFile + " does not belong to the certificate " + certFile);
  return tls;
}

TlsContext::~TlsContext() { SSL_CTX_free(context_); }

TlsSession::TlsSession(const TlsContext& context, int fd) : ssl_(SSL_new(context.context_)) {
  BIO* bio = ssl_ != nullptr ? BIO_new(SocketMethod()) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl_);
    ERR_clear_error();
    throw std::bad_alloc();
  }
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
}

TlsSession::~TlsSession() { SSL_free(ssl_); }

TlsSession::Status TlsSession::Result(int returned) {
  const int error = SSL_get_error(ssl_, returned);
  ERR_clear_error();  // the queue is per thread: leave nothing for the next client
  switch (error) {
    case SSL_ERROR_WANT_READ:
      return Status::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return Status::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return Status::Closed;
    case SSL_ERROR_SYSCALL:
      // The peer closed the socket without a close_notify: the same as a plain client closing.
      return errno == 0 || returned == 0 ? Status::Closed : Status::Failed;
    default:
      return Status::Failed;
  }
}

TlsSession::Status TlsSession::Read(char* buffer, std::size_t size, std::size_t& got) {
  ERR_clear_error();
  errno = 0;
  const int returned =
      SSL_read(ssl_, buffer, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
  if (returned > 0) {
    got = static_cast<std::size_t>(returned);
    return Status::Ok;
  }
  return Result(returned);
}

TlsSession::Status TlsSession::Write(const char* bytes, std::size_t size, std::size_t& sent) {
  ERR_clear_error();
  errno = 0;
  const int returned =
      SSL_write(ssl_, bytes, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
  if (returned > 0) {
    sent = static_cast<std::size_t>(returned);
    return Status::Ok;
  }
  const Status status = Result(returned);
  return status == Status::Closed ? Status::Failed : status;
}

bool TlsSession::HasPending() const { return SSL_pending(ssl_) > 0; }

void TlsSession::Shutdown() {
  ERR_clear_error();
  if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
  ERR_clear_error();
}

std::string CertificateFingerprint(const std::string& certFile) {
  const X509Ptr cert = ReadCertificate(certFile);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert.get(), EVP_sha256(), digest, &length) != 1)
    throw TlsError("Cannot read " + certFile + ": " + Reason());
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) text += ':';
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return text;
}

bool CertificateStillValid(const std::string& certFile) {
  FilePtr file(std::fopen(certFile.c_str(), "re"));
  if (!file) return false;
  X509Ptr cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return cert && X509_cmp_current_time(X509_get0_notAfter(cert.get())) > 0;
}

void CreateSelfSignedCertificate(const std::string& certFile, const std::string& keyFile,
                                 const std::string& hostName,
                                 const std::vector<std::string>& ipv4Addresses) {
  KeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  if (!key || !cert) throw TlsError("Cannot make the HTTPS certificate: " + Reason());
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1)
    throw TlsError("Cannot make the HTTPS certificate: " + Reason());
  serial[0] &= 0x7F;  // a positive number
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool made =
      number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) &&
      X509_set_version(cert.get(), X509_VERSION_3) &&
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kBackdateSeconds) &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * kCertificateDays) &&
      X509_set_pubkey(cert.get(), key.get());
  BN_free(number);
  if (!made) throw TlsError("Cannot make the HTTPS certificate: " + Reason());
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string commonName = hostName.empty() ? "localhost" : hostName;
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("printRelay station"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);

  // Browsers match the address a page calls against these names only, never the common name.
  std::string names = "DNS:localhost";
  if (!hostName.empty() && hostName != "localhost") names = "DNS:" + hostName + "," + names;
  bool loopback = false;
  for (const std::string& address : ipv4Addresses) {
    names += ",IP:" + address;
    loopback = loopback || address == "127.0.0.1";
  }
  if (!loopback) names += ",IP:127.0.0.1";
  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(cert.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(cert.get(), NID_subject_key_identifier, "hash");
  AddExtension(cert.get(), NID_subject_alt_name, names);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    throw TlsError("Cannot make the HTTPS certificate: " + Reason());

  const std::string keyPem = PemText([&](BIO* out) {
    return PEM_write_bio_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  const std::string certPem =
      PemText([&](BIO* out) { return PEM_write_bio_X509(out, cert.get()) == 1; });
  // The key first: a certificate is never left without its key.
  WriteNewFile(keyFile, 0600, keyPem);
  try {
    WriteNewFile(certFile, 0644, certPem);
  } catch (...) {
    ::unlink(keyFile.c_str());
    throw;
  }
}

}  // namespace printrelay
