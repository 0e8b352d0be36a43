// ThreadSanitizer cannot see the synchronisation inside libzmq (the library of
// the distribution is not instrumented): a message that its I/O thread fills
// and this thread frees looks like a race. The same holds for libsodium, which
// libzmq's I/O thread calls to decrypt CURVE messages into the buffers this
// thread then reads. Races with these libraries' own code are therefore not
// reported; our code's own races still are. Only read by a ThreadSanitizer
// build. Linked into qxlagent, qxlctl and the agent's tests.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libzmq.so\n"
           "race:libzmq.so\n"
           "called_from_lib:libsodium.so\n"
           "race:libsodium.so\n";
}
