// Functionals and the registries that make them.
//
// A functional implements one framework or plug-in interface. For each interface
// there is one multiplexer mapping a name to the factories that make the
// functional; the multiplexers of one family live together in a functionality
// kit, of which the process has exactly one per family. Functionals and
// factories are held by boost::shared_ptr.
//
// Multiplexers take no lock: factories are registered and unregistered only by
// the library init and fini entries, on the thread that loads plug-ins, while no
// request runs; lookups from request threads only read the maps.
#pragma once

#include <QXL/QXLAccessProvider.h>
#include <QXL/QXLGUID.h>

#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

namespace QXL {

// Root of every functional interface.
class QXLFunctional {
public:
    virtual ~QXLFunctional() = default;
};

// Abstract factory of local functionals of the interface pointer type I.
template <class I>
class QXLFunctionalFactoryLocal {
public:
    virtual ~QXLFunctionalFactoryLocal() = default;
    // A new functional working on behalf of access (which may be empty).
    virtual I createNew(boost::intrusive_ptr<QXLAccessProviderPrototype> access) = 0;
};

// Abstract factory of functionals that forward their work to the agent of
// another node. With a non-empty name, the new agent's requests go to the
// component of that name (its request target) instead of its own default.
template <class I>
class QXLFunctionalFactoryAgent {
public:
    virtual ~QXLFunctionalFactoryAgent() = default;
    virtual I createNew(const QXLEID& node, boost::intrusive_ptr<QXLAccessProviderPrototype> access,
                        const std::string& name) = 0;
    virtual I createNew(const QXLEID& node, boost::intrusive_ptr<QXLAccessProviderPrototype> access) = 0;
};

// The plain agent factory: createNew makes a T on (node, access); T is an agent
// request (it has setTarget). I holds the new agent's one reference.
template <class I, class T>
class QXLFunctionalFactoryAgentImpl : public QXLFunctionalFactoryAgent<I> {
public:
    QXLFunctionalFactoryAgentImpl() = default;
    I createNew(const QXLEID& node, boost::intrusive_ptr<QXLAccessProviderPrototype> access,
                const std::string& name) override
    {
        T* agent = new T(node, access);
        I result(agent);
        if (!name.empty())
            agent->setTarget(name);
        return result;
    }
    I createNew(const QXLEID& node, boost::intrusive_ptr<QXLAccessProviderPrototype> access) override
    {
        return I(new T(node, access));
    }
};

// The plain local factory: createNew makes a T from a new reference to access.
template <class I, class T>
class QXLFunctionalFactoryLocalImpl : public QXLFunctionalFactoryLocal<I> {
public:
    I createNew(boost::intrusive_ptr<QXLAccessProviderPrototype> access) override
    {
        return I(new T(access));
    }
};

// The plain factories as a multiplexer stores them: a plug-in registers its
// controls and agent parties with these.
template <class I, class T>
boost::shared_ptr<QXLFunctionalFactoryLocal<I>> makeLocalFactory()
{
    return boost::shared_ptr<QXLFunctionalFactoryLocal<I>>(new QXLFunctionalFactoryLocalImpl<I, T>());
}

template <class I, class T>
boost::shared_ptr<QXLFunctionalFactoryAgent<I>> makeAgentFactory()
{
    return boost::shared_ptr<QXLFunctionalFactoryAgent<I>>(new QXLFunctionalFactoryAgentImpl<I, T>());
}

template <class I>
class QXLFunctionalMultiplexer {
public:
    typedef boost::shared_ptr<QXLFunctionalFactoryLocal<I>> LocalFactorySP;
    typedef boost::shared_ptr<QXLFunctionalFactoryAgent<I>> AgentFactorySP;
    typedef std::map<std::string, LocalFactorySP> LocalFactories;
    typedef std::map<std::string, AgentFactorySP> AgentFactories;

    QXLFunctionalMultiplexer() = default;
    QXLFunctionalMultiplexer(const QXLFunctionalMultiplexer&) = delete;
    QXLFunctionalMultiplexer& operator=(const QXLFunctionalMultiplexer&) = delete;

    // 0 when name was free; -1 when it is taken: the earlier factory stays and
    // this one is not stored.
    int registerLocalFactory(LocalFactorySP factory, const std::string& name)
    {
        return m_localFactories.insert(std::make_pair(name, factory)).second ? 0 : -1;
    }

    // Drops the factory registered under name; the number erased (0 or 1).
    size_t unregisterLocalFactory(const std::string& name) { return m_localFactories.erase(name); }

    int registerAgentFactory(AgentFactorySP factory, const std::string& name)
    {
        return m_agentFactories.insert(std::make_pair(name, factory)).second ? 0 : -1;
    }

    size_t unregisterAgentFactory(const std::string& name) { return m_agentFactories.erase(name); }

    // The factory registered under name, or an empty pointer.
    LocalFactorySP localFactory(const std::string& name) const
    {
        typename LocalFactories::const_iterator it = m_localFactories.find(name);
        return it == m_localFactories.end() ? LocalFactorySP() : it->second;
    }

    AgentFactorySP agentFactory(const std::string& name) const
    {
        typename AgentFactories::const_iterator it = m_agentFactories.find(name);
        return it == m_agentFactories.end() ? AgentFactorySP() : it->second;
    }

    // A functional made by the local factory of name; empty when no factory is
    // registered under it or the factory yields none.
    I createLocal(const std::string& name,
                  boost::intrusive_ptr<QXLAccessProviderPrototype> access) const
    {
        LocalFactorySP factory = localFactory(name);
        return factory ? factory->createNew(access) : I();
    }

    // A functional that forwards to the agent of node, made by the agent factory
    // of name; empty when none is registered.
    I createAgent(const std::string& name, const QXLEID& node,
                  boost::intrusive_ptr<QXLAccessProviderPrototype> access) const
    {
        AgentFactorySP factory = agentFactory(name);
        return factory ? factory->createNew(node, access) : I();
    }

    const LocalFactories& localFactories() const { return m_localFactories; }
    const AgentFactories& agentFactories() const { return m_agentFactories; }

private:
    LocalFactories m_localFactories;
    AgentFactories m_agentFactories;
};

// Base of a functionality kit K: one K per process, built on first use and
// destroyed at process exit together with the factories still registered in its
// multiplexers. Every library of the process must reach the same object, also
// when it was loaded privately or is the main program: so the shared library
// that owns a kit instantiates QXLFunctionality<K> explicitly, and its header
// declares that instantiation extern (as done for QXLLibFunctionality below).
template <class K>
class QXLFunctionality {
public:
    static K* kit();
};

template <class K>
K* QXLFunctionality<K>::kit()
{
    static K s_kit;
    return &s_kit;
}

// The framework's interfaces; each has one multiplexer in the framework kit.
#define QXL_FRAMEWORK_INTERFACES(X)                                                    \
    X(AuthM) X(DirM) X(SessionM) X(EnvM) X(ComputerM) X(DevM) X(ServiceM) X(OpLog)     \
    X(SnapshotM) X(UserM) X(ProcessM) X(Filer) X(EventLog) X(PkgM) X(ResLog) X(Pager) \
    X(ProcessMonitor) X(ResourceM) X(PerfMon) X(FirewallM) X(Migrator) X(BackupM)     \
    X(Scheduler) X(Mailer) X(AlertM) X(DataStorageM) X(SecurityM) X(NetworkM)         \
    X(InfrastructureM) X(SSO) X(UserProfile) X(IPPoolM) X(ManagementNode)             \
    X(DiskImageLibrary) X(SampleM) X(PolicyM) X(PolicySl)

#define QXL_DECLARE_INTERFACE(name) class QXL##name;
QXL_FRAMEWORK_INTERFACES(QXL_DECLARE_INTERFACE)
#undef QXL_DECLARE_INTERFACE

// The framework kit: one multiplexer per framework interface, built in the
// order listed and destroyed in reverse order.
class QXLLibFunctionality : public QXLFunctionality<QXLLibFunctionality> {
public:
#define QXL_KIT_ACCESSOR(name)                                                     \
    QXLFunctionalMultiplexer<boost::shared_ptr<QXL##name>>* get##name##Multiplexer() \
    {                                                                              \
        return &m_##name;                                                          \
    }
    QXL_FRAMEWORK_INTERFACES(QXL_KIT_ACCESSOR)
#undef QXL_KIT_ACCESSOR

private:
#define QXL_KIT_MEMBER(name) QXLFunctionalMultiplexer<boost::shared_ptr<QXL##name>> m_##name;
    QXL_FRAMEWORK_INTERFACES(QXL_KIT_MEMBER)
#undef QXL_KIT_MEMBER
};

// The framework kit lives in libQXL.
extern template class QXLFunctionality<QXLLibFunctionality>;

}  // namespace QXL
