/*
 * Handles two kinds of requests for the agent's host: guest authentication and backup-subscriber
 * refreshes. authenticateGuest checks that the client is local and that no argument is repeated,
 * maps the realm type to a registered realm, then authenticates the user and vm with the password.
 * It answers either an error with a code or a result holding "authenticated".
 * QXLAgentHostTransport::send forwards every request to its inner transport unless it is for this
 * host and the backup subscriber target. Those requests must be refresh commands, and each one
 * becomes a posted record under the subscription "target/command".
 */
#include <QXLAgent/QXLAgentHostServices.h>

#include "QXLAgentHostShared.h"

#include <QXL/QXLAuthMBase.h>
#include <QXL/QXLBackupSubscriber.h>
#include <QXL/QXLError.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLOperator.h>
#include <QXL/QXLSecurity.h>
#include <QXL/QXLUtils.h>

#include <memory>
#include <set>

namespace QXLAgent {

namespace {

std::string argument(const QXLAgentRequest& request, const char* name)
{
    // A fresh iterator for each lookup, so no lookup depends on where an earlier one left off.
    std::unique_ptr<QXL::QXLMessageIterator> it(request.args->createIterator());
    std::string value;
    it->getValue(value, std::string(name));
    return value;
}

// The name of the first argument an earlier one has too; empty when none.
std::string repeatedArgument(const QXLAgentRequest& request)
{
    std::unique_ptr<QXL::QXLMessageIterator> it(request.args->createIterator());
    std::set<std::string> names;
    // A nonzero result means there are no arguments, and so none is repeated.
    if (it->enterFirstChild() != 0)
        return std::string();
    do {
        // A child with an id is keyed by its decimal form, so id 5 and a child named "5" count as
        // the same argument.
        const std::string name = it->getID() != 0 ? std::to_string(it->getID()) : it->getName();
        if (!names.insert(name).second)
            return name;
    } while (it->enterNextSibling() == 0);
    return std::string();
}

// The first realm id of the factory registered for the realm type.
bool realmOfType(int type, QXL::QXLGUID& id)
{
    QXL::QXLAuthMBaseLocalFactory& registry = QXL::QXLAuthMBaseLocalFactory::getInstance();
    // Without a factory for the type there is no realm to use, even if realms of that type are
    // listed.
    if (!registry.factoryByType(type))
        return false;
    for (const QXL::QXLRealmSP& realm : registry.realms()) {
        if (realm && realm->type == type) {
            id = realm->id;
            return true;
        }
    }
    return false;
}

}  // namespace

void authenticateGuest(const QXLAgentRequest& request, QXLAgentAnswer& answer)
{
    // Checked before any argument is read, so a client that is not local gets 403 whatever it
    // sends.
    if (!QXL::QXLClientScope::current().isLocal()) {
        answer.fail(403, "Guest accounts are authenticated for local clients only");
        return;
    }
    // Each argument is taken once: a request that gives one twice does not
    // say which it means.
    const std::string repeated = repeatedArgument(request);
    if (!repeated.empty()) {
        answer.fail(400, QXL::shownText(repeated) + " is given twice");
        return;
    }
    int type = 0;
    QXL::QXLGUID realm;
    // strToInt fails on an absent realm as well as a non-number, hence the one message.
    if (!QXL::strToInt(argument(request, "realm"), type)) {
        answer.fail(400, "realm is absent or not a realm type");
        return;
    }
    if (!realmOfType(type, realm)) {
        answer.fail(404, "No authentication module serves the realm type " + std::to_string(type));
        return;
    }
    QXL::QXLAuthName name;
    name.realm = realm;
    name.name = argument(request, "user");
    name.domain = argument(request, "vm");
    QXL::QXLToken token;
    QXL::QXLAuthMBaseLocalManager manager;
    // Cleared so a message left from earlier work cannot become this failure's text.
    QXL::clearErrorMessage();
    const int result = manager.authenticate(&token, name, argument(request, "password"));
    QXL_LOG(LOG).put(QXL::LOG_INFO, "Guest authentication on %s in the realm type %d: %d",
                     QXL::shownText(name.domain.get()).c_str(), type, result);
    if (result != 0) {
        const std::string why = QXL::getErrorMessage();
        // The module's nonzero result is the answer's code as it stands.
        answer.fail(result, why.empty() ? "The guest account could not be authenticated" : why);
        return;
    }
    answer.code = 0;
    answer.error = false;
    answer.result = newMessage();
    std::unique_ptr<QXL::QXLMessageIterator> it(answer.result->createIterator());
    // The result holds a single value, "1", under "authenticated".
    it->putValue(std::string("1"), std::string("authenticated"));
}

int QXLAgentHostTransport::send(const QXL::QXLEID& eid, const std::string& target, const QXL::QXLMessage& request,
                                QXL::QXLMessage& answer, const QXL::QXLProgressSink& progress)
{
    // An invalid EID, the local constant and the configured local EID all mean this host.
    const bool here = !eid.isValid() || eid == QXL::QXLEID::EID_LOCAL || eid == QXL::QXLConfiguration::getLocalEID();
    if (!here || target != QXL::QXLBackupSubscriberAgent::target)
        return m_inner->send(eid, target, request, answer, progress);
    std::string command;
    request.getHeader("command", command);
    QXL::QXLMessageIterator args(&request);
    std::vector<std::string> types;
    // A command other than refresh, or a refresh whose types can't be read, gets 400; returning 0
    // leaves the failure to the answer's headers.
    if (command != QXL::QXLBackupSubscriberAgent::refreshCommand || QXL::readBackupRefreshTypes(args, types) != 0) {
        answer.setHeader(QXL::QXL_REPLY_CODE, "400");
        answer.setHeader(QXL::QXL_REPLY_TEXT, "The backup subscribers know no command " + QXL::quoted(command));
        answer.setHeader(QXL::QXL_REPLY_ERROR, "1");
        return 0;
    }
    // The refresh reaches the subscribed clients as a record of its own.
    MessageSP record = newMessage();
    record->setFlags(record->getFlags() | 0x20);
    // Named "target/command", so a follower subscribed to the target alone also takes it as one of
    // its kinds.
    record->setSubscriptionName(std::string(QXL::QXLBackupSubscriberAgent::target) + "/" + command);
    {
        std::unique_ptr<QXL::QXLMessageIterator> it(record->createIterator());
        for (const std::string& type : types) {
            it->addChild(std::string("type"));
            it->putValue(type);
            it->leaveChild();
        }
    }
    // Without a post callback the record is built but not posted, and the answer still reports 0.
    if (m_post)
        m_post(*record);
    answer.setHeader(QXL::QXL_REPLY_CODE, "0");
    answer.setHeader(QXL::QXL_REPLY_TEXT, "");
    return 0;
}

}  // namespace QXLAgent
