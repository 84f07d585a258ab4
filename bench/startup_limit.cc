// The start-up benchmark's limit: a static program that binds the Unix socket it is given,
// answers one line with the node's "node.ping" reply and ends. Nothing in it but the system
// calls that any server makes before its first answer.
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2 || strlen(argv[1]) >= sizeof(sockaddr_un::sun_path)) return 2;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, argv[1]);
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 16) != 0)
    return 1;
  int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return 1;
  char buf[4096];
  for (;;) {
    ssize_t n = read(c, buf, sizeof buf);
    if (n <= 0) return 1;
    if (memchr(buf, '\n', size_t(n))) break;
  }
  static const char reply[] = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n";
  if (write(c, reply, sizeof reply - 1) != ssize_t(sizeof reply - 1)) return 1;
  unlink(argv[1]);
  return 0;
}
