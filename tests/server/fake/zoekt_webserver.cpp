// A stand-in for `zoekt-webserver -index DIR -listen 127.0.0.1:PORT` in the
// server tests: it says what it serves on standard output and answers every
// request with 200 until it is terminated. With FAKE_ZOEKT_EXIT set it exits
// at once with status 3.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (std::getenv("FAKE_ZOEKT_EXIT")) return 3;
  std::string index, listen;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-index") == 0) index = argv[++i];
    else if (std::strcmp(argv[i], "-listen") == 0) listen = argv[++i];
  }
  std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return 2;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(listen.substr(colon + 1))));
  ::inet_pton(AF_INET, listen.substr(0, colon).c_str(), &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) return 1;
  std::printf("serving %s\n", index.c_str());
  std::fflush(stdout);
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    char buf[4096];
    ::recv(c, buf, sizeof buf, 0);
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";
    ::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
    ::close(c);
  }
}
