// ThreadSanitizer cannot see the synchronisation inside the distribution's
// libsmbclient and the Samba libraries below it (not instrumented): their own
// process-wide state, guarded by locks the sanitizer does not know, looks like
// a race. Races with these libraries' code are therefore not reported; our
// code's own races still are. Only read by a ThreadSanitizer build.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libsmbclient.so\n"
           "race:libsmbclient.so\n"
           "race:libsamba-util.so\n"
           "race:samba4.so\n"
           "race:libtalloc.so\n"
           "race:libtevent.so\n";
}
