// The socket file of the agent's Unix socket: made private from its first
// moment, replacing nothing but a stale socket file.
#pragma once

#include <string>

namespace QXLAgent {
namespace local {

// Makes sure binding at path replaces nothing but a stale socket file, which
// is removed when removeStale is set: 0, or -1 with the error text (the path
// is too long, taken by a file that is not a socket, or served by a live
// agent).
int checkSocketPath(const std::string& path, bool removeStale);

// A listening socket (non-blocking) at path, its file mode 0600; -1 with the
// error text.
int listenOnSocket(const std::string& path);

}  // namespace local
}  // namespace QXLAgent
