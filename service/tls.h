#pragma once
// TLS for the HTTPS listener (OpenSSL): the station's certificate and key, and one session per
// client over a socket the event threads read without blocking.
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// OpenSSL's own types, so this header needs none of its headers.
struct ssl_ctx_st;
struct ssl_st;

namespace printrelay {

class TlsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A certificate (with its chain) and the matching private key, TLS 1.2 and later only.
class TlsContext {
 public:
  // Reads both PEM files. Throws TlsError naming the file that cannot be read or used; the
  // message never carries the key itself.
  static std::shared_ptr<const TlsContext> FromFiles(const std::string& certFile,
                                                     const std::string& keyFile);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

 private:
  TlsContext() = default;
  friend class TlsSession;
  ::ssl_ctx_st* context_ = nullptr;
};

// One client's TLS over a connected socket, blocking or not. The socket stays the caller's.
class TlsSession {
 public:
  enum class Status {
    Ok,         // bytes moved
    WantRead,   // wait until the socket is readable, then call again
    WantWrite,  // wait until the socket is writable, then call again
    Closed,     // the client ended the session
    Failed,     // handshake or protocol error, or the connection broke: close it
  };
  // Throws std::bad_alloc when OpenSSL cannot make the session.
  TlsSession(const TlsContext& context, int fd);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Plain bytes the client sent (the handshake runs inside the first reads). `got` is set on Ok.
  Status Read(char* buffer, std::size_t size, std::size_t& got);
  // Sends some of the bytes; `sent` is set on Ok.
  Status Write(const char* bytes, std::size_t size, std::size_t& sent);
  // Decrypted bytes already held that the socket will not announce again.
  bool HasPending() const;
  // Tells the client the reply is complete (close_notify); does not wait for its answer.
  void Shutdown();

 private:
  Status Result(int returned);
  ::ssl_st* ssl_;
};

// The SHA-256 fingerprint of a PEM certificate file, as browsers show it: "AB:CD:…".
// Throws TlsError.
std::string CertificateFingerprint(const std::string& certFile);

// Makes a self-signed certificate for the station's host name and addresses and a new private
// key, written to the two files (the key readable by its owner only, never replacing a file
// that exists). Throws TlsError.
void CreateSelfSignedCertificate(const std::string& certFile, const std::string& keyFile,
                                 const std::string& hostName,
                                 const std::vector<std::string>& ipv4Addresses);

// Whether the certificate file exists and is not past its end date.
bool CertificateStillValid(const std::string& certFile);

}  // namespace printrelay
