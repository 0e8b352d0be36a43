// The base of the operators that answer the stages of a haul on the node of a
// party (the remote ends of the agent-side parties).
//
// For each stage request (command = stage name) the base:
//   1. looks the stage up in the method table: an unknown stage is answered
//      with 3304 (ERROR_UNKNOWN_STAGE);
//   2. makes the party with createSerializer();
//   3. reads the haul parameters from the request's element "haul_params"
//      (HAUL_PARAMS) into newParams() with deserializeParams (no element: the
//      fresh parameters; unreadable ones: 400);
//   4. init()s the party with no connection information and the parameters;
//   5. runs the stage's handler, which calls the stage on getCurrentParty();
//      the party's progress reaches the requester;
//   6. writes the reply from the stage's command record: a failure as an
//      error with the record's code and text, a success as the party's answer
//      (or an empty success). A reply the handler already made an error of
//      (a missing argument) stays as it is.
// The party lives for that one request.
#pragma once

#include <QXL/QXLHaul.h>
#include <QXL/QXLOperator.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace QXL {

// The framework's signal receiver; process() does nothing here.
class QXLSignalHandlerPrototype {
public:
    virtual void process() {}
    virtual ~QXLSignalHandlerPrototype() = default;
};

class QXLHaulControlOperatorPrototype : public QXLOperatorAsyncPrototype, public QXLSignalHandlerPrototype {
public:
    enum { ERROR_UNKNOWN_STAGE = 3304 };
    // The element of a stage request that holds the haul parameters.
    static const char* const HAUL_PARAMS;

    ~QXLHaulControlOperatorPrototype() override = default;

    // Fresh parameters of the operator's kind of haul.
    virtual QXLHaulParamsSP newParams() = 0;
    // Reads params at it (-1 when params is of another kind).
    virtual int deserializeParams(const QXLMessageIterator* it, QXLHaulParamsSP params) = 0;
    // Writes params at it (-1 when params is of another kind).
    virtual int serializeParams(QXLHaulParamsSP params, QXLMessageIterator* it) = 0;
    // The party that answers one stage request.
    virtual QXLHaulPartySP createSerializer() = 0;

    using QXLSignalHandlerPrototype::process;
    // Serves one stage request (steps above).
    virtual void process(const std::string& stage, QXLMessageIterator* request, QXLMessageIterator* reply);

    void handleIncoming(const std::string& command, QXLMessageIterator* request, QXLMessageIterator* reply) override
    {
        process(command, request, reply);
    }

    // The party of the stage request this thread serves (empty outside one).
    QXLHaulPartySP getCurrentParty() const;

private:
    mutable std::mutex m_partiesMutex;
    std::map<std::thread::id, QXLHaulPartySP> m_parties;
};

}  // namespace QXL
