// Unix-domain stream sockets: listening at a path, dialling one, accepting until stopped, and
// half-closing. Paths are limited to 107 bytes.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "sys/fd.h"
#include "sys/files.h"

namespace velna::sys {

// A path longer than a socket's may be: its text gives its length and the limit.
inline constexpr base::ErrorKind ErrSocketPathLong{"socket path too long"};

// Binds a socket at the path and listens on it; the path must be free.
Result<Fd> ListenUnix(const std::string& path);

// Connects to the socket at the path. A listener whose queue is full is retried until the
// context ends; any other failure is returned at once.
Result<Fd> DialUnix(const base::Context& ctx, const std::string& path);

// Waits for the next connection; once `stop` is set it gives an error of kind ErrClosed.
Result<Fd> Accept(int listener, const base::Signal& stop);

// Ends the sending side (the peer reads the end of the stream) or both sides; either wakes a
// reader blocked on the socket, which closing alone does not.
Error ShutdownWrite(int fd);
void Shutdown(int fd);

// What is at the path, not following a last link: its identity, and whether it is a socket.
struct PathEntry {
  FileID ID;
  bool Socket = false;
};
Result<PathEntry> Lstat(const std::string& path);

}  // namespace velna::sys
