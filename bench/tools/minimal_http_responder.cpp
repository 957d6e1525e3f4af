// The baseline of the RPC benchmark: the least an HTTP/1.1 server on loopback can do for
// one call per connection. It accepts (blocking), reads a head and its Content-Length body
// on a thread of its own per connection, answers a fixed {"error":null,"result":0} with
// "Connection: close", and closes. No parsing beyond finding the length, no limits, no
// tokens: whatever the node's server spends above this is its own cost.
//
//   minimal_http_responder PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace {

void serve(int fd) {
  std::string in;
  char buffer[4096];
  std::size_t need = std::string::npos;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    in.append(buffer, static_cast<std::size_t>(n));
    const std::size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    if (need == std::string::npos) {
      std::size_t length = 0;
      const std::size_t at = in.find("Content-Length:");
      if (at != std::string::npos && at < end) length = std::strtoul(in.c_str() + at + 15, nullptr, 10);
      need = end + 4 + length;
    }
    if (in.size() >= need) {
      static constexpr std::string_view ANSWER =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 25\r\nConnection: close\r\n\r\n"
          "{\"error\":null,\"result\":0}";
      (void)::send(fd, ANSWER.data(), ANSWER.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      break;
    }
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: minimal_http_responder PORT\n");
    return 2;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 128) != 0) {
    std::perror("bind");
    return 1;
  }
  std::printf("listening on 127.0.0.1:%s\n", argv[1]);
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(serve, fd).detach();
  }
}
