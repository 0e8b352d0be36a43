/*
 * Carries out environment-management commands: registering VMs, unattended OS and tools installs,
 * screenshots, devices, console data, snapshots, share checks, looking an environment up by
 * address, and setting a guest user's password. The constructor registers a static table that maps
 * each command name to a handler, along with what the command does to the VM it names. Most
 * handlers read and check their arguments from the request iterator and answer with an argument
 * error at the first failure. Otherwise they hand a call on QXPEnvMLocal to runReported, which
 * brackets it with start and finish reports and writes any payload only after success. Screenshot
 * settings are the shared state: reconfigure publishes them under a mutex and getScreenshot reads
 * them. init must get SDK.init to succeed before it undoes unfinished creations and starts polling
 * creation notes, and disconnect stops that polling.
 */
#include "QXPEnvMOperator.h"

#include "QXPCreationNotes.h"
#include "QXPSDK.h"
#include "QXPServer.h"
#include "QXPValueCheck.h"
#include "QXPVirtualMachine.h"
#include "QXPVirtualMachineConfig.h"

#include <QXPFunctionality/QXPShareConnection.h>
#include <QXPFunctionality/QXPTypesMessage.h>
#include <QXPFunctionality/QXPUnattended.h>

#include <QXL/QXLElementIds.h>
#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLReader.h>
#include <QXL/QXLWriter.h>

namespace QXP {

namespace {

const char* const kEnvMNamespace = "http://qxp.localdomain/webservices/qxp/4.0.0/qxpenvm";

// Elements of the requests and replies.
const int ID_PATH = 1156;
const int ID_USER = 1025;
const int ID_PASSWORD = 1032;
const int ID_SHARE_CHECKED = 1852;
const int ID_IP = 2047;
const int ID_DEVICES = 1112;
const int ID_DEVICE = 1114;
const int ID_CONSOLE = 2313;
const int ID_SNAPSHOT_NAME = 1026;
const int ID_SNAPSHOT_DESCRIPTION = 1496;
const int ID_SNAPSHOT_ID = 1030;
const int ID_DELETE_FLAG = 2268;
const int ID_ENV_RECORD = 1624;

// Guest codes of the systems an unattended installation treats as Linux.
bool isLinuxCode(unsigned code)
{
    // Both ends of the range are inclusive; every other code, including one not listed here, sends
    // installOS down the Windows path.
    return (code >= 0x901 && code <= 0x914) || code == 0x9FF || code == 0xF01 || code == 0xFFF;
}

}  // namespace

QXPEnvMOperator::QXPEnvMOperator()
{
    typedef QXPEnvMOperator Op;
    // What each command does to the VM it names (QXL/QXLVmGate.h).
    using QXL::QXLOpVm;
    // These are the three effect tags used in the table's last column: no effect, reading the VM
    // named by the QXL::ID_EID element, and replacing it.
    const QXLOpVm none{QXLOpVm::none}, reads{QXLOpVm::reads, QXL::ID_EID},
        replaces{QXLOpVm::replaces, QXL::ID_EID};
    // The table is static, so one copy serves every instance; the entry with an empty name and a
    // null method ends it.
    static const QXLOpMethodEntry methods[] = {
        {"reset", method<Op>(&Op::reset), 100, kEnvMNamespace, {{}, {}, reads}},
        {"reg", method<Op>(&Op::reg), 100, kEnvMNamespace, {{}, {}, none}},  // makes a folder's VM known
        {"unreg", method<Op>(&Op::unreg), 100, kEnvMNamespace, {{}, {}, replaces}},
        {"install_os", method<Op>(&Op::installOS), 100, kEnvMNamespace, {{}, {{1591, "product key"}}, replaces}},
        {"install_tools", method<Op>(&Op::installTools), 100, kEnvMNamespace, {{}, {}, replaces}},
        {"get_screenshot", method<Op>(&Op::getScreenshot), 100, kEnvMNamespace, {{}, {}, none}},
        {"get_device_summary", method<Op>(&Op::getDeviceSummary), 100, kEnvMNamespace,
         {{}, {{ID_DEVICES, "devices list"}}, none}},
        {"update_device", method<Op>(&Op::updateDevice), 100, kEnvMNamespace,
         {{}, {{ID_DEVICE, "device config"}}, replaces}},
        {"get_console_info", method<Op>(&Op::getConsoleInfo), 100, kEnvMNamespace, {{}, {}, none}},
        {"create_snapshot", method<Op>(&Op::createSnapshot), 100, kEnvMNamespace, {{}, {}, replaces}},
        {"get_snapshot_tree", method<Op>(&Op::getSnapshotTree), 100, kEnvMNamespace, {{}, {}, none}},
        {"switch_to_snapshot", method<Op>(&Op::switchToSnapshot), 100, kEnvMNamespace, {{}, {}, replaces}},
        {"delete_snapshot", method<Op>(&Op::deleteSnapshot), 100, kEnvMNamespace, {{}, {}, replaces}},
        {"change_snapshot_data", method<Op>(&Op::changeSnapshotData), 100, kEnvMNamespace, {{}, {}, replaces}},
        {"check_share", method<Op>(&Op::checkShareConnection), 100, kEnvMNamespace, {{}, {}, none}},
        {"determine_env", method<Op>(&Op::determineEnv), 100, kEnvMNamespace, {{}, {}, none}},
        // runs in the VM's guest
        {"set_user_password", method<Op>(&Op::setUserPassword), 100, kEnvMNamespace, {{}, {}, reads}},
        {"", nullptr, 0, nullptr},
    };
    addMethods(methods);
}

QXPEnvMOperator::~QXPEnvMOperator() {}

void QXPEnvMOperator::init()
{
    QXPEnvMOperatorBase::init();
    // The base init has already run at this point; when SDK init fails, only the error is logged,
    // and both creation recovery and note polling are skipped.
    if (SDK.init() != 0) {
        QXL_LOG("QXPBasicFunctionality").put(QXL::LOG_ERROR, "Can't init QXPEnvMOperator: %s", QXL::getErrorMessage());
        return;
    }
    // A VM whose creation the agent did not live to finish goes again, and
    // so does a copy found later while its note's time has not passed.
    QXPEnvMLocal::undoUnfinishedCreations();
    QXPCreationNotes::lookRegularly(getEventLoop());
}

void QXPEnvMOperator::disconnect(QXL::QXLAccesserSP accesser)
{
    // Polling is stopped on the event loop before the base class tears the connection down.
    QXPCreationNotes::stopLooking(getEventLoop());
    QXPEnvMOperatorBase::disconnect(accesser);
}

int QXPEnvMOperator::reconfigure()
{
    // Both values are found first and published together, so a screenshot
    // request never sees one new value beside one old or default one.
    ScreenshotSettings settings;
    const QXL::QXLConfigurationSP configuration = getConfiguration();
    // With no configuration, the default settings are published and -1 is returned;
    // SDK.initWaitTimes and the base reconfigure are not called.
    if (!configuration) {
        std::lock_guard<std::mutex> guard(m_settingsMutex);
        m_settings = settings;
        return -1;
    }
    QXL::QXLMessageIterator it(configuration.get());
    // For example, an ID of "op1" gives the key "/data/op1/configuration/thumbnail_width".
    const std::string prefix = "/data/" + getID() + "/configuration/";
    double seconds = 0.0;
    // A missing or unreadable key leaves the ScreenshotSettings default in place rather than the
    // value published before.
    if (it.readDouble(prefix + "screenshot_update_time", seconds) == 0)
        settings.updateTime = seconds;
    int width = 0;
    if (it.readInt(prefix + "thumbnail_width", width) == 0)
        settings.thumbnailWidth = width;
    {
        std::lock_guard<std::mutex> guard(m_settingsMutex);
        m_settings = settings;
    }
    // The SDK wait times come from the same iterator, after the lock is released.
    SDK.initWaitTimes(it);
    return QXPEnvMOperatorBase::reconfigure();
}

QXPEnvMOperator::ScreenshotSettings QXPEnvMOperator::screenshotSettings() const
{
    // Callers get a copy of the whole pair under the lock and then work without holding it.
    std::lock_guard<std::mutex> guard(m_settingsMutex);
    return m_settings;
}

int QXPEnvMOperator::isLinuxGuest(const QXL::QXLEID& id, bool* isLinux)
{
    QXL_CHECK("QXPBasicFunctionality", isLinux);
    *isLinux = false;
    QXPVirtualMachineSP vm;
    // A failed lookup gives -8. No VM found is a success with isLinux left false, so installOS
    // then expects Windows answers.
    if (QXPEnvMLocal::localServer().lookUp(id, QXPServer::Kind::VM).orNone(vm) < 0)
        return -8;
    if (!vm)
        return 0;
    QXPVirtualMachineConfigSP config;
    unsigned code = 0;
    // Short-circuit order means getGuestOS runs only after getConfig succeeds; a failure in either
    // gives -6.
    if (vm->getConfig(&config) < 0 || config->getGuestOS(&code) < 0)
        return -6;
    *isLinux = isLinuxCode(code);
    return 0;
}

template <class Call>
void QXPEnvMOperator::runReported(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out, Call call,
                                  const std::function<void()>& written)
{
    // Both report calls always run, whether or not the call succeeds.
    reportStart(in);
    if (run(in, out, true, call)) {
        // The ok marker goes out before any payload, so the written callback appends after it.
        // Callers that pass no callback get only the ok marker.
        addOk(out);
        if (written)
            written();
    }
    reportFinish(in);
}

bool QXPEnvMOperator::readSnapshotId(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out, QXL::QXLGUID& uid)
{
    // Only a zero result from reading the snapshot id element counts as present; otherwise the
    // reply gets the argument error and the caller stops.
    if (in->getObj(uid, ID_SNAPSHOT_ID) == 0)
        return true;
    argumentMissing(out, "uid is absent");
    return false;
}

bool QXPEnvMOperator::readSnapshotTexts(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out,
                                        std::string& name, std::string& description)
{
    // Both texts are required, and name is checked first, so a request missing both reports only
    // the name.
    if (in->getValue(name, ID_SNAPSHOT_NAME) != 0) {
        argumentMissing(out, "name is absent");
        return false;
    }
    if (in->getValue(description, ID_SNAPSHOT_DESCRIPTION) != 0) {
        argumentMissing(out, "descr is absent");
        return false;
    }
    // The host stores both with the snapshot: each has its bound.
    const struct {
        const std::string& text;
        int id;
        const char* argument;
        size_t max;
    } texts[] = {
        {name, ID_SNAPSHOT_NAME, "name", kMaxStoredName},
        {description, ID_SNAPSHOT_DESCRIPTION, "descr", kMaxStoredText},
    };
    // The entries hold references to the caller's strings, which outlive the loop. A name one
    // character over kMaxStoredName fails with "name is invalid: " followed by tooLong's text, and
    // the description is not checked after that.
    for (const auto& text : texts) {
        if (text.text.size() <= text.max)
            continue;
        const std::string why = std::string(text.argument) + " is invalid: " +
                                tooLong("Element", text.id, text.argument, text.text.size(), text.max);
        argumentMissing(out, why.c_str());
        return false;
    }
    return true;
}

void QXPEnvMOperator::reg(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    std::string path;
    // The path is read as a plain value, whereas checkShareConnection reads its path as base64.
    if (in->getValue(path, ID_PATH) != 0)
        return argumentMissing(out, "path is absent");
    QXL::QXLEnvSP env;
    // local.reg fills env, and it is written as an environment record only after the ok marker.
    runReported(in, out, [&](QXPEnvMLocal& local) { return local.reg(&env, path); }, [&] {
        const int written = out->putObject(env, QXL::QXLWriterDerived<QXL::QXLEnv>(), ID_ENV_RECORD);
        checkWritten(out, written, "registered environment");
        // The id is listed only when the record was written and env is not null.
        if (written == 0 && env)
            listEnvId(env->getEID());
    });
}

void QXPEnvMOperator::installOS(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    QXL::QXLEID eid;
    if (!readEid(in, out, eid))
        return;
    // Only the record of the guest's family is read; its passwords and keys
    // go to the local alone, never into a report or a log line.
    bool isLinux = false;
    // Any nonzero code is returned straight away, before the answers are read, and neither report
    // is sent.
    if (const int unread = isLinuxGuest(eid, &isLinux))
        return addEnvMError(out, unread);
    if (isLinux) {
        Unattended::Linux answers;
        // A failed read of the answers is an argument error, sent without a start or finish
        // report.
        if (Unattended::Linux::Reader()(*in, answers) != 0)
            return argumentMissing(out, "invalid info for Linux unattended installation");
        listEnvId(eid);
        // The parsed answers, which include passwords and keys, go only to local.install;
        // runReported is passed the request, not the answers.
        runReported(in, out, [&](QXPEnvMLocal& local) { return local.install(eid, answers); });
    } else {
        Unattended::Windows answers;
        if (Unattended::Windows::Reader()(*in, answers) != 0)
            return argumentMissing(out, "invalid info for Windows unattended installation");
        listEnvId(eid);
        runReported(in, out, [&](QXPEnvMLocal& local) { return local.install(eid, answers); });
    }
}

void QXPEnvMOperator::installTools(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    operate(in, out, &QXPEnvMLocal::installTools);
}

void QXPEnvMOperator::getScreenshot(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    QXL::QXLEID eid;
    if (!readEid(in, out, eid))
        return;
    // checkChild returns 0 when the child is present, so the presence of a "thumbnail" element
    // alone selects a thumbnail.
    const bool thumbnail = in->checkChild(std::string("thumbnail")) == 0;
    // The settings are copied once before the call, so the lambda applies a matching pair even if
    // reconfigure runs in between.
    const ScreenshotSettings settings = screenshotSettings();
    listEnvId(eid);
    std::string data;
    runReported(in, out,
                [&](QXPEnvMLocal& local) {
                    // The settings are pushed onto each QXPEnvMLocal the call runs on, right
                    // before the screenshot is taken.
                    local.setScreenshotUpdateTime(settings.updateTime);
                    local.setThumbnailWidth(settings.thumbnailWidth);
                    return local.getScreenshot(&data, eid, thumbnail);
                },
                [&] { checkWritten(out, out->putValueBase64(data, std::string("screenshot")), "screenshot"); });
}

void QXPEnvMOperator::getDeviceSummary(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    QXPVMDeviceList devices;
    // Short-circuiting skips the list read when the devices element is absent; either failure
    // gives the same message.
    if (in->checkChild(ID_DEVICES) != 0 ||
        in->getObject(devices, QXL::QXLReaderDerivedList<int, QXPVMDevice>(ID_DEVICE, 0, true), ID_DEVICES) != 0)
        return argumentMissing(out, "devices list is absent");
    // local.getDeviceSummary works on the list in place, and the same list is then written back.
    runReported(in, out, [&](QXPEnvMLocal& local) { return local.getDeviceSummary(&devices); }, [&] {
        // When addChild fails, it is reported through checkWritten with -1, and leaveChild is not
        // needed.
        if (out->addChild(ID_DEVICES) != 0)
            return checkWritten(out, -1, "device list");
        const int written = writeVMDeviceList(*out, ID_DEVICE, devices);
        // leaveChild runs after every successful addChild, even when writing the list failed, so
        // the writer leaves the element it entered.
        out->leaveChild();
        checkWritten(out, written, "device list");
    });
}

void QXPEnvMOperator::updateDevice(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    QXL::QXLEID eid;
    if (!readEid(in, out, eid))
        return;
    std::string sysName;
    if (in->getValue(sysName, std::string("sys_name")) != 0)
        return argumentMissing(out, "device sys_name is absent");
    if (in->checkChild(ID_DEVICE) != 0)
        return argumentMissing(out, "device config is absent");
    // A device given that does not read (an unknown kind, a bad field) is
    // refused with the reader's text.
    QXPVMDeviceSP device;
    // Clearing first keeps an older error text from showing up in this reply.
    QXL::clearErrorMessage();
    const auto read = [](const QXL::QXLMessageIterator& it, QXPVMDeviceSP& d) { return readVMDevice(it, d); };
    // A null device is refused even when the read returned 0.
    if (in->getObject(device, read, ID_DEVICE) != 0 || !device) {
        const std::string why = QXL::getErrorMessage();
        // For example, an empty reader text gives "device config is invalid", and a reader text of
        // "bad field" gives "device config is invalid: bad field".
        const std::string text = "device config is invalid" + (why.empty() ? std::string() : ": " + why);
        return argumentMissing(out, text.c_str());
    }
    runReported(in, out, [&](QXPEnvMLocal& local) { return local.updateDevice(eid, sysName, device); });
}

void QXPEnvMOperator::getConsoleInfo(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    QXL::QXLEID eid;
    if (!readEid(in, out, eid))
        return;
    QXL::QXLVncConsoleInfo info;
    runReported(in, out, [&](QXPEnvMLocal& local) { return local.getConsoleInfo(eid, &info); },
                [&] { checkWritten(out, out->putObj(info, ID_CONSOLE), "console information"); });
}

void QXPEnvMOperator::createSnapshot(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    QXL::QXLEID eid;
    if (!readEid(in, out, eid))
        return;
    std::string name, description;
    if (!readSnapshotTexts(in, out, name, description))
        return;
    runReported(in, out, [&](QXPEnvMLocal& local) { return local.createSnapshot(eid, name, description); });
}

void QXPEnvMOperator::getSnapshotTree(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    QXL::QXLEID eid;
    if (!readEid(in, out, eid))
        return;
    std::string tree;
    // The tree string from the local is sent base64-encoded under "snapshot_tree".
    runReported(in, out, [&](QXPEnvMLocal& local) { return local.getSnapshotTree(eid, &tree); },
                [&] { checkWritten(out, out->putValueBase64(tree, std::string("snapshot_tree")), "snapshot tree"); });
}

void QXPEnvMOperator::switchToSnapshot(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    QXL::QXLEID eid;
    if (!readEid(in, out, eid))
        return;
    QXL::QXLGUID uid;
    if (!readSnapshotId(in, out, uid))
        return;
    runReported(in, out, [&](QXPEnvMLocal& local) { return local.switchToSnapshot(eid, uid); });
}

void QXPEnvMOperator::deleteSnapshot(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    QXL::QXLEID eid;
    if (!readEid(in, out, eid))
        return;
    QXL::QXLGUID uid;
    if (!readSnapshotId(in, out, uid))
        return;
    // Presence alone is the flag; tested without moving into the element.
    const bool flag = hasChild(in, ID_DELETE_FLAG);
    runReported(in, out, [&](QXPEnvMLocal& local) { return local.deleteSnapshot(eid, uid, flag); });
}

void QXPEnvMOperator::changeSnapshotData(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    QXL::QXLEID eid;
    if (!readEid(in, out, eid))
        return;
    QXL::QXLGUID uid;
    if (!readSnapshotId(in, out, uid))
        return;
    std::string name, description;
    if (!readSnapshotTexts(in, out, name, description))
        return;
    runReported(in, out,
                [&](QXPEnvMLocal& local) { return local.changeSnapshotData(eid, uid, name, description); });
}

void QXPEnvMOperator::checkShareConnection(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    std::string path, user, password;
    // All three values are base64. User and password are optional: an absent one stays empty,
    // while one that is present but fails to read is refused.
    if (in->getValueBase64(path, ID_PATH) != 0)
        return argumentMissing(out, "path is absent");
    if (hasChild(in, ID_USER) && in->getValueBase64(user, ID_USER) != 0)
        return argumentMissing(out, "user is absent");
    if (hasChild(in, ID_PASSWORD) && in->getValueBase64(password, ID_PASSWORD) != 0)
        return argumentMissing(out, "password is absent");
    // The addresses export and import take: a UNC path, or an "smb://"
    // address whose user and password stand in for missing ones.
    const bool reached = QXPShareConnection::check(QXPShareConnection::accessOf(path, user, password));
    // Reaching the share gives 1 and failing gives 0. The result is written before the ok marker,
    // and ok is added in both cases.
    checkWritten(out, out->putValue(reached ? 1 : 0, ID_SHARE_CHECKED), "share check result");
    addOk(out);
}

void QXPEnvMOperator::determineEnv(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    QXL::QXLIPAddress address;
    if (in->getObj(address, ID_IP) != 0)
        return argumentMissing(out, "ip is absent");
    // The lookup uses its own QXPEnvMLocal built over syncAccess() rather than going through
    // runReported.
    QXPEnvMLocal local(syncAccess());
    QXL::QXLEID eid;
    const int result = local.determineEnv(address, &eid);
    // A failure writes only the error: no ok marker and no id.
    if (result != 0)
        return addEnvMError(out, result);
    addOk(out);
    // Unlike the result in checkShareConnection, the id is written after the ok marker.
    checkWritten(out, out->putObj(eid, QXL::ID_EID), "environment id");
}

void QXPEnvMOperator::setUserPassword(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    QXL::QXLEID eid;
    if (!readEid(in, out, eid))
        return;
    // The user may be left out, but the password may not; both go to the guest through
    // local.setUserPassword.
    const std::string user = readOptionalText(in, ID_USER);
    std::string password;
    if (in->getValueBase64(password, ID_PASSWORD) != 0)
        return argumentMissing(out, "password is absent");
    runReported(in, out, [&](QXPEnvMLocal& local) { return local.setUserPassword(eid, user, password); });
}

// The factory registers this operator under the name "qxpenvm" when the plugin loads.
boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPEnvMOperator =
    QXL::newOperatorFactory<QXPEnvMOperator, 10, 20, 4, true>("qxpenvm", 264, 10);

}  // namespace QXP
