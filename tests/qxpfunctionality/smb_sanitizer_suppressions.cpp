// The distribution's SMB client libraries are not instrumented.
//
// ThreadSanitizer cannot see their synchronisation: their own process-wide
// state looks like a race. Races with these libraries' code are therefore not
// reported; our code's own races still are.
//
// LeakSanitizer: the client library leaks a little on its own paths (every new
// context sets its log file name again, without freeing the old one; a
// listing refused for a bad name leaves its entries). Leaks allocated inside
// these libraries are not reported; our own still are.
//
// Each function is only read by the matching sanitizer build.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libsmbclient.so\n"
           "race:libsmbclient.so\n"
           "race:libsamba-util.so\n"
           "race:samba4.so\n"
           "race:libtalloc.so\n"
           "race:libtevent.so\n";
}

extern "C" const char* __lsan_default_suppressions() {
    // Only the Samba libraries allocate through talloc in this program.
    return "leak:libsmbclient.so\n"
           "leak:libsamba-debug-samba4.so\n"
           "leak:libtalloc.so\n";
}
