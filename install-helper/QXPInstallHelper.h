// qxpInstallHelper: run at install time on the virtualisation host. It sets
// the server's default VNC port and writes the guest systems and network
// adapter types the server supports into the vocabulary of the plug-in
// QXPBasicFunctionality, from which the environment manager names guests.
//
// The functions live in a library of their own so that the program's text
// forms can be checked without a server; the program itself is run().
#pragma once

#include "QXPServer.h"

#include <string>
#include <vector>

namespace QXP {
namespace InstallHelper {

// Exit codes of the program.
enum ExitCode {
    EXIT_SUCCESS_CODE = 0,
    EXIT_HELP = 1,            // the option table was shown
    EXIT_SDK_FAILED = 3,      // the SDK could not be started
    EXIT_NOT_CONNECTED = 4,   // no connection to the local server
    EXIT_OPERATION_FAILED = 5 // an SDK or file operation failed
};

// The VNC port set when "port" is not given.
const int DEFAULT_VNC_PORT = 5800;

// The revision marker after which each run puts a new id, and the end of the
// vocabulary before which the parameter blocks go.
extern const char* const VOCABULARY_MARKER;
extern const char* const VOCABULARY_END;

// The whole program: parses the command line, runs the chosen steps in their
// fixed order (VNC port, guests, offline management) and returns the exit
// code. The SDK folder comes from QXP_SDK_DIR when it is set and not empty.
int run(int argc, char** argv);

// The steps; each returns an exit code.
int configureVNCPort(int port);
int configureSupportedGuests();
int configureOffMngmt();

// Parameter blocks of the guest-OS versions of one OS type, in list order.
std::string composeParams(int type, const std::vector<int>& versions, const std::string& productVersion);
// Parameter blocks of the network adapter types the server offers.
std::string composeAdapters(const std::string& productVersion);
// 3 (VirtIO) for Linux guests of a VirtIO-capable server, else 2.
int recommendedAdapterType(int type, const std::string& productVersion);
// Whether the product version is above 6.9.23835.1111922 (a text that is no
// version is not).
bool isVirtioCapable(const std::string& productVersion);
// The name of a guest-OS type or version code; "unknown" for any other code.
std::string guestOsName(unsigned int code);

// <plug-in folder>/QXPBasicFunctionality/QXPBasicFunctionality.voc.
std::string getVocabularyPath();

// A session logged in to the local server (up to three tries, three seconds
// apart), or an empty pointer when it is not connected.
QXPServerSP connectLocalServer();

void doSleep(int seconds);
// Prints the outcome of the code and returns the code.
int showMessage(int code);

// The offset of the last end of the vocabulary ("</system>") that is not
// inside an XML comment, or std::string::npos when there is none.
size_t lastEndOutsideComments(const std::string& content);

// Puts a new id (followed by a blank) right after the last marker and the
// blocks right before the last end of the vocabulary text outside a comment.
// Without such an end: -1 with the error text set and the text unchanged.
// Without the marker the blocks are put in and markerFound is false (no id).
int insertIntoVocabulary(std::string& content, const std::string& id, const std::string& blocks,
                         bool& markerFound);

// Replaces the file by content: written to a new file in the same folder,
// given the original's mode and owner, then renamed over it, so a failure
// never leaves the vocabulary half written. A path through symbolic links
// replaces the file they lead to and leaves the links as they are. 0, or -1
// with the error text set (the original is then unchanged).
int replaceFile(const std::string& path, const std::string& content);

}  // namespace InstallHelper
}  // namespace QXP
