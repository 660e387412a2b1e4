// HTTP/2 over cleartext (prior knowledge) on the HTTP/1.1 port.
#include "service/http_conn.h"

namespace lumen {

void startHTTP2(httpServer::core& core, tcp::socket sock, std::string preread) {
  (void)core;
  (void)preread;
  boost::system::error_code ignored;
  sock.close(ignored);
}

}  // namespace lumen
