// ThreadSanitizer cannot see the synchronisation inside libzmq (the library of
// the distribution is not instrumented): a message that its I/O thread fills
// and this thread frees looks like a race. The same holds for libsodium, which
// libzmq's I/O thread calls to decrypt CURVE messages into the buffers this
// thread then reads. Races with these libraries' own code are therefore not
// reported; our code's own races still are. Only read by a ThreadSanitizer
// build. Linked into qxlagent and qxlctl.
//
// qxlagent reaches shares through the distribution's SMB client libraries,
// which are not instrumented either: their process-wide state looks like a
// race, and the client leaks a little on its own paths (docs/smb-shares.md).
// Races and leaks inside them are not reported; ours still are.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libzmq.so\n"
           "race:libzmq.so\n"
           "called_from_lib:libsodium.so\n"
           "race:libsodium.so\n"
           "called_from_lib:libsmbclient.so\n"
           "race:libsmbclient.so\n"
           "race:libsamba-util.so\n"
           "race:samba4.so\n"
           "race:libtalloc.so\n"
           "race:libtevent.so\n";
}

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libsmbclient.so\n"
           "leak:libsamba-debug-samba4.so\n"
           "leak:libtalloc.so\n";
}
