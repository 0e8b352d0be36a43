// What the end-to-end tests of the environment operator read back from a
// running agent: a VM's configuration as get_info answers it (to send it back
// through set, or to compare it) and the agent's heap in use.
#pragma once

#include "envop_fixture.h"

#include <QXPFunctionality/QXPEnvConfig.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace envoptest {

// The configuration of one VM as get_info answers it (element 2 of its
// record 1624), as a new message holding it at 1185 beside the id at 1866.
inline MessageSP configArgs(const QXL::QXLMessage& info, const std::string& id)
{
    MessageSP args = makeArgs({{"1866", id}});
    std::unique_ptr<QXL::QXLMessageIterator> from(info.createIterator());
    if (from->enterChild(1624) != 0 || from->enterChild(2) != 0)
        return nullptr;
    std::unique_ptr<QXL::QXLMessageIterator> to(args->createIterator());
    if (to->addChild(1185) != 0 || to->setTypeId(from->getTypeNamespaceId(), from->getTypeId()) != 0 ||
        to->copyChildrenFrom(*from) != 0)
        return nullptr;
    return args;
}

// The text of one element of a VM's configuration as get_info reads it.
inline std::string configValue(const QXL::QXLMessage& info, int id)
{
    std::unique_ptr<QXL::QXLMessageIterator> it(info.createIterator());
    std::string text;
    if (it->enterChild(1624) != 0 || it->enterChild(2) != 0 || it->getValue(text, id) != 0)
        return "<none>";
    return text;
}

// The configuration of one VM as get_info answers it, one line per element,
// without the two that record the last change itself.
inline std::string configLines(const QXL::QXLMessage& info)
{
    std::unique_ptr<QXL::QXLMessageIterator> it(info.createIterator());
    if (it->enterChild(1624) != 0 || it->enterChild(2) != 0)
        return "<none>";
    MessageSP config = newMessage();
    std::unique_ptr<QXL::QXLMessageIterator> copy(config->createIterator());
    copy->copyChildrenFrom(*it);
    copy->removeChildren(QXP::QXPEnvConfig::ID_LAST_MODIFIED_DATE);
    copy->removeChildren(QXP::QXPEnvConfig::ID_LAST_MODIFIER_NAME);
    const std::string text = config->toString();
    return text.substr(text.find('\n', text.find("<qxl-message")));
}

// The bytes the agent's heap has in use (the test plug-in's "heap"); -1: unknown.
inline long long heapBytes(QXLAgent::QXLAgentClient& client)
{
    const EnvCall heap = callOperator(client, "agent_test", "heap");
    std::string text;
    if (heap.sent != 0 || heap.answer.error)
        return -1;
    std::unique_ptr<QXL::QXLMessageIterator> it(heap.answer.result->createIterator());
    if (it->getValue(text, std::string("bytes")) != 0 || text.empty() ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    // Counted by the allocator the agent runs on; another's count (glibc's
    // arenas, which the agent does not use) would stay flat whatever leaks.
    std::string allocator;
    it->getValue(allocator, std::string("allocator"));
#if defined(QXP_AGENT_JEMALLOC)
    const char* const expected = "jemalloc thp:always";
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const char* const expected = "sanitizer";
#else
    const char* const expected = "glibc";
#endif
    EXPECT_EQ(expected, allocator);
    if (allocator != expected)
        return -1;
    return std::stoll(text);
}

}  // namespace envoptest
