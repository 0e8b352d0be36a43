// The environment operator "qxpenvm": every environment (VM) request of the
// agent's bus, answered by one QXPEnvMLocal made for the request.
//
// The generic environment commands, the time-out table, the synchronous
// request handler and the translation of the local's result codes come from
// the framework's template QXLEnvMOperatorCommon; this class registers it
// under "qxpenvm" and starts the SDK when the operator starts. The VM commands
// of the plug-in's own namespace (reset, reg, snapshots, screenshots, ...) and
// the reading of the operator's configuration join this class: their method
// table is inserted by the constructor after the base's, and reconfigure()
// overrides the base's.
#pragma once

#include "QXPEnvMLocal.h"

#include <QXPFunctionality/QXPEnvConfig.h>
#include <QXPFunctionality/QXPVtInfo.h>

#include <QXL/QXLEnvMOperatorCommon.h>
#include <QXL/QXLOpFactory.h>

#include <functional>
#include <mutex>

namespace QXL {

// The plug-in's types of the environment commands.
template <>
struct QXLEnvMOperatorTypes<QXP::QXPEnvMLocal> {
    typedef QXP::QXPEnvConfig EnvConfig;
    typedef QXP::QXPVtSettings VtSettings;
    typedef QXP::QXPVtInfo VtInfo;
};

}  // namespace QXL

namespace QXP {

typedef QXL::QXLEnvMOperatorCommon<QXPEnvMLocal, QXL::QXLOperatorDemandPrototype> QXPEnvMOperatorBase;

class QXPEnvMOperator : public QXPEnvMOperatorBase {
public:
    QXPEnvMOperator();
    ~QXPEnvMOperator() override;

    // Starts the SDK (one count, kept for the life of the process). A failure
    // is logged; the operator still answers, its requests then fail through
    // the local's result codes.
    void init() override;
    // Ends the regular look for what creations left, then the base's.
    void disconnect(QXL::QXLAccesserSP accesser) override;
    // Reads the screenshot settings ("/data/<name>/configuration/
    // screenshot_update_time" in seconds, ".../thumbnail_width" in pixels; an
    // absent or unreadable key gives its default, 0.0 and 160) and the SDK
    // wait times, then the base's reconfigure. Without a configuration: -1,
    // the settings at their defaults, the wait times unchanged.
    int reconfigure() override;

    // Whether the VM's guest system counts as Linux for an unattended
    // installation (guest codes 0x901-0x914, 0x9FF, 0xF01, 0xFFF): 0 and the
    // answer in *isLinux (false for a VM the server does not have, whose
    // installation then fails as any request on it does). A read that fails
    // decides nothing: the environment manager's code (-8 the lookup, -6 the
    // configuration or its guest code) with the read's text.
    static int isLinuxGuest(const QXL::QXLEID& id, bool* isLinux);

    // The screenshot settings every "get_screenshot" passes to its local,
    // read and replaced as one pair.
    struct ScreenshotSettings {
        double updateTime = 0.0;
        int thumbnailWidth = 160;
    };
    ScreenshotSettings screenshotSettings() const;

private:
    void reset(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out) { operate(in, out, &QXPEnvMLocal::reset); }
    void unreg(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out) { operate(in, out, &QXPEnvMLocal::unreg); }
    void reg(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void installOS(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void installTools(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void getScreenshot(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void getDeviceSummary(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void updateDevice(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void getConsoleInfo(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void createSnapshot(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void getSnapshotTree(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void switchToSnapshot(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void deleteSnapshot(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void changeSnapshotData(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void checkShareConnection(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void determineEnv(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void setUserPassword(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);

    // Arguments of the snapshot commands; a missing one is answered with 400
    // and its text, and false is returned.
    bool readSnapshotId(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out, QXL::QXLGUID& uid);
    bool readSnapshotTexts(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out, std::string& name,
                           std::string& description);

    // The frame of a command on one environment whose arguments read already:
    // start report, the call on a local with the synchronous handler, addOk
    // (or what written writes) on success, finish report.
    template <class Call>
    void runReported(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out, Call call,
                     const std::function<void()>& written = nullptr);

    mutable std::mutex m_settingsMutex;
    ScreenshotSettings m_settings;
};

// The factory of "qxpenvm" (numeric namespace 264, a pool of 10 running and
// 20 waiting requests), registered when the plug-in loads.
extern boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPEnvMOperator;

}  // namespace QXP
