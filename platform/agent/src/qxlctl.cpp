// qxlctl: sends one request to the agent host and prints its progress notices
// and its answer.
//
//   qxlctl (--socket PATH | --config FILE) [--timeout SECONDS] --xml FILE|-
//   qxlctl (--socket PATH | --config FILE) [--timeout SECONDS] OPERATOR COMMAND [ELEMENT=VALUE ...]
//   qxlctl (--events PATH | --config FILE) --follow [--only NAME] [--count N] [--timeout SECONDS]
//   qxlctl --keygen
//   qxlctl [--socket PATH | --config FILE] --help
//   qxlctl OPERATOR [COMMAND] --help
//
// --xml reads the request in the message text form: headers "target" and
// "command", the argument tree as its elements. In the short form each
// ELEMENT=VALUE adds an argument element; ELEMENT is an element id (a number)
// or its name (eid: sent as 1866, QXP::argumentPath), or a path of them
// joined by '/' (1185/1500=web-01, config/name=web-01) whose leading steps
// reuse elements made before. A name the command does not have is refused
// before anything is sent, and so is a secret (a password or key) and an
// address with a password in it: a command line is seen by every local user.
// A secret is given as ID=- (read from standard input, typed without echo
// on a terminal) or ID=@FILE (a file only its owner reads), and encoded in
// Base64 where its element travels so, or in a whole request with --xml.
// --xml reads at most the largest request the agent takes, and the named
// elements of the request pass the checks the command line's names pass.
// An error answer for an operator or command the agent does not run is
// followed by the nearest name it runs ("did you mean 'start'?").
//
// Output: one line per progress notice ("progress 40% text"), then the answer
// in the message text form (headers "code", "error", "text"; the result tree).
// Exit codes: 0 for an answer without the error mark, 1 for an error answer,
// 2 for a bad command line or request, 3 when no answer came.
//
// --help explains the forms and, given the agent, lists its running operators
// and their commands (exit 0; 3 when the agent did not answer). After an
// operator and a command it says what the command does and lists its
// arguments (ids, names, which are required), after an operator alone those
// of each of its commands; it needs no agent (exit 2 for a command it does
// not know).
//
// --follow prints the events and alerts the operators post from now on, as
// the agent appends them to its events file (docs/agent-host.md), until N
// records came (exit 0) or the time-out passed (exit 3); without --count it
// follows until it is stopped. --only NAME keeps the records of one
// subscription: an operator's reports (qxpproc_monitor, qxp_perf) or an event
// kind (qxl_event/env_status; qxl_event for all of them).
//
// --keygen prints a new CURVE key pair for an agent that serves or reaches
// peers, as the two elements of its "/agent/peers" configuration; the public
// key also goes into the peers' "peer" entries (docs/agent-host.md).
//
// --hash-password reads a password from standard input (its first line) and
// prints its hash for an "/agent/accounts/account" entry.
#include <QXLAgent/QXLAgentAccounts.h>
#include <QXLAgent/QXLAgentConfig.h>
#include <QXLAgent/QXLAgentEvents.h>
#include <QXLAgent/QXLAgentKeys.h>
#include <QXLAgent/QXLAgentOperatorDispatcher.h>
#include <QXLAgent/QXLAgentWire.h>

#include <QXPFunctionality/QXPElementNames.h>

#include <QXL/QXLBase64.h>
#include <QXL/QXLError.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLUtils.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using namespace QXLAgent;

namespace {

void printUsage(std::FILE* out) {
    std::fprintf(out,
                 "usage: qxlctl (--socket PATH | --config FILE) [--timeout SECONDS] --xml FILE|-\n"
                 "       qxlctl (--socket PATH | --config FILE) [--timeout SECONDS] OPERATOR COMMAND "
                 "[ELEMENT=VALUE ...]\n"
                 "       qxlctl (--events PATH | --config FILE) --follow [--only NAME] [--count N] [--timeout SECONDS]\n"
                 "       qxlctl --keygen\n"
                 "       qxlctl --hash-password < PASSWORD\n"
                 "       qxlctl [--socket PATH | --config FILE] --help\n"
                 "       qxlctl OPERATOR [COMMAND] --help\n");
}

int usage() {
    printUsage(stderr);
    return 2;
}

// Texts from the agent, its operators or a peer are printed with their control
// characters escaped, so none of them reaches the terminal.
int fail(int code, const char* what) {
    std::fprintf(stderr, "qxlctl: %s\n", QXL::escapeControls(what).c_str());
    return code;
}

const char* const HELP_TEXT =
    "Sends one request to the agent and prints its progress and its answer.\n"
    "\n"
    "  OPERATOR COMMAND [ID=VALUE ...]\n"
    "      ID=VALUE adds an argument element: ID is an element id (1866) or its\n"
    "      name as the command's help and the answers show it (eid goes as 1866;\n"
    "      a name without an id, such as period, goes as that name), or a path of\n"
    "      them joined by '/' (1185/1500=web-01 or config/name=web-01: element 1500\n"
    "      inside element 1185); repeating an id makes a list. A name the command\n"
    "      does not have is refused (exit 2), with the nearest one it has; an id\n"
    "      goes as given. A password or key (1032, a node's 5, ...) is refused\n"
    "      here, as every local user reads a command line, and so is an address\n"
    "      with a password in it: 1032=- reads the password from standard input\n"
    "      (typed without echo on a terminal), 1032=@FILE from a file only you\n"
    "      can read, and qxlctl encodes it in Base64 where the element travels so\n"
    "      (1032, a node's 5); or give the whole request with --xml -.\n"
    "      The operator's note in docs/ lists each command's elements; qxlctl\n"
    "      OPERATOR COMMAND --help says what it does and lists them with their\n"
    "      names and which are required.\n"
    "  --xml FILE|-\n"
    "      sends a whole request written in the message text form (headers\n"
    "      \"target\" and \"command\", the arguments as elements; docs/messages.md),\n"
    "      for arguments that are records or secrets: on standard input (-) or\n"
    "      in a file only its owner can read.\n"
    "  --follow [--only NAME] [--count N]\n"
    "      prints the events and alerts the operators post; --only NAME those of\n"
    "      one operator (qxpproc_monitor, qxp_perf) or event kind\n"
    "      (qxl_event/env_status; qxl_event: every kind).\n"
    "  --timeout SECONDS\n"
    "      waits at most that long (1 to 86400) for the answer or the records.\n"
    "\n"
    "Exit codes: 0 success, 1 error answer, 2 bad command line or request,\n"
    "3 no answer (agent not running, time-out).\n";

// An exit-2 refusal of the command line that says what is wrong.
int refuseArgument(const std::string& why) {
    std::fprintf(stderr, "qxlctl: %s\n", why.c_str());
    return 2;
}

// Asks the agent host for its running operators: 0 with the answer, or -1
// with why in `why`.
int listOperators(const std::string& socketPath, QXLAgentAnswer& answer, std::string& why) {
    QXLAgentRequest request;
    request.target = HOST_TARGET;
    request.command = HOST_OPERATORS;
    request.args = newMessage();
    QXLAgentClient client(socketPath);
    if (client.call(request, answer, [](const QXLAgentProgress&) {}, 10000) != 0 || answer.error || !answer.result) {
        why = answer.error ? answer.text : QXL::getErrorMessage();
        return -1;
    }
    return 0;
}

// Asks the agent host for its running operators and prints each with its
// commands; 0, or 3 when no answer came.
int printOperators(const std::string& socketPath) {
    QXLAgentAnswer answer;
    std::string why;
    if (listOperators(socketPath, answer, why) != 0) {
        std::printf("The agent at %s did not list its operators: %s\n", socketPath.c_str(), why.c_str());
        return 3;
    }
    std::printf("Running operators and their commands:\n");
    std::unique_ptr<QXL::QXLMessageIterator> it(answer.result->createIterator());
    for (int op = it->enterFirstChild(); op == 0; op = it->enterNextSibling()) {
        std::string line = "  ";
        const bool entered = it->enterFirstChild() == 0;
        for (int c = entered ? 0 : -1; c == 0; c = it->enterNextSibling()) {
            std::string value;
            it->getValue(value);
            line += it->getName() == "name" ? value + ":" : " " + value;
        }
        if (entered)
            it->leaveChild();
        std::printf("%s\n", line.c_str());
    }
    return 0;
}

// The running operators and their commands, as the agent at socketPath
// lists them; empty when it does not answer.
std::map<std::string, std::vector<std::string>> runningOperators(const std::string& socketPath) {
    std::map<std::string, std::vector<std::string>> running;
    QXLAgentAnswer answer;
    std::string why;
    if (listOperators(socketPath, answer, why) != 0)
        return running;
    std::unique_ptr<QXL::QXLMessageIterator> it(answer.result->createIterator());
    for (int op = it->enterFirstChild(); op == 0; op = it->enterNextSibling()) {
        std::string name;
        std::vector<std::string> commands;
        const bool entered = it->enterFirstChild() == 0;
        for (int c = entered ? 0 : -1; c == 0; c = it->enterNextSibling()) {
            std::string value;
            it->getValue(value);
            if (it->getName() == "name")
                name = value;
            else
                commands.push_back(value);
        }
        if (entered)
            it->leaveChild();
        running[name] = commands;
    }
    return running;
}

// What to tell of an operator (and command, when given) that the agent at
// socketPath does not run (or, when it does not answer, that the client's
// table does not know): that it does not, and the nearest name it has when
// one is near ("did you mean 'start'?"); "" when it runs them.
std::string misspeltHint(const std::string& socketPath, const std::string& op, const std::string* command) {
    // The host's own requests, which no operator serves.
    if (op == HOST_TARGET || op == "backup_subscriber")
        return std::string();
    std::map<std::string, std::vector<std::string>> running = runningOperators(socketPath);
    const bool asked = !running.empty();
    if (!asked)
        for (const std::string& known : QXP::knownOperators())
            running[known] = QXP::operatorCommands(known);
    const auto found = running.find(op);
    std::string near;
    if (found == running.end()) {
        std::vector<std::string> names;
        for (const auto& entry : running)
            names.push_back(entry.first);
        near = QXP::nearestName(op, names);
        return "no operator '" + QXL::shownText(op) + "' " + (asked ? "runs in the agent" : "is known") +
               (near.empty() ? " (qxlctl --config FILE --help lists the running ones)"
                             : ": did you mean '" + near + "'?");
    }
    if (!command || std::find(found->second.begin(), found->second.end(), *command) != found->second.end())
        return std::string();
    near = QXP::nearestName(*command, found->second);
    return "'" + op + "' has no command '" + QXL::shownText(*command) + "'" +
           (near.empty() ? " (qxlctl " + op + " --help lists its commands)" : ": did you mean '" + near + "'?");
}

// The agent's socket named by the configuration at path. Only the socket is
// read: the agent serves on while its file holds what a reload would refuse.
int socketOfConfiguration(const std::string& path, std::string& socketPath) {
    std::string events;
    if (QXLAgentConfig::readClientPaths(path, socketPath, events) != 0)
        return -1;
    if (socketPath.empty()) {
        QXL::setErrorMessage("The configuration '%s' names no socket ('/agent/socket'): give it with --socket PATH",
                             path.c_str());
        return -1;
    }
    return 0;
}

// qxlctl --help: the forms, then the operators of the agent when one is named.
int helpMain(std::string socketPath, const std::string& configPath) {
    printUsage(stdout);
    std::printf("\n%s", HELP_TEXT);
    if (!configPath.empty() && socketOfConfiguration(configPath, socketPath) != 0)
        return fail(2, QXL::getErrorMessage());
    if (socketPath.empty()) {
        std::printf("\nGive --config FILE (or --socket PATH) with --help to list the running operators.\n");
        return 0;
    }
    std::printf("\n");
    return printOperators(socketPath);
}

// The ids of a path as sent ("1652/5"); 0 for a step that is a name.
std::vector<int> idsOf(const std::string& path) {
    std::vector<int> ids;
    for (size_t begin = 0; begin <= path.size();) {
        const size_t slash = std::min(path.find('/', begin), path.size());
        int id = 0;
        ids.push_back(QXL::strToInt(path.substr(begin, slash - begin), id) ? id : 0);
        begin = slash + 1;
    }
    return ids;
}

// What one command does, then its arguments, one line each: the element
// path (as ELEMENT=VALUE takes it), its name as answers show it, whether it
// is required, and what it holds; a secret is marked as one.
void printCommandArguments(const std::string& op, const std::string& command,
                           const std::vector<QXP::CommandArgument>& args) {
    const char* about = QXP::commandAbout(op, command);
    std::printf("%s %s: %s%s\n", op.c_str(), command.c_str(), about ? about : "",
                args.empty() ? "; no arguments" : "");
    for (const QXP::CommandArgument& arg : args) {
        const std::string name = QXP::argumentName(arg.path);
        std::string line = std::string("  ") + arg.path;
        if (!name.empty() && name != arg.path)
            line += " " + name;
        line.resize(std::max<size_t>(line.size() + 1, 26), ' ');
        line += arg.required ? "required" : "optional";
        if (arg.required && arg.missingCode != 400)
            line += " (without it: " + std::to_string(arg.missingCode) + ")";
        if (arg.about[0] != '\0')
            line += std::string("; ") + arg.about;
        if (QXP::argumentPath(op, command, arg.path).secret)
            line += std::string("; a secret: ") + arg.path + "=- or " + arg.path + "=@FILE" +
                    (QXP::secretInBase64(op, command, idsOf(arg.path)) ? " (plain: qxlctl encodes it)" : "");
        std::printf("%s\n", line.c_str());
    }
}

// qxlctl OPERATOR [COMMAND] --help: the command's arguments, or those of
// every command of the operator the table knows.
int commandHelpMain(const std::vector<std::string>& positional) {
    const std::string& op = positional[0];
    // The table covers the product's operators; another operator, or a
    // command added since, may still run.
    const auto noList = [](const std::string& what) {
        std::fprintf(stderr,
                     "qxlctl has no argument list for %s; the operator may still accept it (qxlctl --config FILE "
                     "--help lists the running operators and their commands)\n",
                     QXL::escapeControls(what).c_str());
        return 2;
    };
    if (positional.size() >= 2) {
        const std::vector<QXP::CommandArgument>* args = QXP::commandArguments(op, positional[1]);
        if (!args)
            return noList(op + " " + positional[1]);
        printCommandArguments(op, positional[1], *args);
        std::printf("\nARGUMENT=VALUE adds one, by its id or its name (1866=ID or eid=ID; 1185/1500=web-01 or\n"
                    "config/name=web-01: 1500 inside 1185); a name not listed is refused, a number goes as\n"
                    "given. A required one left out is answered with error 400 unless the line says\n"
                    "otherwise. A secret (a password: 1032, a node's 5) never goes on the command line:\n"
                    "ID=- reads it from standard input (typed without echo on a terminal), ID=@FILE from a\n"
                    "file only you can read, or give the whole request with --xml -.\n");
        return 0;
    }
    const std::vector<std::string> commands = QXP::operatorCommands(op);
    if (commands.empty())
        return noList(op);
    for (const std::string& command : commands)
        printCommandArguments(op, command, *QXP::commandArguments(op, command));
    return 0;
}

// The progress notices of a request: on a terminal one line that each notice
// rewrites, elsewhere one plain line per notice.
class ProgressLine {
public:
    explicit ProgressLine(bool terminal) : m_terminal(terminal) {}

    void show(const QXLAgentProgress& notice) {
        // A notice without text shows its information (a percentage's text).
        // One with neither is the frame's bare mark of a request's start or
        // finish: it carries no progress, and a "0%" line for it after a
        // climb to 100% would read as a step back, so it is not shown.
        std::string text = notice.data.text;
        const QXL::QXLInfo& info = notice.data.info;
        // The operator's time limit for the operation is no progress: it gets
        // a line of its own, and the progress line goes on below it.
        if (text.empty() && info.name == "timeout" && !info.value.empty()) {
            end();
            std::printf("time limit %s s\n", QXL::escapeControls(info.value).c_str());
            std::fflush(stdout);
            return;
        }
        if (text.empty() && !info.value.empty())
            text = info.name.empty() ? info.value : info.name + " " + info.value;
        if (text.empty() && notice.data.percentage == 0)
            return;
        if (!text.empty() || !m_terminal)
            m_text = QXL::escapeControls(text);
        if (m_terminal) {
            std::printf("\r\033[Kprogress %d%% %s", notice.data.percentage, m_text.c_str());
            m_open = true;
        } else {
            std::printf("progress %d%% %s\n", notice.data.percentage, m_text.c_str());
        }
        std::fflush(stdout);
    }
    // Closes the updating line before the answer.
    void end() {
        if (m_open)
            std::printf("\n");
        m_open = false;
    }

private:
    bool m_terminal;
    bool m_open = false;
    std::string m_text;
};

// What to note beside an element: given its path (the ids from the top
// element down; 0 for one without id) and its value when its line holds it
// (else null), the note, or "" for none.
using ElementNote = std::function<std::string(const std::vector<int>& path, const std::string* value)>;

// The text with each element's note as an XML comment at the end of the
// element's line (the text stays the same XML).
std::string noteElements(const std::string& xml, const ElementNote& noteOf) {
    std::string out;
    std::vector<int> path;  // ids of the open elements; 0 for one without id
    size_t begin = 0;
    while (begin < xml.size()) {
        size_t end = xml.find('\n', begin);
        if (end == std::string::npos)
            end = xml.size();
        std::string line = xml.substr(begin, end - begin);
        begin = end + 1;
        const size_t start = line.find_first_not_of(' ');
        if (start != std::string::npos && line.compare(start, 4, "</e>") == 0) {
            if (!path.empty())
                path.pop_back();
        } else if (start != std::string::npos && line.compare(start, 3, "<e ") == 0) {
            const size_t tagEnd = line.find('>', start);
            const std::string tag = line.substr(start, tagEnd == std::string::npos ? std::string::npos : tagEnd - start);
            int id = 0;
            const size_t idAt = tag.find(" id=\"");
            if (idAt != std::string::npos)
                QXL::strToInt(tag.substr(idAt + 5, tag.find('"', idAt + 5) - idAt - 5), id);
            std::vector<int> here = path;
            here.push_back(id);
            const bool closed = !tag.empty() && tag.back() == '/';
            const size_t closing = line.find("</e>", start);
            const bool valued = closing != std::string::npos && tagEnd != std::string::npos;
            const std::string value = valued ? line.substr(tagEnd + 1, closing - tagEnd - 1) : std::string();
            const std::string note = noteOf(here, valued ? &value : nullptr);
            if (!note.empty())
                line += "  <!-- " + note + " -->";
            if (!closed && closing == std::string::npos)
                path.push_back(id);
        }
        out += line;
        if (end < xml.size())
            out += '\n';
    }
    return out;
}

// The answer's text with the name of each element the vocabulary knows beside
// it, and the name of a status or transition code beside the code.
std::string nameElements(const std::string& xml) {
    return noteElements(xml, [](const std::vector<int>& path, const std::string* value) {
        const char* name = path.back() > 0 ? QXP::elementName(path) : nullptr;
        if (!name)
            return std::string();
        const std::string word = value ? QXP::elementValueName(path, *value) : std::string();
        return word.empty() ? std::string(name) : std::string(name) + ": " + word;
    });
}

// An event record as --follow prints it: a status event's codes with the
// words the answers show beside them, in its payload (1307/1/5: 3 the
// current, 4 the previous status, each 1 status and 2 transition) and in its
// information item ("current" and "previous" as "STATUS/TRANSITION",
// 1307/1/4/4/2). Other records stay as they are.
std::string showEvent(const std::string& record) {
    const size_t open = record.find("<qxl-message");
    const size_t tagEnd = open == std::string::npos ? open : record.find('>', open);
    if (tagEnd == std::string::npos ||
        record.substr(open, tagEnd - open).find(" subscription=\"qxl_event/env_status\"") == std::string::npos)
        return record;
    return noteElements(record, [](const std::vector<int>& path, const std::string* value) {
        if (!value || path.size() != 5 || path[0] != 1307 || path[1] != 1)
            return std::string();
        if (path[2] == 5 && (path[3] == 3 || path[3] == 4) && (path[4] == 1 || path[4] == 2)) {
            const std::string word = QXP::statusWord(path[4] == 2, *value);
            return word.empty() ? word : (path[4] == 1 ? "status: " : "transition: ") + word;
        }
        const size_t slash = value->find('/');
        if (path[2] == 4 && path[3] == 4 && path[4] == 2 && slash != std::string::npos) {
            const std::string status = QXP::statusWord(false, value->substr(0, slash));
            const std::string transition = QXP::statusWord(true, value->substr(slash + 1));
            if (!status.empty() && !transition.empty())
                return status + ", " + transition;
        }
        return std::string();
    });
}

// Enters the child of one path step, making it when absent.
int enterOrAdd(QXL::QXLMessageIterator& it, const std::string& step) {
    int id = 0;
    if (QXL::strToInt(step, id)) {
        if (id <= 0)
            return -1;
        return it.enterChild(id) == 0 ? 0 : it.addChild(id);
    }
    return it.enterChild(step) == 0 ? 0 : it.addChild(step);
}

// The longest secret qxlctl reads for ID=- or ID=@FILE, in bytes.
const size_t SECRET_BOUND = 4096;

// The terminal's settings while a secret is typed without echo, put back by
// a signal that ends qxlctl meanwhile.
struct termios g_typedWith;
volatile sig_atomic_t g_echoOff = 0;

void restoreEchoAndEnd(int signal) {
    if (g_echoOff)
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_typedWith);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// The first line of what fd holds (without its line end), at most
// SECRET_BOUND bytes; 0, or -1 with why.
int readSecretLine(int fd, std::string& secret, std::string& why) {
    secret.clear();
    char c = 0;
    for (;;) {
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            why = std::string("it could not be read: ") + std::strerror(errno);
            return -1;
        }
        if (got == 0 || c == '\n')
            break;
        if (secret.size() == SECRET_BOUND) {
            why = "it is longer than " + std::to_string(SECRET_BOUND) + " bytes";
            return -1;
        }
        secret += c;
    }
    if (!secret.empty() && secret.back() == '\r')
        secret.pop_back();
    if (secret.empty()) {
        why = "nothing was read";
        return -1;
    }
    return 0;
}

// ID=-: the secret from standard input's first line; on a terminal it is
// asked for and typed without echo.
int secretFromInput(const std::string& name, std::string& secret, std::string& why) {
    if (::isatty(STDIN_FILENO) != 1)
        return readSecretLine(STDIN_FILENO, secret, why);
    struct termios quiet;
    if (::tcgetattr(STDIN_FILENO, &g_typedWith) != 0) {
        why = std::string("the terminal's settings could not be read: ") + std::strerror(errno);
        return -1;
    }
    quiet = g_typedWith;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP})
        std::signal(signal, restoreEchoAndEnd);
    std::fprintf(stderr, "%s (not shown): ", name.c_str());
    std::fflush(stderr);
    g_echoOff = 1;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    const int read = readSecretLine(STDIN_FILENO, secret, why);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_typedWith);
    g_echoOff = 0;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP})
        std::signal(signal, SIG_DFL);
    std::fputc('\n', stderr);
    return read;
}

// ID=@FILE: the secret from the first line of a regular file of this user
// that only its owner may read or write, opened without following a link
// (checked on the file opened, so a path swapped meanwhile changes nothing).
int secretFromFile(const std::string& path, std::string& secret, std::string& why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        why = errno == ELOOP ? std::string("the file ") + QXL::quoted(path) + " is a link: give the file itself"
                             : std::string("the file ") + QXL::quoted(path) + " cannot be opened: " + std::strerror(errno);
        return -1;
    }
    struct stat st;
    std::string wrong;
    if (::fstat(fd, &st) != 0)
        wrong = std::string("cannot be read: ") + std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        wrong = "is not a regular file";
    else if (st.st_uid != ::geteuid())
        wrong = "belongs to uid " + std::to_string(st.st_uid) + ", not to this user (uid " +
                std::to_string(::geteuid()) + ")";
    else if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        wrong = std::string("can be read or written by group or others (mode ") + mode +
                "): make it its owner's only (chmod 600)";
    }
    const int read = wrong.empty() ? readSecretLine(fd, secret, why) : -1;
    ::close(fd);
    if (!wrong.empty())
        why = "the file " + QXL::quoted(path) + " " + wrong;
    else if (read != 0)
        why = "the file " + QXL::quoted(path) + ": " + why;
    return read;
}

// Adds PATH=VALUE to the argument tree: each step entered or made, the last
// one always added, so repeated ids make a list. 0, or -1 for a malformed path.
int addElement(QXL::QXLMessage& args, const std::string& path, const std::string& value) {
    std::unique_ptr<QXL::QXLMessageIterator> it(args.createIterator());
    size_t pos = 0;
    for (;;) {
        const size_t slash = path.find('/', pos);
        const std::string step = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (step.empty())
            return -1;
        if (slash == std::string::npos) {
            int id = 0;
            const int added = QXL::strToInt(step, id) ? (id > 0 ? it->addChild(id) : -1) : it->addChild(step);
            return added == 0 && it->putValue(value) == 0 ? 0 : -1;
        }
        if (enterOrAdd(*it, step) != 0)
            return -1;
        pos = slash + 1;
    }
}

// An argument the command line must not carry, as the refusal names it.
struct Withheld {
    std::string given;  // the element as the user gave it
    bool address;       // a password inside an address, not a secret element
    bool base64;        // the element travels Base64-encoded
    bool read;          // given as ID=- or ID=@FILE: nothing to say of how to give it
};

// The here-document's end: a word no line of the text is.
std::string hereDocumentEnd(const std::string& text) {
    for (int n = 0;; ++n) {
        const std::string end = n == 0 ? "XML" : "XML" + std::to_string(n);
        if (("\n" + text).find("\n" + end + "\n") == std::string::npos)
            return end;
    }
}

// The refusal of a command line that carries secrets: what to give
// instead, then the request as --xml - takes it on standard input, each
// secret a shell variable ($secret1, ...), every other value as given
// (escaped for the here-document, whose end is a word none of its lines is).
int refuseSecrets(const QXLAgentRequest& request, const std::vector<Withheld>& withheld, const std::string& program,
                  const std::string& connection) {
    std::string xml, text, named, hints, shell;
    encode(request, xml);
    // Each line of the request escaped, the lines kept; what the shell
    // would take in the here-document (\\, $, `) escaped for it, the
    // secrets' marks then made the variables.
    for (size_t begin = 0; begin < xml.size();) {
        const size_t end = std::min(xml.find('\n', begin), xml.size());
        for (const char c : QXL::escapeControls(xml.substr(begin, end - begin))) {
            if (c == '\\' || c == '$' || c == '`')
                text += '\\';
            text += c;
        }
        text += '\n';
        begin = end + 1;
    }
    for (size_t i = withheld.size(); i > 0; --i) {
        const std::string mark = "QXLCTL-SECRET-" + std::to_string(i);
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
            text.replace(at, mark.size(), "$secret" + std::to_string(i));
    }
    bool addresses = false, secrets = false;
    size_t refused = 0;
    for (size_t i = 0; i < withheld.size(); ++i) {
        const Withheld& w = withheld[i];
        const std::string shown = QXL::escapeControls(QXL::shownText(w.given));
        const std::string variable = "secret" + std::to_string(i + 1);
        shell += (i == 0 ? "" : "; ") +
                 (w.base64 ? "read -rs pw; " + variable + "=$(printf %s \"$pw\" | base64 -w0)"
                           : "read -rs " + variable);
        if (w.read)
            continue;
        named += (refused == 0 ? "" : ", ") + shown;
        ++refused;
        addresses = addresses || w.address;
        secrets = secrets || !w.address;
        if (w.address)
            hints += "  Give the address in " + shown + " without its password, the password as its own element.\n";
        else
            hints += "  " + shown + "=- reads it from standard input (typed without echo on a terminal), " + shown +
                     "=@FILE from a file only you can read" +
                     (w.base64 ? "; qxlctl encodes it in Base64, as " + shown + " travels" : std::string()) + ".\n";
    }
    const size_t comma = named.rfind(", ");
    if (comma != std::string::npos)
        named.replace(comma, 2, " and ");
    const std::string end = hereDocumentEnd(text);
    std::fprintf(stderr,
                 "qxlctl: %s %s %s, and a command line is seen by every local user: nothing was sent.\n%s"
                 "  Or give the whole request on standard input (or in a file only you can read), each secret in a "
                 "shell variable, as it travels (%s):\n"
                 "%s %s --xml - <<%s\n%s%s\n",
                 named.c_str(), refused == 1 ? "holds" : "hold",
                 secrets && addresses ? "a password or key, or an address with a password in it"
                 : addresses          ? "an address with a password in it"
                                      : "a password or key",
                 hints.c_str(), shell.c_str(), QXL::escapeControls(program).c_str(),
                 QXL::escapeControls(connection).c_str(), end.c_str(), text.c_str(), end.c_str());
    return 2;
}

// The arguments of the command line (ELEMENT=VALUE) into request; 0, or the
// exit code of a refusal (its text printed). A name of a numbered element
// goes as its number (QXP::argumentPath); a name the command does not have
// is refused. A secret on the command line is refused, as is an address
// with a password in it: every local user reads a process's command line.
// A secret is read instead from standard input (ID=-) or from a file only
// its owner reads (ID=@FILE), and encoded in Base64 where its element
// travels so; nothing is read when the command line is refused.
int addArguments(QXLAgentRequest& request, const std::vector<std::string>& pairs, const std::string& program,
                 const std::string& connection) {
    struct Argument {
        std::string given, sent, value;
        bool secret = false, base64 = false, read = false, address = false;
    };
    std::vector<Argument> arguments;
    bool saidUnchecked = false, refused = false;
    size_t fromInput = 0;
    for (const std::string& pair : pairs) {
        const size_t eq = pair.find('=');
        if (eq == std::string::npos || eq == 0) {
            std::fprintf(stderr, "qxlctl: bad argument '%s' (ELEMENT=VALUE)\n",
                         QXL::escapeControls(QXL::shownText(pair)).c_str());
            return 2;
        }
        Argument arg;
        arg.given = pair.substr(0, eq);
        arg.value = pair.substr(eq + 1);
        const QXP::ArgumentPath resolved = QXP::argumentPath(request.target, request.command, arg.given);
        if (!resolved.refusal.empty())
            return fail(2, resolved.refusal.c_str());
        arg.sent = resolved.sent;
        arg.secret = resolved.secret;
        arg.base64 = arg.secret && QXP::secretInBase64(request.target, request.command, idsOf(arg.sent));
        arg.read = arg.secret && (arg.value == "-" || (arg.value.size() > 1 && arg.value[0] == '@'));
        arg.address = !arg.secret && QXP::passwordInAddress(arg.value);
        refused = refused || (arg.secret && !arg.read) || arg.address;
        fromInput += arg.read && arg.value == "-" ? 1 : 0;
        if (!resolved.known && arg.sent.find_first_not_of("0123456789/") != std::string::npos && !saidUnchecked) {
            std::fprintf(stderr, "qxlctl: no argument list for %s %s: its names go as given, unchecked\n",
                         QXL::escapeControls(QXL::shownText(request.target)).c_str(),
                         QXL::escapeControls(QXL::shownText(request.command)).c_str());
            saidUnchecked = true;
        }
        arguments.push_back(arg);
    }
    if (!refused && fromInput > 1)
        return refuseArgument("only one argument can read standard input (ID=-): give the others as ID=@FILE");
    std::vector<Withheld> withheld;
    for (Argument& arg : arguments) {
        if (refused && (arg.secret || arg.address)) {
            withheld.push_back(Withheld{arg.given, arg.address, arg.base64, arg.read});
            arg.value = "QXLCTL-SECRET-" + std::to_string(withheld.size());
        } else if (arg.read) {
            std::string secret, why;
            const int read = arg.value == "-" ? secretFromInput(QXL::shownText(arg.given), secret, why)
                                              : secretFromFile(arg.value.substr(1), secret, why);
            if (read != 0)
                return refuseArgument("no secret for " + QXL::shownText(arg.given) + ": " + why + "; nothing was sent");
            arg.value = arg.base64 ? QXL::base64Encode(secret) : secret;
            secret.assign(secret.size(), '\0');
        }
        const int added = addElement(*request.args, arg.sent, arg.value);
        arg.value.assign(arg.value.size(), '\0');
        if (added != 0) {
            std::fprintf(stderr, "qxlctl: bad argument '%s' (ELEMENT=VALUE)\n",
                         QXL::escapeControls(QXL::shownText(arg.given)).c_str());
            return 2;
        }
    }
    return refused ? refuseSecrets(request, withheld, program, connection) : 0;
}

// The named elements of the request's elements below the one it is at
// (given: the steps of its path, as written), checked as the command
// line's names are (QXP::argumentPath); 0, or -1 with the text set.
int checkNamesBelow(const QXLAgentRequest& request, QXL::QXLMessageIterator& it, std::vector<std::string>& given) {
    int more = it.enterFirstChild();
    const bool entered = more == 0;
    for (; more == 0; more = it.enterNextSibling()) {
        const bool named = it.getID() <= 0;
        given.push_back(named ? it.getName() : std::to_string(it.getID()));
        if (named) {
            std::string path;
            for (const std::string& step : given)
                path += (path.empty() ? "" : "/") + step;
            const QXP::ArgumentPath resolved = QXP::argumentPath(request.target, request.command, path);
            if (!resolved.refusal.empty()) {
                QXL::setErrorMessage("The request names an element the command does not take: %s; nothing was sent",
                                     resolved.refusal.c_str());
                return -1;
            }
            if (resolved.sent != path) {
                const std::string id = resolved.sent.substr(resolved.sent.rfind('/') + 1);
                QXL::setErrorMessage("The request's element '%s' goes by its number: %s %s reads <e id=\"%s\"> "
                                     "there (%s), not a name; nothing was sent",
                                     QXL::shownText(path).c_str(), QXL::shownText(request.target).c_str(),
                                     QXL::shownText(request.command).c_str(), id.c_str(), resolved.sent.c_str());
                return -1;
            }
        }
        const int below = checkNamesBelow(request, it, given);
        given.pop_back();
        if (below != 0)
            return below;
    }
    if (entered)
        it.leaveChild();
    return 0;
}

// The named elements of a request given whole (--xml) pass the checks the
// command line's names pass: a name the command does not have in that
// place is refused, and so is the name of an element the command reads by
// its number ("eid" for <e id="1866">), which the operator would not find
// by the name. Ids go as given. 0, or -1 with the text set.
int checkRequestNames(const QXLAgentRequest& request) {
    if (!request.args)
        return 0;
    std::unique_ptr<QXL::QXLMessageIterator> it(request.args->createIterator());
    std::vector<std::string> given;
    return checkNamesBelow(request, *it, given);
}

// The request --xml names, read up to the largest request the agent takes
// (a frame's text: maxFrameTextSize) and no further. Request files may
// hold passwords: a regular file that group or others can read is refused
// (checked on the file opened, so a swapped path changes nothing).
int readRequest(const std::string& source, QXLAgentRequest& request) {
    const bool input = source == "-";
    const std::string shown = input ? std::string("on standard input") : "file " + QXL::quoted(source);
    const int fd = input ? STDIN_FILENO : ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        QXL::setErrorMessage("Can't read the request %s: %s", shown.c_str(), std::strerror(errno));
        if (fd >= 0 && !input)
            ::close(fd);
        return -1;
    }
    if (!input && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
        ::close(fd);
        QXL::setErrorMessage("The request file '%s' can be read by group or others, and requests may hold "
                             "passwords: make it readable by its owner only (chmod 600)", source.c_str());
        return -1;
    }
    const size_t bound = maxFrameTextSize();
    std::string text;
    char buffer[65536];
    ssize_t got = 0;
    while (text.size() <= bound) {
        got = ::read(fd, buffer, std::min(sizeof buffer, bound + 1 - text.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
    }
    const int readError = got < 0 ? errno : 0;
    if (!input)
        ::close(fd);
    if (readError != 0) {
        QXL::setErrorMessage("Can't read the request %s: %s", shown.c_str(), std::strerror(readError));
        return -1;
    }
    if (text.size() > bound) {
        QXL::setErrorMessage("The request %s holds more than %zu bytes, the most a request to the agent may hold: "
                             "nothing was sent", shown.c_str(), bound);
        return -1;
    }
    if (decode(text, request) != 0)
        return -1;
    return checkRequestNames(request);
}

// qxlctl --keygen: a new key pair, as configuration elements.
int keygenMain() {
    // The secret key goes to standard output: never into a file others can read.
    struct stat st;
    if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
        return fail(2, "The standard output is a file group or others can read, and the key pair holds the secret "
                       "key: write it into a file of mode 0600 (umask 077)");
    std::string publicKey, secretKey;
    if (generateCurveKeyPair(publicKey, secretKey) != 0)
        return fail(1, QXL::getErrorMessage());
    std::printf("%s\n%s\n", configElement("public_key", publicKey).c_str(),
                configElement("secret_key", secretKey).c_str());
    return 0;
}

// qxlctl --hash-password: the hash of the password on standard input's first
// line (without its line end). An empty password is refused.
int hashPasswordMain() {
    std::string password;
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.empty())
        return fail(2, "No password on standard input");
    std::string hash;
    const int result = QXLAgentAccounts::hashPassword(password, hash);
    password.assign(password.size(), '\0');
    if (result != 0)
        return fail(1, QXL::getErrorMessage());
    std::printf("%s\n", hash.c_str());
    return 0;
}

// The subscriptions of the events file's records besides the operators'
// reports: the framework's events by kind ("qxl_event/env_status";
// "qxl_event" takes every kind) and the backup subscribers' refreshes.
const char* const EVENTS = "qxl_event";
const char* const EVENT_KINDS[] = {"env_status", "env_config", "talvane_alert"};
const char* const OTHER_SUBSCRIPTIONS[] = {"backup_subscriber", "backup_subscriber/refresh"};

// Whether records of subscription `only` can come: an event kind, or the
// records of an operator ("NAME" or "NAME/KIND") the client's tables know or
// the agent at socketPath lists as running (asked only when the name is none
// of the others). Else an exit-2 refusal that says what can be followed.
int checkSubscription(const std::string& only, const std::string& socketPath) {
    const size_t slash = only.find('/');
    const std::string first = only.substr(0, slash);
    if (first == EVENTS) {
        if (slash == std::string::npos)
            return 0;
        for (const char* kind : EVENT_KINDS)
            if (only.compare(slash + 1, std::string::npos, kind) == 0)
                return 0;
        std::string kinds;
        for (const char* kind : EVENT_KINDS)
            kinds += std::string(kinds.empty() ? "" : ", ") + EVENTS + "/" + kind;
        return refuseArgument("--only '" + QXL::shownText(only) + "' names no event kind: the kinds are " + kinds);
    }
    for (const char* name : OTHER_SUBSCRIPTIONS)
        if (only == name)
            return 0;
    // An operator's own records: its name, or its name and a kind of its own
    // ("agent_test/post").
    if (!QXP::operatorCommands(first).empty())
        return 0;
    QXLAgentAnswer answer;
    std::string why;
    if (!socketPath.empty() && listOperators(socketPath, answer, why) == 0) {
        std::unique_ptr<QXL::QXLMessageIterator> it(answer.result->createIterator());
        for (int op = it->enterFirstChild(); op == 0; op = it->enterNextSibling()) {
            const bool entered = it->enterFirstChild() == 0;
            for (int c = entered ? 0 : -1; c == 0; c = it->enterNextSibling()) {
                std::string value;
                if (it->getName() == "name" && it->getValue(value) == 0 && value == first)
                    return 0;
            }
            if (entered)
                it->leaveChild();
        }
    }
    return refuseArgument("--only '" + QXL::shownText(only) +
                          "' names no operator or event kind: an operator's reports (qxpproc_monitor, qxp_perf; " +
                          (socketPath.empty() ? "--config FILE lets the agent's running operators be checked"
                                              : "qxlctl --config FILE --help lists the running operators") +
                          ") or an event kind (qxl_event/env_status; qxl_event: every kind)");
}

// qxlctl --follow: prints the records of the agent's events file.
int followMain(const std::string& configPath, std::string eventsPath, const std::string& socketPath,
               const std::string& xmlSource, const std::vector<std::string>& positional, int count,
               int timeoutSeconds, const std::string& only) {
    if (configPath.empty() == eventsPath.empty() || !socketPath.empty() || !xmlSource.empty() || !positional.empty())
        return usage();
    std::string agentSocket;
    if (!configPath.empty()) {
        std::string socket;
        if (QXLAgentConfig::readClientPaths(configPath, socket, eventsPath) != 0)
            return fail(2, QXL::getErrorMessage());
        if (eventsPath.empty())
            return fail(2, "The configuration names no events file ('/agent/events'): give it with --events PATH");
        agentSocket = socket;
    }
    if (!only.empty()) {
        const int checked = checkSubscription(only, agentSocket);
        if (checked != 0)
            return checked;
    }
    const int result =
        followEvents(eventsPath, count, timeoutSeconds < 0 ? -1 : timeoutSeconds * 1000, stdout, only, showEvent);
    if (result < 0)
        return fail(3, QXL::getErrorMessage());
    return result == 0 ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    std::string socketPath, configPath, xmlSource, eventsPath, only;
    int timeoutSeconds = -1;
    int count = 0;
    bool follow = false;
    bool keygen = false;
    bool help = false;
    bool hashPassword = false;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--socket" && hasValue)
            socketPath = argv[++i];
        else if (arg == "--config" && hasValue)
            configPath = argv[++i];
        else if (arg == "--xml" && hasValue)
            xmlSource = argv[++i];
        else if (arg == "--events" && hasValue)
            eventsPath = argv[++i];
        else if (arg == "--only" && hasValue) {
            only = argv[++i];
            if (only.empty())
                return usage();
        }
        else if (arg == "--follow")
            follow = true;
        else if (arg == "--keygen")
            keygen = true;
        else if (arg == "--help" || arg == "-h")
            help = true;
        else if (arg == "--hash-password")
            hashPassword = true;
        else if (arg == "--count" && hasValue) {
            if (!QXL::strToInt(argv[++i], count) || count <= 0)
                return usage();
        }
        else if (arg == "--timeout" && hasValue) {
            if (!QXL::strToInt(argv[++i], timeoutSeconds) || timeoutSeconds <= 0 || timeoutSeconds > 86400)
                return refuseArgument(std::string("--timeout takes whole seconds from 1 to 86400, not '") +
                                      argv[i] + "': 0 or less would leave no time for an answer");
        } else if (arg.size() > 1 && arg[0] == '-' && arg.find('=') == std::string::npos) {
            const bool known = arg == "--socket" || arg == "--config" || arg == "--xml" || arg == "--events" ||
                               arg == "--only" || arg == "--count" || arg == "--timeout";
            std::fprintf(stderr, known ? "qxlctl: option '%s' needs a value\n" : "qxlctl: unknown option '%s'\n",
                         QXL::shownText(arg).c_str());
            return usage();
        } else
            positional.push_back(arg);
    }
    if (help && !positional.empty())
        return positional.size() <= 2 ? commandHelpMain(positional) : usage();
    if (help)
        return helpMain(socketPath, configPath);
    if (keygen)
        return argc == 2 ? keygenMain() : usage();
    if (hashPassword)
        return argc == 2 ? hashPasswordMain() : usage();
    if (follow)
        return followMain(configPath, eventsPath, socketPath, xmlSource, positional, count, timeoutSeconds, only);
    if (!eventsPath.empty() || count != 0 || !only.empty()) {
        std::fprintf(stderr, "qxlctl: --events, --only and --count go with --follow\n");
        return usage();
    }
    if (socketPath.empty() == configPath.empty()) {
        std::fprintf(stderr, socketPath.empty()
                                 ? "qxlctl: which agent to ask is missing: give --config FILE (the agent's "
                                   "configuration, build/run/agent.xml for scripts/run's) or --socket PATH\n"
                                 : "qxlctl: give the agent by --config FILE or by --socket PATH, not both\n");
        return usage();
    }
    if (!configPath.empty() && socketOfConfiguration(configPath, socketPath) != 0)
        return fail(2, QXL::getErrorMessage());

    QXLAgentRequest request;
    if (!xmlSource.empty()) {
        if (!positional.empty())
            return usage();
        if (readRequest(xmlSource, request) != 0)
            return fail(2, QXL::getErrorMessage());
    } else {
        if (positional.empty()) {
            std::fprintf(stderr, "qxlctl: the operator and its command are missing (or --xml FILE|- for a whole "
                                 "request); qxlctl --config FILE --help lists the running operators\n");
            return usage();
        }
        if (positional.size() < 2) {
            const std::string hint = misspeltHint(socketPath, positional[0], nullptr);
            std::fprintf(stderr, "qxlctl: a command is missing after '%s'%s%s\n",
                         QXL::escapeControls(QXL::shownText(positional[0])).c_str(), hint.empty() ? "" : "; ",
                         QXL::escapeControls(hint.empty() ? std::string() : hint).c_str());
            if (hint.empty())
                std::fprintf(stderr, "  qxlctl %s --help lists its commands\n",
                             QXL::escapeControls(QXL::shownText(positional[0])).c_str());
            return usage();
        }
        if (positional[0].empty() || positional[1].empty())
            return refuseArgument("the operator and the command must not be empty (qxlctl --help lists them)");
        request.target = positional[0];
        request.command = positional[1];
        request.args = newMessage();
        const int refused =
            addArguments(request, std::vector<std::string>(positional.begin() + 2, positional.end()), argv[0],
                         configPath.empty() ? "--socket " + socketPath : "--config " + configPath);
        if (refused != 0)
            return refused;
    }

    QXLAgentClient client(socketPath);
    QXLAgentAnswer answer;
    ProgressLine progressLine(::isatty(STDOUT_FILENO) == 1);
    const int result = client.call(
        request, answer, [&progressLine](const QXLAgentProgress& notice) { progressLine.show(notice); },
        timeoutSeconds < 0 ? -1 : timeoutSeconds * 1000);
    progressLine.end();
    if (result != 0)
        return fail(3, QXL::getErrorMessage());
    std::string text;
    if (encode(answer, text) != 0)
        return fail(3, QXL::getErrorMessage());
    text = nameElements(text);
    std::fputs(text.c_str(), stdout);
    if (text.empty() || text.back() != '\n')
        std::fputc('\n', stdout);
    if (answer.error) {
        // An operator or command the agent does not run: the nearest it does.
        const std::string hint = misspeltHint(socketPath, request.target, &request.command);
        if (!hint.empty())
            std::fprintf(stderr, "qxlctl: %s\n", QXL::escapeControls(hint).c_str());
    }
    return answer.error ? 1 : 0;
}
