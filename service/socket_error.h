#pragma once
// Socket failures as the operator knows them: Winsock numbers and texts.
#include <stdexcept>
#include <string>

namespace printrelay {

// Switching the server on failed; what() is the text shown to the operator:
// "Could not bind socket. Address and port are already in use." or
// "Socket Error # <code>\r\n<short text>".
class SocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The operator's text for a socket failure with this errno, Winsock-numbered
// ("Socket Error # 10013\r\nAccess denied."). EADDRINUSE has its own sentence.
std::string SocketErrorMessage(int errnoValue);

}  // namespace printrelay
