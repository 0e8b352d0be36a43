// Names of message elements by their numeric ids, for people reading agent
// answers (qxlctl prints them beside the ids). An id means something only in
// its place: the environment record (1624) numbers its own parts from 1, its
// status holds a status and a transition, and its configuration (record part
// 2, or 1185) uses the configuration's element ids. Elsewhere the ids of the
// framework's message vocabulary that the operators read and write are named.
//
// Beside the names, what each operator's command does and the arguments it
// reads (qxlctl OPERATOR COMMAND --help prints them): the operators' method
// tables list commands only, so this is the one table of what each command
// reads, which names qxlctl takes for it, and which elements are secrets.
#pragma once

#include <string>
#include <vector>

namespace QXP {

// The name of the element at the end of path (the ids from the top element
// down to it), or null when the vocabulary does not know it there.
const char* elementName(const std::vector<int>& path);

// A word for the element's value where the value is a code with a name (the
// status and the transition of an environment record), else "".
std::string elementValueName(const std::vector<int>& path, const std::string& value);

// The word for an environment's status code (transition false) or transition
// code (true), as the answers show it beside the code; "" for a code without one.
std::string statusWord(bool transition, const std::string& value);

// One argument of a command: where it stands (element ids or names joined by
// '/', as qxlctl's ELEMENT=VALUE takes them), whether the command refuses to
// run without it and with which answer code (400, or the operator's own code
// for a request it cannot read), what it holds where its name says too
// little, and whether an argument by name is a secret (one by number is
// one as secretElement says).
struct CommandArgument {
    const char* path;
    bool required;
    const char* about;
    int missingCode = 400;
    bool secret = false;
};

// The arguments of an operator's command, in the order the command reads
// them; null for a command the table does not know (an empty list for one
// that reads none).
const std::vector<CommandArgument>* commandArguments(const std::string& op, const std::string& command);

// What an operator's command does, in a line (qxlctl's help shows it beside
// the command); null for a command the table does not know.
const char* commandAbout(const std::string& op, const std::string& command);

// The commands of an operator the table knows, in name order.
std::vector<std::string> operatorCommands(const std::string& op);

// The name of an argument's element: the vocabulary's name of its last id
// (in its place), or its last step when that is a name; "" when unnamed.
std::string argumentName(const std::string& path);

// Whether an element's name is a secret's, in any case: it holds
// "password", "passwd" or "passphrase", or one of its words (runs of
// letters; a capital after a small letter starts one) is "pwd", "secret",
// "token" or "credential" (or their plurals), or "key" beside another word
// but "public" ("api_key", "privateKey"; a bare "key" names a setting or a
// kind). "keyboard_layout", "monkey", "key" and "public_key" are not;
// "apiKey", "SHARE_SECRET" and "Passwd" are.
bool secretName(const std::string& name);

// Whether the element at the end of path (ids from the top element down;
// 0 for a step that is a name, whose name is the last of names) holds a
// secret: a password (1032, a node's 5 in 1649 and 1652, the configuration's
// VNC and start-up user passwords), the product key (1591), or an element
// with a secret's name (secretName). A secret never goes on a command line.
bool secretElement(const std::vector<int>& path, const std::string& name = std::string());

// Whether op's command takes the secret at path (ids from the top element)
// Base64-encoded: 1032 (but for install_os, whose guest password goes as
// it is) and a node's password (5 in 1649 and 1652). qxlctl encodes a
// secret it reads (ID=- or ID=@FILE) for these, and sends others as read.
bool secretInBase64(const std::string& op, const std::string& command, const std::vector<int>& path);

// Whether a value holds an address with a password in it, as
// "smb://user:password@host/share" (any scheme; also with a password that
// holds a separator, "smb://user:pa/ss@host"), as it is or Base64-encoded
// (check_share takes its address so). Such a value never goes on a command
// line either.
bool passwordInAddress(const std::string& value);

// The name among names nearest to given, when it is close enough to be
// the one meant (one edit in a name of up to 4 bytes, two up to 9, three in
// a longer one; a swap of neighbours counts one); "" when none is.
std::string nearestName(const std::string& given, const std::vector<std::string>& names);

// The operators whose commands the table lists, in name order.
std::vector<std::string> knownOperators();

// A path a user gives for an argument of op's command (qxlctl's
// ELEMENT=VALUE), as the request carries it.
struct ArgumentPath {
    // The path sent: a step that names a numbered element becomes its
    // number. The first step is looked up among the command's own arguments
    // ("eid" is 1866 for "qxpenvm start"), a later one in the vocabulary of
    // its place ("config/name" is 1185/1500). A name without a number there
    // ("period", "monitor", "class") stays a name, and so does every step
    // after it, as does a name in a place the vocabulary does not describe.
    std::string sent;
    // Non-empty when the name is refused, and why: a command whose arguments
    // the table lists takes only those names, and a place the vocabulary
    // describes only its own ("no argument 'perod' for qxpproc_monitor
    // start_monitor (see --help): did you mean 'period'?", the nearest name
    // when one is close). A number always goes as given: the operator
    // answers one it does not take. A command without an argument list keeps
    // every name unchecked (known is then false).
    std::string refusal;
    // The command has an argument list: its names were checked.
    bool known = false;
    // The element holds a secret: secretElement of its ids, or a step's
    // name is a secret's (secretName), but for a name the command's own
    // list gives (qxlbackupctl's "key" is a kind of backup).
    bool secret = false;
};
ArgumentPath argumentPath(const std::string& op, const std::string& command, const std::string& path);

}  // namespace QXP
