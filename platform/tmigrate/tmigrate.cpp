// Stand-in of the conversion program "tmigrate", which copies a physical
// machine into a new VM of this host's server:
//
//     tmigrate h [<user>@]<host> v localhost/<vm name> -a
//
// The source's password comes in the environment variable TMIGRATE_PASSWORD,
// never on the command line. The source machine is not contacted: the machine
// copied is the one the script describes (default: 1 processor, 1024 MB of
// memory, one disk of 64 MiB). The server's agent host gives what the
// registration needs in the environment too: TMIGRATE_SERVER_PORT (the
// server's command port on 127.0.0.1), TMIGRATE_SESSION (a session id) and
// TMIGRATE_TOKEN (a one-time token).
//
// What the program does is scripted by the file beside its executable named
// like it with ".script" appended (tests copy the program into their own
// folder and write the script there); one directive a line:
//
//     out <text>        a line on the standard output ("\r\n" ends it)
//     err <text>        a line on the error output
//     echo-password     a line holding the password on both outputs
//     cmdline <file>    copies /proc/self/cmdline into the file
//     environ <file>    copies /proc/self/environ into the file
//     machine <cpus> <memory MB> [<disk MiB>...]
//                       the machine the next registration copies
//     register [<port> <session id> <token>]
//                       registers the VM through the server's command port on
//                       127.0.0.1 (HELLO, then VM_REGISTER_CONVERTED with the
//                       one-time token and the machine); without words, with
//                       what the environment gives. A refusal or a missing
//                       value ends the program with 3
//     exit <code>       ends the program with that code
//
// Without a script it reports "Operation progress 100", registers the VM when
// the environment gives a token (a refusal ends it with 3) and exits with 0.
// A command line of another shape ends it with 2.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

bool copyFile(const char* from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return in.good() || in.eof() ? static_cast<bool>(out) : false;
}

// A text as the command port's wire word: "x" and its bytes in hex.
std::string wireWord(const std::string& text)
{
    static const char digits[] = "0123456789abcdef";
    std::string out = "x";
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool sendLine(int fd, const std::string& line)
{
    const std::string text = line + "\n";
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::write(fd, text.data() + sent, text.size() - sent);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool readLine(int fd, std::string& line)
{
    line.clear();
    char c;
    while (::read(fd, &c, 1) == 1) {
        if (c == '\n')
            return true;
        if (c != '\r')
            line += c;
        if (line.size() > 4096)
            return false;
    }
    return false;
}

// The machine registered: "<cpus> <memory MB> <disk MiB>...".
std::string machine = "1 1024 64";

// Registers the VM; the server's answer goes to the error output on failure.
bool registerVm(int port, const std::string& session, const std::string& token, const std::string& name)
{
    if (port <= 0 || port > 65535 || session.empty() || token.empty()) {
        std::cerr << "no server to register the virtual machine with" << std::endl;
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              sendLine(fd, "HELLO " + session) && readLine(fd, answer) && answer == "OK" &&
              sendLine(fd, "VM_REGISTER_CONVERTED " + token + " " + wireWord(name) + " " + machine) && readLine(fd, answer) &&
              answer.compare(0, 3, "OK ") == 0;
    if (!ok)
        std::cerr << "the server refused the virtual machine: " << answer << std::endl;
    ::close(fd);
    return ok;
}

std::string scriptPath()
{
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    return n > 0 ? std::string(exe, static_cast<size_t>(n)) + ".script" : std::string();
}

std::string environmentValue(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Registers with what the environment gives.
bool registerFromEnvironment(const std::string& name)
{
    return registerVm(std::atoi(environmentValue("TMIGRATE_SERVER_PORT").c_str()), environmentValue("TMIGRATE_SESSION"),
                      environmentValue("TMIGRATE_TOKEN"), name);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string location = argc == 6 ? argv[4] : "";
    if (argc != 6 || std::strcmp(argv[1], "h") != 0 || std::strcmp(argv[3], "v") != 0 ||
        std::strcmp(argv[5], "-a") != 0 || location.compare(0, 10, "localhost/") != 0 || location.size() == 10) {
        std::cerr << "usage: tmigrate h [<user>@]<host> v localhost/<name> -a" << std::endl;
        return 2;
    }
    const std::string vmName = location.substr(10);
    const char* password = std::getenv("TMIGRATE_PASSWORD");

    std::ifstream script(scriptPath());
    if (!script) {
        std::cout << "Operation progress 100\r\n" << std::flush;
        if (std::getenv("TMIGRATE_TOKEN") != nullptr && !registerFromEnvironment(vmName))
            return 3;
        return 0;
    }
    std::string line;
    while (std::getline(script, line)) {
        std::istringstream words(line);
        std::string directive;
        words >> directive;
        std::string rest;
        std::getline(words >> std::ws, rest);
        if (directive == "out") {
            std::cout << rest << "\r\n" << std::flush;
        } else if (directive == "err") {
            std::cerr << rest << std::endl;
        } else if (directive == "echo-password") {
            std::cout << "password=" << (password ? password : "") << "\r\n" << std::flush;
            std::cerr << "password=" << (password ? password : "") << std::endl;
        } else if (directive == "cmdline" || directive == "environ") {
            if (!copyFile(directive == "cmdline" ? "/proc/self/cmdline" : "/proc/self/environ", rest))
                return 4;
        } else if (directive == "machine") {
            machine = rest;
        } else if (directive == "register") {
            std::istringstream r(rest);
            int port = 0;
            std::string session, token;
            if (rest.empty() ? !registerFromEnvironment(vmName)
                             : !(r >> port >> session >> token) || !registerVm(port, session, token, vmName))
                return 3;
        } else if (directive == "exit") {
            return std::atoi(rest.c_str());
        }
    }
    return 0;
}
