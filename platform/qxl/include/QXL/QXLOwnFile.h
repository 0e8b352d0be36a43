// Files a process keeps as its own (the agent's log and events files) or
// reads back as its own (the events file's follower). Whoever else reaches
// the path must not be able to put something of theirs there, nor have the
// process write through a link into a file of theirs choosing. So such a
// file is opened
// - in a folder that others cannot write (no write bit for others), owned
//   by this process's user or root: no stranger can rename, replace or
//   plant a name in it (its group may: a user's private group under umask
//   002; what a member plants is refused below); the folder is opened first
//   and the file through its descriptor, so it is the folder checked;
// - never through a link at its own name (O_NOFOLLOW), and without waiting
//   (O_NONBLOCK: a FIFO holds nobody);
// - and taken only when it is a regular file (or, where the caller takes
//   one, a FIFO) of this process's user (or of root, for a reader).
// Each refusal is an error text naming the file and what is wrong with it.
#pragma once

#include <string>

#include <sys/stat.h>
#include <sys/types.h>

namespace QXL {

struct OwnFileRule {
    const char* what = "the file";  // how error texts name it ("the events file")
    bool fifo = false;              // a FIFO is taken too
    bool rootsToo = false;          // a file (and folder) of root is taken too: a reader's rule
};

// The folder of path, opened (O_PATH) and checked: -1 with the error text
// when it cannot be opened, is written by others or belongs to another
// user. *leaf: the file's name in it.
int openOwnFolder(const std::string& path, const OwnFileRule& rule, std::string* leaf);

// Opens leaf in the folder (openOwnFolder's descriptor) with flags (O_NOFOLLOW,
// O_NONBLOCK, O_CLOEXEC and O_NOCTTY are added), a new file with mode, and
// checks what it opened: its descriptor, with its status in *st when given;
// -1 with the error text (path names the file in it) and errno: the open's
// own (ENOENT: nothing there), or EACCES for a file that is refused.
int openOwnFileAt(int folder, const std::string& leaf, const std::string& path, int flags, mode_t mode,
                  const OwnFileRule& rule, struct stat* st = nullptr);

// Both: the file's descriptor, and the folder's in *folder when given (the
// caller closes it); -1 with the error text.
int openOwnFile(const std::string& path, int flags, mode_t mode, const OwnFileRule& rule, struct stat* st = nullptr,
                int* folder = nullptr);

}  // namespace QXL
