// Environment records of the framework: the environment configuration (a
// message of its own whose child elements are its fields), the virtual
// environment configuration, the environment record, list options, log
// options and the native configuration.
//
// A configuration keeps every field as an element of its message, so a class
// derived from it (the plug-in's VM configuration) adds fields with its own
// element ids and they travel with the base's writer and reader unchanged.
// Element ids of the fields are the constants below; derived classes must not
// reuse them.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <QXL/QXLGUID.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLProperty.h>
#include <QXL/QXLValueTypes.h>

namespace QXL {

class QXLEnvConfig {
public:
    // Element ids of the configuration's fields.
    enum ElementId {
        ID_NAME = 1500,
        ID_DESCRIPTION = 1501,
        ID_HOSTNAME = 1502,
        ID_TYPE = 1503,
        ID_BASE_SAMPLE_ID = 1504,
        ID_OS = 1505,
        ID_ARCHITECTURE = 1506,
        ID_ADDRESS = 1510,      // one element per address
        ID_NAMESERVER = 1511,   // one element per name server
        ID_SEARCH_DOMAIN = 1558 // one element per search domain
    };
    // The longest environment type text.
    enum { TYPE_CAPACITY = 16 };

    // An empty configuration, or one read from the element the iterator stands on.
    explicit QXLEnvConfig(const QXLMessageIterator* it = nullptr, int flags = 0);
    QXLEnvConfig(const QXLEnvConfig& other);
    QXLEnvConfig& operator=(const QXLEnvConfig& other);
    virtual ~QXLEnvConfig();

    // Makes sure the configuration has its message; 0.
    int initMsg();
    // The message and an iterator at its top element (initMsg() first).
    QXLMessage* getMsg() const { return m_msg.get(); }
    QXLMessageIterator* getIterator();
    const QXLMessageIterator* getIterator() const;

    // True when both hold the same fields.
    bool isEqual(const QXLEnvConfig& other) const;

    // The next write of this configuration (its Writer, or a derived class's)
    // moves the fields into the element written instead of copying them, and
    // leaves the configuration without fields. For a configuration its owner
    // writes once and drops, such as the records of one answer: a record's
    // element tree then changes hands instead of being built twice.
    void handOverOnWrite() { m_handOver = true; }

    // Sets a namespace on an element for the guard's lifetime (elements added
    // meanwhile take it); 0 sets nothing.
    template <class T = int>
    class NamespaceSetterGuard {
    public:
        NamespaceSetterGuard(QXLMessageIterator& it, T nsId) : m_it(it), m_set(nsId != 0) {
            if (m_set)
                m_it.setNamespaceId(nsId);
        }
        ~NamespaceSetterGuard() {
            if (m_set)
                m_it.setNamespaceId(0);
        }
        NamespaceSetterGuard(const NamespaceSetterGuard&) = delete;
        NamespaceSetterGuard& operator=(const NamespaceSetterGuard&) = delete;

    private:
        QXLMessageIterator& m_it;
        bool m_set;
    };

    // ---- fields by element id; getters answer 0 when the field is given ----
    int getStringAttr(int id, std::string& value) const { return getValueAttr(id, value); }
    int setStringAttr(int id, const std::string& value) { return setValueAttr(id, value); }
    int getOptionalStringAttr(int id, QXLOptionalProperty<std::string>& value) const;
    int setOptionalStringAttr(int id, const QXLOptionalProperty<std::string>& value);
    int getIntAttr(int id, int& value) const { return getValueAttr(id, value); }
    int setIntAttr(int id, int value) { return setValueAttr(id, value); }
    int getUIntAttr(int id, unsigned& value) const { return getValueAttr(id, value); }
    int setUIntAttr(int id, unsigned value) { return setValueAttr(id, value); }
    int getLongLongAttr(int id, long long& value) const { return getValueAttr(id, value); }
    int setLongLongAttr(int id, long long value) { return setValueAttr(id, value); }
    int getBoolAttr(int id, bool& value) const { return getValueAttr(id, value); }
    int setBoolAttr(int id, bool value) { return setValueAttr(id, value); }
    // Any value the iterator's getValue/putValue take, as one element.
    template <class T>
    int getValueAttr(int id, T& value) const {
        const QXLMessageIterator* it = getIterator();
        return it != nullptr && it->getValue(value, id) == 0 ? 0 : -1;
    }
    template <class T>
    int setValueAttr(int id, const T& value) {
        initMsg();
        return getIterator()->putValue(value, id);
    }
    // A field that is absent.
    int removeAttr(int id);
    bool hasAttr(int id) const;

    // 0 when every typed field this class knows reads as its type (an absent
    // field is fine); otherwise -1 with the thread's error text naming the
    // first element that does not. The Reader runs it, so a value no getter
    // could read is refused where the configuration is read, instead of
    // passing for "not given" when a getter meets it later. A derived
    // configuration checks its own fields and then its base's.
    virtual int checkFields() const;

    // A field this configuration keeps as one element per item (the
    // addresses, name servers, search domains; a derived configuration adds
    // its own lists).
    virtual bool isListField(int id) const;
    // The id of the first field other than a list that the configuration
    // holds more than once, 0 when none. What a request gives is refused with
    // it; a stored configuration is read as it is (the first element counts).
    int repeatedField() const;

    // A set of texts, one element per text. Not given: every element goes and the
    // field is absent; an empty set is recorded as an empty list.
    int getStringListAttr(int id, QXLOptionalProperty<std::set<std::string>>& value) const;
    int setStringListAttr(const QXLOptionalProperty<std::set<std::string>>& value, int id, int ns = 0);

    // A record with its type's Writer and Reader (one element).
    template <class T>
    int getObjectAttr(int id, QXLOptionalProperty<T>& value) const;
    template <class T>
    int setObjectAttr(int id, const QXLOptionalProperty<T>& value);
    // A list of records or texts, one element each (an empty list is recorded).
    template <class C>
    int getListAttr(int id, QXLOptionalProperty<C>& value) const;
    template <class C>
    int setListAttr(int id, const QXLOptionalProperty<C>& value);

    // ---- the configuration's fields ----
    // The environment type: at most 15 characters; a longer one is refused
    // (non-zero, error text set) and the field stays as it was.
    int getType(std::string& type) const;
    int setType(const std::string& type);
    int getName(QXLOptionalProperty<std::string>& name) const { return getOptionalStringAttr(ID_NAME, name); }
    int setName(const QXLOptionalProperty<std::string>& name) { return setOptionalStringAttr(ID_NAME, name); }
    int getDescription(QXLOptionalProperty<std::string>& v) const { return getOptionalStringAttr(ID_DESCRIPTION, v); }
    int setDescription(const QXLOptionalProperty<std::string>& v) { return setOptionalStringAttr(ID_DESCRIPTION, v); }
    int getHostname(QXLOptionalProperty<std::string>& v) const { return getOptionalStringAttr(ID_HOSTNAME, v); }
    int setHostname(const QXLOptionalProperty<std::string>& v) { return setOptionalStringAttr(ID_HOSTNAME, v); }
    int getArchitecture(QXLOptionalProperty<std::string>& v) const {
        return getOptionalStringAttr(ID_ARCHITECTURE, v);
    }
    int setArchitecture(const QXLOptionalProperty<std::string>& v) { return setOptionalStringAttr(ID_ARCHITECTURE, v); }
    int getBaseSampleId(QXLOptionalProperty<QXLGUID>& id) const { return getObjectAttr(ID_BASE_SAMPLE_ID, id); }
    int setBaseSampleId(const QXLOptionalProperty<QXLGUID>& id) { return setObjectAttr(ID_BASE_SAMPLE_ID, id); }
    int getOS(QXLOS& os) const;
    int setOS(const QXLOS& os) { return setGivenObject(ID_OS, os); }
    int getAddresses(QXLOptionalProperty<QXLIPAddressList>& v) const { return getListAttr(ID_ADDRESS, v); }
    int setAddresses(const QXLOptionalProperty<QXLIPAddressList>& v) { return setListAttr(ID_ADDRESS, v); }
    int getNameservers(QXLOptionalProperty<std::vector<std::string>>& v) const {
        return getListAttr(ID_NAMESERVER, v);
    }
    int setNameservers(const QXLOptionalProperty<std::vector<std::string>>& v) { return setListAttr(ID_NAMESERVER, v); }
    int getSearchDomains(QXLOptionalProperty<std::set<std::string>>& v) const {
        return getStringListAttr(ID_SEARCH_DOMAIN, v);
    }
    int setSearchDomains(const QXLOptionalProperty<std::set<std::string>>& v) {
        return setStringListAttr(v, ID_SEARCH_DOMAIN);
    }

    // Written with the schema ids 292 / 120: the fields become the children of the
    // element written.
    struct Writer : QXLWriterBaseT<Writer> {
        static int getNSID() { return 292; }
        static int getTypeID() { return 120; }
        int operator()(QXLMessageIterator& it, const QXLEnvConfig& config) const;
    };
    // Takes every child of the element as the configuration's fields.
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLEnvConfig& config) const;
    };

    // Which parts of a configuration a request wants: bits of FilterBits, -1 (all
    // bits) for everything. Read from the element's value, a decimal number.
    enum FilterBits { FILTER_NAME = 1, FILTER_DEVICES = 2, FILTER_SETTINGS = 4 };
    struct FilterConfigReader {
        int operator()(const QXLMessageIterator& it, unsigned& filter) const;
    };

protected:
    // Checks of one field for checkFields(): 0 when the element is absent or
    // reads, -1 with the error text otherwise. A number must be a decimal
    // from min to max; a flag "1", "true", "0" or "false".
    int checkNumberAttr(int id, long long min, long long max) const;
    int checkBoolAttr(int id) const;
    // A record or list field: `read` is its getter's answer (0: it read).
    int checkReadAttr(int id, int read, const char* what) const;

private:
    // A field read by `read` only when its element is there; absent or unreadable
    // leaves the property not given (-1).
    template <class T, class Read>
    int getGivenAttr(int id, QXLOptionalProperty<T>& value, Read read) const;
    // Every element of the field goes; a given value is written by `write`.
    template <class T, class Write>
    int setGivenAttr(int id, const QXLOptionalProperty<T>& value, Write write);
    // setObjectAttr of a given value, without the copy an optional takes.
    template <class T>
    int setGivenObject(int id, const T& value) {
        return clearedAttr(id)->putObj(value, id);
    }
    // Removes every element of the field; the iterator to put its new ones.
    QXLMessageIterator* clearedAttr(int id) {
        initMsg();
        QXLMessageIterator* it = getIterator();
        it->removeChildren(id);
        return it;
    }

    struct MessageDestroyer {
        void operator()(QXLMessage* m) const {
            if (m != nullptr)
                m->destroy();
        }
    };

    std::unique_ptr<QXLMessage, MessageDestroyer> m_msg;
    std::unique_ptr<QXLMessageIterator> m_it;
    // Set by handOverOnWrite(), cleared by the write that moves the fields.
    // A copy of the configuration never takes it.
    mutable bool m_handOver = false;
};

// The configuration of a virtual environment: the environment configuration
// with a disabled flag and the QoS entries.
class QXLVEnvConfig : public QXLEnvConfig {
public:
    enum ElementId {
        ID_DISABLED = 1520,
        ID_QOS = 1521  // one element per QoS entry
    };

    explicit QXLVEnvConfig(const QXLMessageIterator* it = nullptr, int flags = 0) : QXLEnvConfig(it, flags) {}
    QXLVEnvConfig(const QXLVEnvConfig& other) = default;
    explicit QXLVEnvConfig(const QXLEnvConfig& other) : QXLEnvConfig(other) {}
    QXLVEnvConfig& operator=(const QXLVEnvConfig& other) = default;
    ~QXLVEnvConfig() override;

    int getDisabled(QXLOptionalProperty<bool>& v) const { return getObjectAttr(ID_DISABLED, v); }
    int setDisabled(const QXLOptionalProperty<bool>& v) { return setObjectAttr(ID_DISABLED, v); }
    int getQoSes(QXLOptionalProperty<std::set<QXLQoS>>& v) const { return getListAttr(ID_QOS, v); }
    int setQoSes(const QXLOptionalProperty<std::set<QXLQoS>>& v) { return setListAttr(ID_QOS, v); }

    int checkFields() const override;
    bool isListField(int id) const override;

    // Written with the schema ids 292 / 121: the environment configuration's
    // writer does the work, then the element is marked as a virtual one.
    struct Writer : QXLWriterBaseT<Writer> {
        static int getNSID() { return 292; }
        static int getTypeID() { return 121; }
        int operator()(QXLMessageIterator& it, const QXLVEnvConfig& config) const {
            int result = it.putObject(static_cast<const QXLEnvConfig&>(config), QXLEnvConfig::Writer(), 0);
            it.setTypeId(getNSID(), getTypeID());
            return result;
        }
    };
    typedef QXLEnvConfig::Reader Reader;
};

// An environment record: its id, its configuration, its status and the id of
// its parent. Polymorphic: derived records register with the parser factory of
// QXLEnv (this class is its default) and are written with QXLWriterDerived.
class QXLEnv {
public:
    enum ElementId { ID_EID = 1, ID_CONFIG = 2, ID_STATUS = 3, ID_PARENT = 4 };

    QXLEnv() : m_config(new QXLEnvConfig()) {}
    QXLEnv(const QXLEID& eid, const boost::shared_ptr<QXLEnvConfig>& config) : m_eid(eid), m_config(config) {}
    virtual ~QXLEnv();

    const QXLEID& getEID() const { return m_eid; }
    void setEID(const QXLEID& eid) { m_eid = eid; }
    boost::shared_ptr<QXLEnvConfig> getConfig() const { return m_config; }
    void setConfig(const boost::shared_ptr<QXLEnvConfig>& config) { m_config = config; }
    const QXLEnvStatus& getStatus() const { return m_status; }
    void setStatus(const QXLEnvStatus& status) { m_status = status; }
    const QXLEID& getParentEID() const { return m_parent; }
    void setParentEID(const QXLEID& parent) { m_parent = parent; }
    // How the environment is named to people: its configuration's name, else
    // its host name, else its id's text form.
    std::string getTitle() const;

    struct Writer : QXLWriterBaseT<Writer> {
        static const char* getStrTypeID() { return "envType"; }
        int operator()(QXLMessageIterator& it, const QXLEnv& env) const;
    };
    // Reads into the record's own configuration object (so a derived record's
    // configuration class is kept); a record without one gets a QXLEnvConfig.
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLEnv& env) const;
    };

private:
    QXLEID m_eid;
    boost::shared_ptr<QXLEnvConfig> m_config;
    QXLEnvStatus m_status;
    QXLEID m_parent;
};

typedef boost::shared_ptr<QXLEnv> QXLEnvSP;
typedef std::vector<QXLEnvSP> QXLEnvList;

// Which environments a list request wants: at most `limit` (-1: no limit) of
// the type (empty: any), in one of the statuses (empty: any).
class QXLEnvMListOptions {
public:
    int limit = -1;
    std::string type;
    std::string owner;
    std::string parent;
    std::set<QXLEnvStatus> statuses;

    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLEnvMListOptions& v) const;
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLEnvMListOptions& v) const;
    };
};

// Options of a log request. Polymorphic: derived options register with the
// parser factory of QXLLogOptions; this class is its default.
class QXLLogOptions {
public:
    QXLLogOptions() = default;
    virtual ~QXLLogOptions();

    struct Writer : QXLWriterBaseT<Writer> {
        static const char* getStrTypeID() { return "logOptionsType"; }
        int operator()(QXLMessageIterator&, const QXLLogOptions&) const { return 0; }
    };
    struct Reader {
        int operator()(const QXLMessageIterator&, QXLLogOptions&) const { return 0; }
    };
};

// The configuration of an environment in its platform's own form (a text).
class QXLNativeConfig {
public:
    std::string text;

    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLNativeConfig& v) const { return it.putValueBase64(v.text, 1); }
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLNativeConfig& v) const {
            return it.getValueBase64(v.text, 1) == 0 ? 0 : -1;
        }
    };
};

// ---- template members ----

template <class T, class Read>
int QXLEnvConfig::getGivenAttr(int id, QXLOptionalProperty<T>& value, Read read) const {
    const QXLMessageIterator* it = getIterator();
    T got;
    if (it == nullptr || it->checkChild(id) != 0 || read(*it, got) != 0) {
        value.reset();
        return -1;
    }
    value.set(got);
    return 0;
}

template <class T, class Write>
int QXLEnvConfig::setGivenAttr(int id, const QXLOptionalProperty<T>& value, Write write) {
    QXLMessageIterator* it = clearedAttr(id);
    return value.isSpecified() ? write(*it, value.get()) : 0;
}

template <class T>
int QXLEnvConfig::getObjectAttr(int id, QXLOptionalProperty<T>& value) const {
    return getGivenAttr(id, value, [id](const QXLMessageIterator& it, T& v) { return it.getObj(v, id); });
}

template <class T>
int QXLEnvConfig::setObjectAttr(int id, const QXLOptionalProperty<T>& value) {
    return setGivenAttr(id, value, [id](QXLMessageIterator& it, const T& v) { return it.putObj(v, id); });
}

template <class C>
int QXLEnvConfig::getListAttr(int id, QXLOptionalProperty<C>& value) const {
    return getGivenAttr(id, value, [id](const QXLMessageIterator& it, C& v) { return Internal::getItems(it, v, id); });
}

template <class C>
int QXLEnvConfig::setListAttr(int id, const QXLOptionalProperty<C>& value) {
    return setGivenAttr(id, value, [id](QXLMessageIterator& it, const C& v) {
        if (v.empty())
            return it.putEmptyList(id);
        return Internal::putItems(it, v, id) == 0 ? 0 : -1;
    });
}

}  // namespace QXL
