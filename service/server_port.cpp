#include "service/server_port.h"

#include <cerrno>

#include "service/socket_error.h"

namespace printrelay {

void RequireServerPort(int port) {
  if (!IsServerPort(port)) throw SocketError(SocketErrorMessage(EADDRNOTAVAIL));
}

}  // namespace printrelay
