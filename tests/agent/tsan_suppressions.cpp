// ThreadSanitizer cannot see the synchronisation inside libzmq (the library of
// the distribution is not instrumented): a message that its I/O thread fills
// and this thread frees looks like a race. Races with libzmq's own code are
// therefore not reported; our code's own races still are. The same holds for
// libsodium, which decrypts CURVE messages on libzmq's I/O thread. Only read
// by a ThreadSanitizer build.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libzmq.so\n"
           "race:libzmq.so\n"
           "race:libsodium.so\n";
}
