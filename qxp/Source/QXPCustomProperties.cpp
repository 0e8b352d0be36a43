// The custom-property store of a VM configuration: the agent's own data about
// the VM as one framework message in the configuration's custom-property
// text. The top element holds one child per category; a category holds text
// values by key name.
#include "QXPSDK.h"
#include "QXPVirtualMachineConfig.h"

#include <QXL/QXLDebug.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLUtils.h>

#include <memory>

namespace QXP {

namespace {

const char kLoadTitle[] = "Can't get file with custom properties";
// The framework level the text is written for.
const int kSaveLevel = 40500;

const char kSample[] = "sample";
const char kRoot[] = "root";

// The SDK states in which disabling a VM also stops it.
bool runsOrStarts(VIRTUAL_MACHINE_STATE state) {
    return state == static_cast<VIRTUAL_MACHINE_STATE>(0x30000002u) || state == static_cast<VIRTUAL_MACHINE_STATE>(0x30000004u) ||
           state == static_cast<VIRTUAL_MACHINE_STATE>(0x30000005u);
}

// Loads the store into `message`; *read receives the result of reading the
// raw text, which counts as empty when it failed. The text is outside input:
// the message layer reads it without entities, DTDs or network access, within
// size and depth limits.
TVL_RESULT load(const QXPVirtualMachineConfig& config, QXL::QXLMessage* message, TVL_RESULT* read) {
    std::string text;
    *read = config.getCustomProperty(&text);
    if (*read < 0 || text.empty())
        return message->init(0) != 0 ? TVL_ERR_INVALID_ARG : 0;
    return message->load(text, 0) != 0 ? TVL_ERR_INVALID_ARG : 0;
}

struct LoadedStore {
    QXL::auto_destroy<QXL::QXLMessage> message{QXL::QXLMessage::getFactory()->createNew()};
    std::unique_ptr<QXL::QXLMessageIterator> top;
    TVL_RESULT read = 0;

    // The load's result passed through the result check.
    TVL_RESULT open(const QXPVirtualMachineConfig& config) {
        const TVL_RESULT result = checkTvlResult(load(config, message.get(), &read), kLoadTitle);
        if (result >= 0)
            top.reset(message->createIterator());
        return result;
    }
};

// The store kept by the thread's read scope: the configuration it belongs
// to and, once a read loaded it, the loaded message.
struct KeptStore {
    const QXPVirtualMachineConfig* config = nullptr;
    std::unique_ptr<LoadedStore> store;
};

thread_local KeptStore* t_kept = nullptr;

// The thread's kept store of `config`, or null when none is kept for it.
KeptStore* keptFor(const QXPVirtualMachineConfig& config) {
    return t_kept != nullptr && t_kept->config == &config ? t_kept : nullptr;
}

}  // namespace

QXPVirtualMachineConfig::CustomPropertiesReadScope::CustomPropertiesReadScope(const QXPVirtualMachineConfig& config) {
    if (t_kept != nullptr)
        return;
    t_kept = new KeptStore();
    t_kept->config = &config;
    m_open = true;
}

QXPVirtualMachineConfig::CustomPropertiesReadScope::~CustomPropertiesReadScope() {
    if (!m_open)
        return;
    delete t_kept;
    t_kept = nullptr;
}

void dropKeptCustomProperties(const QXPVirtualMachineConfig& config) {
    if (KeptStore* kept = keptFor(config))
        kept->store.reset();
}

TVL_RESULT loadCustomProperties(const QXPVirtualMachineConfig& config, QXL::QXLMessage* message) {
    QXL_CHECK(QXP_COMPONENT, message);
    TVL_RESULT read = 0;
    return load(config, message, &read);
}

TVL_RESULT saveCustomProperties(QXPVirtualMachineConfig& config, const QXL::QXLMessage* message) {
    QXL_CHECK(QXP_COMPONENT, message);
    boost::shared_ptr<char> text = QXL::createCharsSP(message->save(0, "", kSaveLevel));
    if (!text)
        return TVL_ERR_INVALID_ARG;
    const TVL_RESULT result = config.setCustomProperty(std::string(text.get()));
    return result < 0 ? result : 0;
}

// ---------------------------------------------------------------- generic operations

template <class F>
TVL_RESULT QXPVirtualMachineConfig::readCustomProperties(F read) const {
    KeptStore* kept = keptFor(*this);
    std::unique_ptr<LoadedStore> loaded;
    LoadedStore* store = kept != nullptr ? kept->store.get() : nullptr;
    if (store == nullptr) {
        loaded.reset(new LoadedStore());
        const TVL_RESULT result = loaded->open(*this);
        if (result < 0)
            return result;
        store = loaded.get();
        // Only a text that was read and parsed is kept.
        if (kept != nullptr && loaded->read >= 0)
            kept->store = std::move(loaded);
    }
    read(*store->top);
    return 0;
}

TVL_RESULT QXPVirtualMachineConfig::getCustomProperty(const std::string& category, const std::string& key,
                                                      std::string* value) const {
    QXL_CHECK(QXP_COMPONENT, value);
    value->clear();
    return readCustomProperties([&](QXL::QXLMessageIterator& top) {
        if (top.enterChild(category) == 0) {
            if (top.getValue(*value, key) != 0)
                value->clear();
            top.leaveChild();
        }
    });
}

TVL_RESULT QXPVirtualMachineConfig::getCustomCategory(const std::string& category,
                                                      std::map<std::string, std::string>* values) const {
    QXL_CHECK(QXP_COMPONENT, values);
    values->clear();
    return readCustomProperties([&](QXL::QXLMessageIterator& top) {
        if (top.enterChild(category) != 0)
            return;
        if (top.enterFirstChild() == 0) {
            do {
                std::string value;
                if (top.getID() == 0 && top.getValue(value) == 0)
                    values->emplace(top.getName(), value);  // the first of a key given twice
            } while (top.enterNextSibling() == 0);
            top.leaveChild();
        }
        top.leaveChild();
    });
}

template <class F>
TVL_RESULT QXPVirtualMachineConfig::changeCustomProperties(F change) {
    // What a read scope kept of this configuration's store is old after it.
    dropKeptCustomProperties(*this);
    LoadedStore store;
    const TVL_RESULT result = store.open(*this);
    if (result < 0)
        return result;
    // A text that could not be read is not known to be empty: writing the
    // change alone would wipe the other categories.
    if (store.read < 0)
        return store.read;
    if (change(*store.top) != 0)
        return TVL_ERR_INVALID_ARG;
    return saveCustomProperties(*this, store.message.get());
}

TVL_RESULT QXPVirtualMachineConfig::setCustomProperty(const std::string& category, const std::string& key,
                                                      const std::string& value) {
    return changeCustomProperties([&](QXL::QXLMessageIterator& top) {
        if (top.enterChild(category) != 0 && top.addChild(category) != 0)
            return -1;
        return top.putValue(value, key);
    });
}

TVL_RESULT QXPVirtualMachineConfig::setCustomCategory(const std::string& category,
                                                      const std::vector<std::pair<std::string, std::string>>& values) {
    // Every category of that name goes (see deleteCustomCategory); the new
    // one's values are appended in order, each in one step.
    return changeCustomProperties([&](QXL::QXLMessageIterator& top) {
        top.removeChildren(category);
        if (values.empty())
            return 0;
        if (top.addChild(category) != 0)
            return -1;
        for (const auto& [key, value] : values) {
            if (top.addChild(key) != 0 || top.putValue(value) != 0)
                return -1;
            top.leaveChild();
        }
        return 0;
    });
}

TVL_RESULT QXPVirtualMachineConfig::deleteCustomCategory(const std::string& category) {
    // Every category of that name goes: a stored text may hold it twice, and
    // one left behind would be read in place of what is written next.
    return changeCustomProperties([&](QXL::QXLMessageIterator& top) {
        top.removeChildren(category);
        return 0;
    });
}

// ---------------------------------------------------------------- typed accessors

TVL_RESULT QXPVirtualMachineConfig::getOriginSample(std::string* name) const {
    QXL_CHECK(QXP_COMPONENT, name);
    const TVL_RESULT result = checkTvlResult(getCustomProperty(kSample, "name", name), "Can't get sample name property");
    return result < 0 ? result : 0;
}

TVL_RESULT QXPVirtualMachineConfig::setOriginSample(const std::string& name) {
    const TVL_RESULT result = checkTvlResult(setCustomProperty(kSample, "name", name), "Can't set sample name property");
    return result < 0 ? result : 0;
}

TVL_RESULT QXPVirtualMachineConfig::getSampleID(QXL::QXLGUIDBase* id) const {
    QXL_CHECK(QXP_COMPONENT, id);
    std::string text;
    const TVL_RESULT result = checkTvlResult(getCustomProperty(kSample, "id", &text), "Can't get sample ID property");
    if (result < 0)
        return result;
    if (text.empty()) {
        *id = QXL::QXLGUIDBase();
        return 0;
    }
    if (id->fromString(text) != 0)
        return checkTvlResult(TVL_ERR_INVALID_ARG, "Can't convert sample ID from string");
    return 0;
}

TVL_RESULT QXPVirtualMachineConfig::setSampleID(const QXL::QXLGUIDBase& id) {
    const TVL_RESULT result =
        checkTvlResult(setCustomProperty(kSample, "id", id.toString()), "Can't set sample ID property");
    return result < 0 ? result : 0;
}

TVL_RESULT QXPVirtualMachineConfig::getDisabled(bool* disabled) const {
    QXL_CHECK(QXP_COMPONENT, disabled);
    std::string text;
    const TVL_RESULT result = checkTvlResult(getCustomProperty(kRoot, "disabled", &text), "Can't get disabled property");
    if (result < 0)
        return result;
    *disabled = QXL::strToUlong(text) == 1;
    return 0;
}

TVL_RESULT QXPVirtualMachineConfig::setDisabled(bool disabled) {
    // Whether disabling stops the VM is read before anything is written: a
    // state that does not read fails the change, which writes nothing.
    VIRTUAL_MACHINE_STATE state = VIRTUAL_MACHINE_STATE();
    TVL_RESULT result = disabled ? m_vm->readState(&state) : 0;
    if (result < 0)
        return result;
    result = checkTvlResult(setCustomProperty(kRoot, "disabled", disabled ? "1" : "0"), "Can't set disabled property");
    if (result < 0)
        return result;
    // Disabled is written first: a stop that fails leaves the VM disabled.
    if (disabled && runsOrStarts(state)) {
        result = m_vm->stop(false, nullptr);
        if (result < 0)
            return result;
    }
    return 0;
}

}  // namespace QXP
