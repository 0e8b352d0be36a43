// readme_smb_server ROOT INFO: a Samba server of the README test's own
// (smb_server.h: smbd on 127.0.0.1 and a free high port, everything under
// ROOT, the account of the user running it), for the README's share example.
// Once it serves, INFO (mode 0600, written whole) holds the lines "port=",
// "user=", "password=" and "share=" (the folder of the share "tpl"). It runs
// until SIGTERM, SIGINT or SIGHUP, then stops smbd; smbd dies with it in any
// case.
#include "../qxpfunctionality/smb_server.h"

#include <csignal>
#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: readme_smb_server ROOT INFO\n");
        return 2;
    }
    smbtest::SmbServer server(argv[1]);
    if (!server.start()) {
        std::fprintf(stderr, "readme_smb_server: %s\n", server.error().c_str());
        return 1;
    }
    // Blocked only now: smbd, forked above, must not inherit the mask.
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, s);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    const std::string info = argv[2], part = info + ".part";
    const mode_t old = ::umask(077);
    {
        std::ofstream out(part, std::ios::trunc);
        out << "port=" << server.port() << "\nuser=" << server.user() << "\npassword=" << server.password()
            << "\nshare=" << server.shareFolder() << "\n";
        if (!out.flush()) {
            std::fprintf(stderr, "readme_smb_server: can't write %s\n", part.c_str());
            return 1;
        }
    }
    ::umask(old);
    if (std::rename(part.c_str(), info.c_str()) != 0) {
        std::perror("readme_smb_server: rename");
        return 1;
    }
    int signal = 0;
    sigwait(&stops, &signal);
    server.stop();
    return 0;
}
