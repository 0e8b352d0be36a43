/*
 * Sets the local virtualization server's default VNC port, or adds the server's supported guest
 * systems and network adapters to the agent plug-in's vocabulary file, as chosen by options parsed
 * in run. Each step initialises the SDK, logs in locally through connectLocalServer with retries,
 * and logs off when done. run runs the steps in a fixed order and skips the later ones once one
 * fails. The vocabulary work builds XML parameter blocks from the guest-name table and the adapter
 * names. It stamps a new id after the revision marker, inserts the blocks before the last closing
 * tag outside a comment, and replaces the file through a temporary in its folder.
 */
#include "QXPInstallHelper.h"

#include "QXPSDK.h"

#include <QXL/QXLError.h>
#include <QXL/QXLGUID.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLUtils.h>

#include <boost/program_options.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>

namespace po = boost::program_options;

namespace QXP {
namespace InstallHelper {

// The generated id and a space go right after this text, trailing space included, so the id
// becomes the first word after the marker.
const char* const VOCABULARY_MARKER = "$Id: QXPBasicFunctionality.voc ";
const char* const VOCABULARY_END = "</system>";

namespace {

const char kComponent[] = "qxpInstallHelper";
const char kPluginName[] = "QXPBasicFunctionality";
// A failed login is followed by a pause even on the last attempt, so three failures take about
// nine seconds of pauses.
const int kLoginTries = 3;
const int kLoginPauseSeconds = 3;
const int kWindowsType = 8;
const int kLinuxType = 9;
// Version codes are type * 256 + n: 2057 = 8 * 256 + 9 is the ninth Windows name, Windows Vista,
// and 2054 = 8 * 256 + 6 is Windows 2000.
const int kWindowsVista = 2057;
const int kWindows2000 = 2054;

const char kEnvironmentHelp[] =
    "Environment:\n"
    "  QXL_PLUGINS_DIR       the agent's plug-in folder, which holds\n"
    "                        QXPBasicFunctionality/QXPBasicFunctionality.voc\n"
    "                        (default /opt/kro/agent/plugins)\n"
    "  QXP_SDK_DIR           the folder of the virtualisation SDK library\n"
    "                        (default /usr/lib/talvane-server/libs)\n";

// Guest-OS names: bare types, and versions type * 256 + n.
const std::map<unsigned int, const char*>& guestOsNames() {
    // Built on the first call only; a function-local static is initialised once, even with
    // concurrent callers.
    static const std::map<unsigned int, const char*> names = [] {
        std::map<unsigned int, const char*> m = {{7, "Mac OS X"}, {8, "Windows"},   {9, "Linux"},
                                                 {10, "FreeBSD"}, {11, "OS/2"},     {12, "MS-DOS"},
                                                 {13, "NetWare"}, {14, "Solaris"}, {15, "Chrome OS"},
                                                 {255, "Other"}};
        // Names of n = 1, 2, ... of a type; a null entry has no name.
        const auto family = [&m](unsigned int type, std::vector<const char*> versions, const char* other) {
            // Positions count from 0 but codes from 1, so Windows XP, seventh in the list, gets 8
            // * 256 + 7 = 2055.
            for (size_t n = 0; n < versions.size(); ++n)
                if (versions[n] != nullptr)
                    m[type * 256 + static_cast<unsigned int>(n) + 1] = versions[n];
            // The "other" name takes slot 255 of the type, e.g. 8 * 256 + 255 = 2303 for "Other
            // Windows".
            if (other != nullptr)
                m[type * 256 + 255] = other;
        };
        family(7, {"Mac OS X", "Mac OS X", "Mac OS X"}, nullptr);  // no "Other" entry
        family(8,
               {"Windows 3.11", "Windows 95", "Windows 98", "Windows ME", "Windows NT", "Windows 2000",
                "Windows XP", "Windows Server 2003", "Windows Vista", "Windows Server 2008", "Windows 7",
                "Windows 8", "Windows Server 2012", "Windows 8.1", "Windows 10"},
               "Other Windows");
        // The two null entries leave codes 9 * 256 + 17 and + 18 (2321, 2322) without a name, so
        // guestOsName answers "unknown" for them.
        family(9,
               {"Red Hat Enterprise Linux", "SUSE Linux Enterprise", "Mandriva Linux", "Other Linux kernel 2.4",
                "Other Linux kernel 2.6", "Debian GNU/Linux", "Fedora Linux", "Fedora Core 5 Linux",
                "Xandros Linux", "Ubuntu Linux", "SUSE Linux Enterprise Server 9", "Red Hat Enterprise Server 3",
                "CentOS Linux", "Red Hat Linux", "OpenSUSE Linux", "Talvane Server Bare Metal", nullptr, nullptr,
                "Red Hat Enterprise Linux", "CentOS Linux"},
               "Other Linux");
        family(10, {"FreeBSD 4.x", "FreeBSD 5.x", "FreeBSD 6.x", "FreeBSD 7.x", "FreeBSD 8.x"}, "Other FreeBSD");
        family(11, {"OS/2 Warp 3", "OS/2 Warp 4", "OS/2 Warp 4.5", "eComStation 1.1", "eComStation 1.2"},
               "Other OS/2");
        family(12, {"MS-DOS 6.22"}, "Other DOS");
        family(13, {"NetWare 4.x", "NetWare 5.x", "NetWare 6.x"}, "Other NetWare");
        family(14, {"Solaris 9", "Solaris 10", "Solaris 11"}, "Other Solaris");
        family(15, {"Chrome OS"}, "Other Chrome OS");
        // Type 255 still fits: its codes run from 255 * 256 + 1 = 65281 to 65535.
        family(255, {"QNX", "OpenStep"}, "Other");
        return m;
    }();
    return names;
}

// composeAdapters asks only for 1 to 3, so the default case serves type 3.
const char* adapterName(int type) {
    switch (type) {
    case 1:
        return "Realtek RTL8029AS";
    case 2:
        return "Intel PRO/1000 MT";
    default:
        return "VirtIO";
    }
}

// Removes the first occurrence of the value, when there is one.
void removeFirst(std::vector<int>& values, int value) {
    // Only the first match goes; a repeated value stays in the list.
    const auto it = std::find(values.begin(), values.end(), value);
    if (it != values.end())
        values.erase(it);
}

// Logs the session off (when it is logged in) before it is dropped.
void closeSession(const QXPServerSP& server) {
    // A null pointer is skipped, so a failed connect's empty result can be passed.
    if (server)
        server->logoff();
}

// Writes all of content to the descriptor; false on a failure (errno set).
bool writeAll(int fd, const std::string& content) {
    // Loops because write may take fewer bytes than asked; an interrupted call is retried from the
    // same offset.
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Any code absent from the table, bare types and versions alike, gives "unknown".
std::string guestOsName(unsigned int code) {
    const auto& names = guestOsNames();
    const auto it = names.find(code);
    return it == names.end() ? "unknown" : it->second;
}

bool isVirtioCapable(const std::string& productVersion) {
    // The comparison is strict: exactly 6.9.23835.1111922 is not capable, any later version is.
    static const QXL::Version::Format::MMBR threshold(6, 9, 23835, 1111922);
    return QXL::Version::Format::MMBR(productVersion) > threshold;
}

int recommendedAdapterType(int type, const std::string& productVersion) {
    // Linux guests on a capable product get 3 (VirtIO); every other case gets 2 (Intel PRO/1000
    // MT).
    return type == kLinuxType && isVirtioCapable(productVersion) ? 3 : 2;
}

std::string composeParams(int type, const std::vector<int>& versions, const std::string& productVersion) {
    std::ostringstream out;
    for (int v : versions) {
        // One block per version: the platform is the bare type's name ("Windows" for 8), the name
        // is the version's; an empty list gives an empty string. boot_efi is 1 only for 2060 and
        // 2061, Windows 8 and Windows Server 2012.
        out << "<parameter>\n"
            << "<id>" << v << "</id>\n"
            << "<category>guest_os_type</category>\n"
            << "<platform>" << guestOsName(static_cast<unsigned int>(type)) << "</platform>\n"
            << "<name>" << guestOsName(static_cast<unsigned int>(v)) << "</name>\n"
            << "<min_hdd_size>100</min_hdd_size>\n"
            << "<max_hdd_size>16777216</max_hdd_size>\n"
            << "<recommended_hdd_size>65536</recommended_hdd_size>\n"
            << "<adapter_type>" << recommendedAdapterType(type, productVersion) << "</adapter_type>\n"
            << "<boot_efi>" << (v == 2060 || v == 2061 ? 1 : 0) << "</boot_efi>\n"
            << "</parameter>\n"
            << "\n";
    }
    return out.str();
}

std::string composeAdapters(const std::string& productVersion) {
    std::ostringstream out;
    // VirtIO (3) is offered only where recommendedAdapterType can recommend it.
    const int last = isVirtioCapable(productVersion) ? 3 : 2;
    for (int type = 1; type <= last; ++type) {
        out << "<parameter>\n"
            << "<id>" << type << "</id>\n"
            << "<category>qxp_network_adapter_type</category>\n"
            << "<name>" << adapterName(type) << "</name>\n"
            << "</parameter>\n"
            << "\n";
    }
    return out.str();
}

std::string getVocabularyPath() {
    // The file is QXPBasicFunctionality/QXPBasicFunctionality.voc under the plug-in folder.
    return QXL::QXLInstanceFolders::plugins().leaf(kPluginName).leaf(std::string(kPluginName) + ".voc").str();
}

void doSleep(int seconds) { ::sleep(static_cast<unsigned int>(seconds)); }

QXPServerSP connectLocalServer() {
    QXPServerSP server(new QXPServer());
    server->create();
    std::cout << "Login local to Talvane server" << std::endl;
    for (int attempt = 0; attempt < kLoginTries; ++attempt) {
        if (server->loginLocal() >= 0)
            break;
        // A login whose later step failed still holds the session: another
        // loginLocal on it is not allowed, and the session may well be usable.
        if (server->loggedIn())
            break;
        std::cout << "Try to login again" << std::endl;
        doSleep(kLoginPauseSeconds);
    }
    // Success is judged by connectedLocal rather than by the login's result, so a session kept
    // after a later login step failed is returned when connected; otherwise it is logged off and a
    // null pointer returned.
    if (server->connectedLocal())
        return server;
    closeSession(server);
    return QXPServerSP();
}

int configureVNCPort(int port) {
    std::cout << "Default VNC port will be set to " << port << "." << std::endl;
    std::cout << "Init TVL SDK" << std::endl;
    if (SDK.init() != 0)
        return EXIT_SDK_FAILED;
    {
        const QXPServerSP server = connectLocalServer();
        if (!server)
            return EXIT_NOT_CONNECTED;
        std::cout << "Configure VNC port" << std::endl;
        QXPDispatcherConfigEdit edit;
        // The port is set on the edit's copy of the configuration and takes effect only on commit;
        // the first failing step stops the rest.
        if (server->beginDispatcherConfigEdit(&edit) < 0 || server->setDefaultVNCPort(port, edit.config()) < 0 ||
            server->commitDispatcherConfigEdit(edit) < 0) {
            closeSession(server);
            return EXIT_OPERATION_FAILED;
        }
        closeSession(server);
    }
    SDK.deinit();
    return EXIT_SUCCESS_CODE;
}

// Each round finds the next closing tag and the next comment opening; when the comment opens
// first, the search resumes after its "-->", so tags inside comments are skipped. In "<!--
// </system> --></system>" the tag at 5 lies in the comment, the search resumes at 18, and 18 is
// returned.
size_t lastEndOutsideComments(const std::string& content) {
    size_t last = std::string::npos;
    size_t at = 0;
    while (at < content.size()) {
        const size_t end = content.find(VOCABULARY_END, at);
        const size_t comment = content.find("<!--", at);
        // No further tag: the last one found stands, or npos when there was none.
        if (end == std::string::npos)
            break;
        if (comment != std::string::npos && comment < end) {
            // An unterminated comment runs to the end of the text.
            const size_t closed = content.find("-->", comment + 4);
            if (closed == std::string::npos)
                break;
            at = closed + 3;
            continue;
        }
        last = end;
        at = end + std::strlen(VOCABULARY_END);
    }
    return last;
}

int insertIntoVocabulary(std::string& content, const std::string& id, const std::string& blocks,
                         bool& markerFound) {
    markerFound = false;
    // Returns before changing anything when no closing tag lies outside a comment.
    if (lastEndOutsideComments(content) == std::string::npos) {
        QXL::setErrorMessage("The vocabulary has no \"%s\" outside a comment", VOCABULARY_END);
        return -1;
    }
    // The last occurrence of the marker is the one stamped.
    const size_t marker = content.rfind(VOCABULARY_MARKER);
    if (marker != std::string::npos) {
        content.insert(marker + std::strlen(VOCABULARY_MARKER), id + " ");
        markerFound = true;
    }
    // Searched again because the id just inserted may have moved the tag.
    content.insert(lastEndOutsideComments(content), blocks);
    return 0;
}

int replaceFile(const std::string& given, const std::string& content) {
    // A link stays a link: the file it names is the one replaced.
    char* resolved = ::realpath(given.c_str(), nullptr);
    if (resolved == nullptr) {
        QXL::setErrorMessage("Can't read the attributes of file %s: %s", given.c_str(), std::strerror(errno));
        return -1;
    }
    const std::string path = resolved;
    std::free(resolved);
    struct stat original;
    if (::stat(path.c_str(), &original) != 0) {
        QXL::setErrorMessage("Can't read the attributes of file %s: %s", path.c_str(), std::strerror(errno));
        return -1;
    }
    const size_t slash = path.rfind('/');
    // The temporary lives in the target's own folder, so the rename stays on one file system and
    // replaces the file in one step.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string temporary;
    if (QXL::TemporaryFile::generateTmpName(temporary, folder) != 0)
        return -1;
    // O_EXCL and O_NOFOLLOW make the open fail on an existing name or a link rather than reuse it;
    // mode 0600 holds until fchmod.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        QXL::setErrorMessage("Can't create file %s: %s", temporary.c_str(), std::strerror(errno));
        return -1;
    }
    const char* failed = nullptr;
    int reason = 0;
    // Keeps only the first failure and its errno; later steps are skipped, but close still runs.
    const auto check = [&failed, &reason](bool ok, const char* text) {
        if (!ok && failed == nullptr) {
            failed = text;
            reason = errno;
        }
    };
    check(writeAll(fd, content), "Can't write file");
    struct stat created;
    if (failed == nullptr)
        check(::fstat(fd, &created) == 0, "Can't read the attributes of file");
    // Only a change of owner needs the right to make one.
    if (failed == nullptr && (created.st_uid != original.st_uid || created.st_gid != original.st_gid))
        check(::fchown(fd, original.st_uid, original.st_gid) == 0, "Can't give the vocabulary's owner to file");
    if (failed == nullptr)
        check(::fchmod(fd, original.st_mode & 07777) == 0, "Can't give the vocabulary's mode to file");
    if (failed == nullptr)
        check(::fsync(fd) == 0, "Can't write file");
    // Runs after any failure, so the descriptor is always released.
    check(::close(fd) == 0, "Can't write file");
    if (failed == nullptr)
        check(::rename(temporary.c_str(), path.c_str()) == 0, "Can't rename over the vocabulary the file");
    // On any failure the temporary is removed and the vocabulary stays as it was; the message
    // names the temporary.
    if (failed != nullptr) {
        ::unlink(temporary.c_str());
        QXL::setErrorMessage("%s %s: %s", failed, temporary.c_str(), std::strerror(reason));
        return -1;
    }
    return 0;
}

int configureSupportedGuests() {
    std::cout << "Init TVL SDK" << std::endl;
    if (SDK.init() != 0)
        return EXIT_SDK_FAILED;
    QXPServerSP server = connectLocalServer();
    if (!server)
        return EXIT_NOT_CONNECTED;
    // Runs the steps after the login; the session is logged off whatever they answer.
    const int result = [&server]() -> int {
        std::string productVersion;
        if (server->getProductVersion(&productVersion) < 0)
            return EXIT_OPERATION_FAILED;
        std::vector<int> types;
        if (SDK.getSupportedGuestTypes(types) < 0)
            return EXIT_OPERATION_FAILED;
        std::cout << "Getting list of supported OSes" << std::endl;
        std::string text;
        for (int type : types) {
            std::vector<int> versions;  // one list per type: the SDK appends to it
            if (SDK.getSupportedGuests(type, versions) < 0)
                continue;
            if (type == kWindowsType) {
                removeFirst(versions, kWindowsVista);
                removeFirst(versions, kWindows2000);
            }
            text += composeParams(type, versions, productVersion);
        }
        std::cout << "Getting list of supported network adapters" << std::endl;
        text += composeAdapters(productVersion);

        std::cout << "Reading vocabulary" << std::endl;
        const std::string path = getVocabularyPath();
        std::string content;
        if (QXL::file2str(path, content, false) != 0)
            return EXIT_OPERATION_FAILED;
        std::cout << "Writing vocabulary" << std::endl;
        QXL::QXLGUIDBase id;
        // A new GUID each run, stamped after the marker.
        if (id.generate() != 0)
            return EXIT_OPERATION_FAILED;
        bool markerFound = false;
        if (insertIntoVocabulary(content, id.toString(), text, markerFound) != 0)
            return EXIT_OPERATION_FAILED;
        // A missing marker is only a warning: the blocks are still written.
        if (!markerFound) {
            std::cerr << "Warning: " << path << " has no \"" << VOCABULARY_MARKER
                      << "\" revision line; no revision id was added" << std::endl;
            QXL_LOG(kComponent).put(QXL::LOG_WARNING, "Vocabulary %s has no revision marker", path.c_str());
        }
        if (replaceFile(path, content) != 0)
            return EXIT_OPERATION_FAILED;
        return EXIT_SUCCESS_CODE;
    }();
    closeSession(server);
    server.reset();  // its SDK handle goes before the SDK
    // The SDK is deinitialised only after success; failures return without it.
    if (result == EXIT_SUCCESS_CODE)
        SDK.deinit();
    return result;
}

// Does nothing; always reports success.
int configureOffMngmt() { return EXIT_SUCCESS_CODE; }

// EXIT_HELP prints nothing, since the help text was already shown.
int showMessage(int code) {
    if (code == EXIT_SUCCESS_CODE)
        std::cout << "Finished successfully with code " << code << std::endl;
    else if (code != EXIT_HELP)
        std::cerr << "Error with error code " << code << ": " << QXL::getErrorMessage() << std::endl;
    return code;
}

int run(int argc, char** argv) {
    int port = DEFAULT_VNC_PORT;
    po::options_description options("Allowed options", 80);
    options.add_options()
        ("help", "produce help message")
        ("vnc-configure", "configure default VNC port")
        ("offmgmt-configure", "configure Offline Management Service")
        ("port", po::value<int>(&port)->default_value(DEFAULT_VNC_PORT), "default VNC port value")
        ("guests-configure", "configure supported guests");
    po::variables_map values;
    try {
        po::store(po::parse_command_line(argc, argv, options), values);
        po::notify(values);
    } catch (const po::error& e) {
        std::cerr << e.what() << std::endl;
        std::cout << options << std::endl << kEnvironmentHelp;
        return EXIT_HELP;
    }
    // Progress and outcome go to standard output and error; of the log only
    // errors are shown.
    QXL::setDebugLevel(QXL::LOG_ERROR);
    // No arguments at all also shows the help.
    if (argc == 1 || values.count("help")) {
        std::cout << options << std::endl << kEnvironmentHelp;
        return EXIT_HELP;
    }
    // An unset or empty variable leaves the SDK's default search folder.
    if (const char* sdkFolder = std::getenv("QXP_SDK_DIR"); sdkFolder && *sdkFolder)
        SDK.setSearchDirectory(sdkFolder);

    // Steps run as vnc, guests, offmgmt whatever the option order; after the first failure the
    // rest are skipped.
    int result = EXIT_SUCCESS_CODE;
    if (values.count("vnc-configure"))
        result = configureVNCPort(port);
    if (values.count("guests-configure") && result == EXIT_SUCCESS_CODE)
        result = configureSupportedGuests();
    if (values.count("offmgmt-configure") && result == EXIT_SUCCESS_CODE)
        result = configureOffMngmt();
    return showMessage(result);
}

}  // namespace InstallHelper
}  // namespace QXP
