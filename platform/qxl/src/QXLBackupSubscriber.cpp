/*
 * Sends a "refresh" command to the "backup_subscriber" target with a list of type names, and reads
 * such a list back out of a command's arguments. refresh writes each type as its own ID_TYPE child
 * element. readBackupRefreshTypes walks those children in order and is the matching reader.
 */
#include <QXL/QXLBackupSubscriber.h>

#include <memory>

namespace QXL {

const char* const QXLBackupSubscriberAgent::target = "backup_subscriber";
const char* const QXLBackupSubscriberAgent::refreshCommand = "refresh";

int QXLBackupSubscriberAgent::refresh(const std::vector<std::string>& types)
{
    // A null iterator means the command could not be started, and refresh fails with -1 without
    // sending anything.
    std::unique_ptr<QXLMessageIterator> it(beginCommand(refreshCommand, 0, target));
    if (!it)
        return -1;
    for (const std::string& type : types) {
        it->addChild(ID_TYPE);
        it->putValue(type);
        it->leaveChild();
    }
    // The iterator is destroyed here, so it is gone before endCommandWithAnswer runs.
    it.reset();
    return endCommandWithAnswer(nullptr);
}

int readBackupRefreshTypes(const QXLMessageIterator& args, std::vector<std::string>& types)
{
    std::vector<std::string> read;
    bool entered = false;
    // The loop runs while entering the first child or moving to the next sibling succeeds. With no
    // ID_TYPE children it never runs, and types comes back empty.
    for (int found = args.enterChild(QXLBackupSubscriberAgent::ID_TYPE); found == 0;
         found = args.enterNextSibling(QXLBackupSubscriberAgent::ID_TYPE)) {
        entered = true;
        std::string type;
        // A value that cannot be read fails the whole call. The child is left first, and types
        // keeps its old content.
        if (args.getValue(type) != 0) {
            args.leaveChild();
            return -1;
        }
        read.push_back(type);
    }
    if (entered)
        args.leaveChild();  // a failed move to the next sibling stays on the last one
    types.swap(read);
    return 0;
}

}  // namespace QXL
