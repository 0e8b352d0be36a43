// Names of message elements by their numeric ids, for people reading agent
// answers (qxlctl prints them beside the ids). An id means something only in
// its place: the environment record (1624) numbers its own parts from 1, its
// status holds a status and a transition, and its configuration (record part
// 2, or 1185) uses the configuration's element ids. Elsewhere the ids of the
// framework's message vocabulary that the operators read and write are named.
//
// Beside the names, the arguments of each operator's commands (qxlctl
// OPERATOR COMMAND --help prints them): the operators' method tables list
// commands only, so this is the one table of what each command reads.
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
// for a request it cannot read), and what it holds where its name says too
// little.
struct CommandArgument {
    const char* path;
    bool required;
    const char* about;
    int missingCode = 400;
};

// The arguments of an operator's command, in the order the command reads
// them; null for a command the table does not know (an empty list for one
// that reads none).
const std::vector<CommandArgument>* commandArguments(const std::string& op, const std::string& command);

// The commands of an operator the table knows, in name order.
std::vector<std::string> operatorCommands(const std::string& op);

// The name of an argument's element: the vocabulary's name of its last id
// (in its place), or its last step when that is a name; "" when unnamed.
std::string argumentName(const std::string& path);

// The element path a request of op's command carries for a path a user gives
// (qxlctl's ELEMENT=VALUE): a step that names a numbered element becomes its
// number. The first step is looked up among the command's own arguments
// ("eid" is 1866 for "qxpenvm start"; a command without an argument list
// keeps its names), a later one in the vocabulary of its place ("config/name"
// is 1185/1500). A name no numbered element has there, or has twice, stays a
// name, and so does every step after it ("period", "monitor", "class").
std::string argumentPath(const std::string& op, const std::string& command, const std::string& path);

}  // namespace QXP
