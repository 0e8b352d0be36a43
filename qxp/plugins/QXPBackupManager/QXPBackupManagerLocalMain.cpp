// The library entry of libQXPBackupManagerLocal, its one SDK count and the
// per-VM slots of the storage node.
#include "QXPBackupManagerLocal.h"

#include "QXPBackupTree.h"
#include "QXPEnvMLocal.h"
#include "QXPSDK.h"
#include "QXPServer.h"
#include "QXPLocalEndpoint.h"
#include "QXPTransferStages.h"

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLBackupStorage.h>
#include <QXL/QXLUtils.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

namespace QXP {

namespace {

// Key under which initQXPBackupManagerLocal registers all four local factories and
// finiQXPBackupManagerLocal removes them again, so the two must use the same value.
const char kFactoryKey[] = "talvane";

// Makes init and fini idempotent: a second init returns 0 without registering again, and fini does
// nothing before an init.
bool g_registered = false;

std::mutex g_sdkMutex;
// True while this library holds one SDK start, so init takes and release returns at most one count
// however often either is called.
bool g_sdkHeld = false;  // guarded by g_sdkMutex

std::mutex g_slotMutex;
std::condition_variable g_slotFreed;
// VMs whose slot is currently held, one entry per VM; a second QXPBackupVmSlot for the same VM
// waits on g_slotFreed until the entry goes.
std::set<QXL::QXLEID> g_busyVms;  // guarded by g_slotMutex
// Bound read when a slot is constructed, so a change through setWait affects only slots built
// afterwards, not ones already waiting.
int g_slotWaitMs = QXPBackupVmSlot::DEFAULT_WAIT_MS;        // guarded by g_slotMutex

// The framework's backup manager removes a backup's data through this: the
// local server removes the backup; a full backup takes its partial ones along,
// so those are named as removed too.
int removeServerBackup(const QXL::QXLEID& vm, const std::string& backupId, std::vector<std::string>& removed)
{
    int result;
    // The SDK is started here if no earlier call started it; a failed start reports -1 whatever
    // init returned.
    if (!QXPBackupSdk::instance().isLoaded() && (result = QXPBackupSdk::instance().init()) != 0) {
        QXL::setErrorMessage("Failed to load Talvane SDK");
        return -1;
    }
    std::vector<QXPServerBackup> before;
    // The listing is taken before the removal because afterwards the partials based on this backup
    // are no longer listed; if it cannot be read, only backupId is reported.
    const bool listed = readLocalServerBackups(before) == 0;
    if (QXPEnvMLocal::localServer().removeBackup(vm, backupId, nullptr) < 0)
        return -1;
    // removed is appended to and never cleared here.
    removed.push_back(backupId);
    if (listed)
        for (const QXPServerBackup& backup : before)
            if (backup.vm == vm && backup.baseId == backupId)
                removed.push_back(backup.id);
    return 0;
}

template <class Multiplexer, class Factory>
void registerFactory(Multiplexer* multiplexer)
{
    // The factory is wrapped in the multiplexer's own LocalFactorySP type and registered under
    // kFactoryKey.
    multiplexer->registerLocalFactory(typename Multiplexer::LocalFactorySP(new Factory()), kFactoryKey);
}

}  // namespace

QXPBackupSdk& QXPBackupSdk::instance()
{
    // Constructed once, on the first call; every stage and the remover share it.
    static QXPBackupSdk sdk;
    return sdk;
}

bool QXPBackupSdk::isLoaded() const
{
    std::lock_guard<std::mutex> lock(g_sdkMutex);
    // Both must hold: g_sdkHeld alone does not show that the SDK is still loaded.
    return g_sdkHeld && SDK.isLoaded();
}

int QXPBackupSdk::init()
{
    std::lock_guard<std::mutex> lock(g_sdkMutex);
    // Already held: no second count is taken, and the answer only tells whether the SDK is still
    // loaded.
    if (g_sdkHeld)
        return SDK.isLoaded() ? 0 : -1;
    const int result = SDK.init();
    if (result != 0) {
        SDK.deinit();  // a start that failed still took its count
        return result;
    }
    // Set only after a successful start, so release deinits once for each start that worked.
    g_sdkHeld = true;
    return 0;
}

void QXPBackupSdk::release()
{
    std::lock_guard<std::mutex> lock(g_sdkMutex);
    if (!g_sdkHeld)
        return;
    // Under the same lock as init, so a release and a start never interleave.
    g_sdkHeld = false;
    SDK.deinit();
}

QXPBackupVmSlot::QXPBackupVmSlot(const QXL::QXLEID& vm) : m_vm(vm), m_held(false)
{
    std::unique_lock<std::mutex> lock(g_slotMutex);
    // One deadline for the whole wait, so wake-ups for other VMs' slots do not restart the
    // timeout; with a wait of 0, a busy VM fails at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_slotWaitMs);
    while (g_busyVms.count(vm) != 0)
        if (g_slotFreed.wait_until(lock, deadline) == std::cv_status::timeout && g_busyVms.count(vm) != 0)
            return;
    g_busyVms.insert(vm);
    m_held = true;
}

QXPBackupVmSlot::~QXPBackupVmSlot()
{
    // A slot never taken must not erase the entry that another holder owns.
    if (!m_held)
        return;
    {
        std::lock_guard<std::mutex> lock(g_slotMutex);
        g_busyVms.erase(m_vm);
    }
    // The notification comes after the lock is dropped, and all waiters wake since they may wait
    // for different VMs.
    g_slotFreed.notify_all();
}

int QXPBackupVmSlot::setWait(int milliseconds)
{
    std::lock_guard<std::mutex> lock(g_slotMutex);
    const int previous = g_slotWaitMs;
    // Negative values clamp to 0, meaning no wait; for example, setWait(-5) stores 0 and returns
    // the bound before it.
    g_slotWaitMs = milliseconds < 0 ? 0 : milliseconds;
    return previous;
}

int sessionStage(QXL::QXLHaulSerializerBaseLocalPrototype& party, std::string* session)
{
    int result;
    // If the stage cannot begin, beginStage's result is returned without endStage.
    if (!party.beginStage(QXPBackupSdk::instance(), -1, result))
        return result;
    if (session == nullptr) {
        QXL::setErrorMessage("The session stage needs an output");
        return party.endStage(-1);
    }
    if (localSessionId(QXPEnvMLocal::localServer(), session) != 0)
        return party.endStage(-1);
    // The session id also stays in *session for the caller; the answer carries it base64-encoded.
    return party.endStageWithAnswer(QXL::newQXLWriterData(*session, QXL::QXLWriterStringBase64(), 1962));
}

int portStage(QXL::QXLHaulSerializerBaseLocalPrototype& party, int* port)
{
    int result;
    if (!party.beginStage(QXPBackupSdk::instance(), -1, result))
        return result;
    if (port == nullptr) {
        QXL::setErrorMessage("The port stage needs an output");
        return party.endStage(-1);
    }
    if (localCommandPort(QXPEnvMLocal::localServer(), port) != 0)
        return party.endStage(-1);
    // The port also stays in *port for the caller.
    return party.endStageWithAnswer(QXL::newQXLWriterData(*port, QXL::QXLWriterInt(), 1704));
}

int splitBackupId(const std::string& backupId, QXL::QXLEID& vm, std::string& uuid)
{
    // Splits at the first '@': the part before must parse as a VM id, and everything after is the
    // uuid, which may be empty or hold more '@'; for example, "V@a@b" gives uuid "a@b". On
    // failure, vm and uuid are left as they were.
    const size_t at = backupId.find('@');
    QXL::QXLEID parsed;
    if (at == std::string::npos || parsed.fromString(backupId.substr(0, at)) != 0) {
        QXL::setErrorMessage("Incorrect backupID: %s", QXL::shownBackupName(backupId).c_str());
        return -1;
    }
    vm = parsed;
    uuid = backupId.substr(at + 1);
    return 0;
}

}  // namespace QXP

using namespace QXP;

extern "C" int initQXPBackupManagerLocal()
{
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "Initializing TS backup plugin");
    // Logged on every call, though the registration runs only once.
    if (g_registered)
        return 0;
    // The framework's local manager is initialised before the factories are added to its kit.
    QXL::initQXLBackupManagerLocal();
    QXL::QXLHaulControlFactory* kit = QXL::QXLHaulControlFactory::kit();
    registerFactory<QXL::QXLHaulControlFactory::SerializerMultiplexer,
                    QXL::QXLFunctionalFactoryLocalImpl<QXL::QXLHaulSerializerSP, QXPBackupSerializerLocalPrototype>>(
        kit->getBackupSerializerMultiplexer());
    registerFactory<QXL::QXLHaulControlFactory::DeserializerMultiplexer,
                    QXL::QXLFunctionalFactoryLocalImpl<QXL::QXLHaulDeserializerSP,
                                                       QXPBackupDeserializerLocalPrototype>>(
        kit->getBackupDeserializerMultiplexer());
    registerFactory<QXL::QXLHaulControlFactory::SerializerMultiplexer,
                    QXL::QXLFunctionalFactoryLocalImpl<QXL::QXLHaulSerializerSP, QXPRestoreSerializerLocalPrototype>>(
        kit->getRestoreSerializerMultiplexer());
    registerFactory<QXL::QXLHaulControlFactory::DeserializerMultiplexer,
                    QXL::QXLFunctionalFactoryLocalImpl<QXL::QXLHaulDeserializerSP,
                                                       QXPRestoreDeserializerLocalPrototype>>(
        kit->getRestoreDeserializerMultiplexer());
    // removeServerBackup becomes the framework's remover; fini replaces it with an empty Remover.
    QXL::QXLBackupMLocal::setRemover(&removeServerBackup);
    g_registered = true;
    return 0;
}

extern "C" int finiQXPBackupManagerLocal()
{
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "Deinitializing TS backup plugin");
    if (!g_registered)
        return 0;
    QXL::QXLHaulControlFactory* kit = QXL::QXLHaulControlFactory::kit();
    // Teardown reverses init: the factories and the remover go first, then the framework's
    // manager, then the SDK count.
    kit->getBackupSerializerMultiplexer()->unregisterLocalFactory(kFactoryKey);
    kit->getBackupDeserializerMultiplexer()->unregisterLocalFactory(kFactoryKey);
    kit->getRestoreSerializerMultiplexer()->unregisterLocalFactory(kFactoryKey);
    kit->getRestoreDeserializerMultiplexer()->unregisterLocalFactory(kFactoryKey);
    QXL::QXLBackupMLocal::setRemover(QXL::QXLBackupMLocal::Remover());
    QXL::finiQXLBackupManagerLocal();
    // Returns the count QXPBackupSdk::init took, if any; release does nothing when none is held.
    QXPBackupSdk::instance().release();
    g_registered = false;
    return 0;
}
