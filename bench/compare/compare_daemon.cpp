// The daemon's side of bench/side-by-side: a daemon of its own in a folder
// of its own (its socket, configuration and log there), which loads none of
// its hypervisor, network or storage drivers, only its built-in test driver,
// reached through the daemon's socket: the client library talks to the
// daemon as it would to a host's. The test driver's shared host ("/default")
// gets N VMs defined over one connection, which stays open until the daemon
// stops (the host lives while a connection holds it); each VM has a disk, a
// CD/DVD drive and a network adapter, as the agent's seeded VMs do.
//
// The requests, each as a client of the daemon makes it:
//   get_info   the VM looked up by its id, its configuration (XML) and its
//              run state: three calls to the daemon;
//   list       every VM of the host, each named by its id: one call;
//   start_stop the VM (looked up once per client) started and destroyed
//              (the daemon's forced stop): two calls.
#include "compare_sides.h"

#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <thread>
#include <vector>

extern char** environ;

namespace comparebench {

namespace {

// The daemon's program, where the distribution installs it.
std::string daemonProgram()
{
    const char* const places[] = {"/usr/sbin/libvirtd", "/usr/local/sbin/libvirtd", "/sbin/libvirtd"};
    for (const char* place : places)
        if (::access(place, X_OK) == 0)
            return place;
    return "";
}

// The library reports every failure on standard error by default; here it
// is kept for the caller, who says what failed.
void keepError(void*, virErrorPtr) {}

std::string lastError()
{
    const virErrorPtr error = virGetLastError();
    return error != nullptr && error->message != nullptr ? error->message : "no error text";
}

std::string randomUuid(std::mt19937_64& random)
{
    unsigned char bytes[16];
    for (unsigned char& byte : bytes)
        byte = static_cast<unsigned char>(random());
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
                  bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

std::string vmXml(long index, const std::string& uuid)
{
    char mac[32];
    std::snprintf(mac, sizeof mac, "52:54:00:%02lx:%02lx:%02lx", (index >> 16) & 0xff, (index >> 8) & 0xff,
                  index & 0xff);
    const std::string name = "vm-" + std::to_string(index);
    return "<domain type='test'><name>" + name + "</name><uuid>" + uuid +
           "</uuid><memory unit='MiB'>1024</memory><vcpu>2</vcpu><os><type arch='x86_64'>hvm</type></os><devices>"
           "<disk type='file' device='disk'><source file='/var/lib/vms/" + name +
           "/harddisk.hdd'/><target dev='sda' bus='sata'/></disk>"
           "<disk type='file' device='cdrom'><source file='/var/lib/iso/install.iso'/>"
           "<target dev='sdb' bus='sata'/><readonly/></disk>"
           "<interface type='network'><source network='default'/><mac address='" + std::string(mac) +
           "'/></interface></devices></domain>";
}

class DaemonClient : public Client {
public:
    DaemonClient(virConnectPtr connection, const std::vector<std::string>& uuids)
        : m_connection(connection), m_uuids(uuids)
    {
    }
    ~DaemonClient() override
    {
        for (auto& held : m_held)
            virDomainFree(held.second);
        virConnectClose(m_connection);
    }

    bool getInfo(long vm) override
    {
        virDomainPtr domain = virDomainLookupByUUIDString(m_connection, m_uuids[static_cast<size_t>(vm)].c_str());
        if (domain == nullptr)
            return false;
        char* xml = virDomainGetXMLDesc(domain, 0);
        int state = 0, reason = 0;
        const bool read = xml != nullptr && virDomainGetState(domain, &state, &reason, 0) == 0;
        std::free(xml);
        virDomainFree(domain);
        return read;
    }

    bool list() override
    {
        virDomainPtr* domains = nullptr;
        const int count = virConnectListAllDomains(m_connection, &domains, 0);
        if (count < 0)
            return false;
        char uuid[VIR_UUID_STRING_BUFLEN];
        bool named = true;
        for (int i = 0; i < count; ++i) {
            named = virDomainGetUUIDString(domains[i], uuid) == 0 && named;
            virDomainFree(domains[i]);
        }
        std::free(domains);
        return named;
    }

    bool startStop(long vm) override
    {
        virDomainPtr& domain = m_held[vm];
        if (domain == nullptr)
            domain = virDomainLookupByUUIDString(m_connection, m_uuids[static_cast<size_t>(vm)].c_str());
        return domain != nullptr && virDomainCreate(domain) == 0 && virDomainDestroy(domain) == 0;
    }

private:
    virConnectPtr m_connection;
    const std::vector<std::string>& m_uuids;
    std::map<long, virDomainPtr> m_held;
};

class DaemonSide : public Side {
public:
    DaemonSide(std::string program, std::string dir) : m_program(std::move(program)), m_dir(std::move(dir)) {}
    ~DaemonSide() override { stop(); }

    const char* name() const override { return "daemon"; }
    pid_t pid() const override { return m_pid; }

    std::string start(long vms) override
    {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
        const std::string socket = m_dir + "/sock";
        if (!std::filesystem::create_directories(m_dir + "/drivers", ignored) ||
            !std::filesystem::create_directories(socket, ignored))
            return "can't make " + m_dir;
        ::chmod(m_dir.c_str(), 0700);
        if (socket.size() + 20 >= sizeof(sockaddr_un::sun_path))
            return "the folder's path is too long for a socket: " + m_dir;
        std::ofstream(m_dir + "/daemon.conf") << "unix_sock_dir = \"" << socket << "\"\n"
                                              << "unix_sock_rw_perms = \"0700\"\n"
                                              << "unix_sock_ro_perms = \"0700\"\n"
                                              << "unix_sock_admin_perms = \"0700\"\n"
                                              << "auth_unix_rw = \"none\"\n"
                                              << "auth_unix_ro = \"none\"\n"
                                              << "log_outputs = \"3:file:" << m_dir << "/daemon.log\"\n";
        noteStarted();
        if (!spawnDaemon())
            return "can't start " + m_program;
        m_uri = "test+unix:///default?socket=" + socket + "/libvirt-sock";
        virSetErrorFunc(nullptr, keepError);
        for (int i = 0; i < 3000 && m_holder == nullptr; ++i) {
            m_holder = virConnectOpen(m_uri.c_str());
            if (m_holder == nullptr) {
                int status = 0;
                if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                    m_pid = 0;
                    std::ifstream out(m_dir + "/daemon.out");
                    std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
                    return "the daemon stopped: " + text;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (m_holder == nullptr)
            return "the daemon did not serve: " + lastError();
        std::mt19937_64 random(std::random_device{}());
        m_uuids.clear();
        for (long i = 0; i < vms; ++i) {
            m_uuids.push_back(randomUuid(random));
            virDomainPtr domain = virDomainDefineXML(m_holder, vmXml(i, m_uuids.back()).c_str());
            if (domain == nullptr)
                return "the daemon did not define VM " + std::to_string(i) + ": " + lastError();
            virDomainFree(domain);
        }
        return "";
    }

    std::unique_ptr<Client> connect(std::string& error) override
    {
        virConnectPtr connection = virConnectOpen(m_uri.c_str());
        if (connection == nullptr) {
            error = "can't connect to the daemon: " + lastError();
            return nullptr;
        }
        return std::unique_ptr<Client>(new DaemonClient(connection, m_uuids));
    }

    void stop() override
    {
        if (m_holder != nullptr)
            virConnectClose(m_holder);
        m_holder = nullptr;
        if (m_pid != 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            for (int i = 0; i < 1000 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (::waitpid(m_pid, &status, WNOHANG) == 0) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
            }
            m_pid = 0;
        }
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

private:
    bool spawnDaemon()
    {
        // Its drivers' folder is the empty one made above: only the
        // driver built into the daemon serves.
        std::vector<std::string> env = {"LIBVIRT_DRIVER_DIR=" + m_dir + "/drivers"};
        for (char** item = environ; item != nullptr && *item != nullptr; ++item)
            if (std::strncmp(*item, "LIBVIRT_", 8) != 0)
                env.push_back(*item);
        std::vector<char*> envp;
        for (std::string& item : env)
            envp.push_back(&item[0]);
        envp.push_back(nullptr);
        std::vector<std::string> args = {m_program, "--config", m_dir + "/daemon.conf", "--pid-file",
                                         m_dir + "/daemon.pid"};
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = m_dir + "/daemon.out";
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const bool started = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
        posix_spawn_file_actions_destroy(&actions);
        if (!started)
            m_pid = 0;
        return started;
    }

    std::string m_program;
    std::string m_dir;
    std::string m_uri;
    pid_t m_pid = 0;
    virConnectPtr m_holder = nullptr;
    std::vector<std::string> m_uuids;
};

}  // namespace

std::unique_ptr<Side> makeDaemonSide(const std::string& workDir, std::string& why)
{
    const std::string program = daemonProgram();
    if (program.empty()) {
        why = "the daemon's program is not installed (scripts/setup --bench-daemon installs it)";
        return nullptr;
    }
    return std::unique_ptr<Side>(new DaemonSide(program, workDir + "/daemon"));
}

}  // namespace comparebench
