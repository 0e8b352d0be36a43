// The performance-collector operator base: the tick guard, the report that
// putValues posts, and the "set_period" command (docs/performance-collector.md).
#include <QXL/QXLCollectorCommon.h>

#include <QXL/QXLElementIds.h>
#include <QXL/QXLError.h>
#include <QXL/QXLEventLoop.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLUtils.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace QXL {

namespace {

const int ELEMENT_DATA = 1307;
const int MAX_PERIOD = 86400;
const char* const ELEMENT_CLASS = "class";
const char* const ELEMENT_PERIOD = "period";
// Records per report: a tick of 1,000 VMs posts ten reports rather than one
// whose message tree and text form take tens of MiB at once.
const size_t REPORT_RECORDS = 100;

}  // namespace

const char* const QXLCollectorCommonPrototype::REPORT_RECORD = "record";
const char* const QXLCollectorCommonPrototype::REPORT_CLASS = "class";
const char* const QXLCollectorCommonPrototype::REPORT_TIME = "time";
const char* const QXLCollectorCommonPrototype::REPORT_INSTANCE = "instance";
const char* const QXLCollectorCommonPrototype::REPORT_NAME = "name";

// Accepts a tick only when m_minimum has passed since the last accepted one, and the first call is
// always accepted. For example, with m_minimum 10 and m_last 100, a time of 105 returns 1 and
// leaves m_last alone. A time of 110 returns 0 and sets m_last and now to 110.
int QXLCollectorCommonPrototype::TimeoutCheck::checkCurrentTime(long& now)
{
    const long current = qxlNow();
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_last != 0 && current - m_last < m_minimum)
        return 1;
    m_last = current;
    now = current;
    return 0;
}

long QXLCollectorCommonPrototype::TimeoutCheck::lastTime() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_last;
}

// Copies the raw bits of value into a double rather than converting the number; memcpy avoids
// reading the field through a pointer of another type.
double perfFloatValue(const QXLPerfStat& stat)
{
    double value = 0;
    std::memcpy(&value, &stat.value, sizeof value);
    return value;
}

// Non-zero kind is printed as an integer. A double gets the fewest significant digits, from 6 up
// to 17, that read back as the same value. For example, 0.1 stops at precision 6 with "0.1". A NaN
// never compares equal, so it runs on to 17.
std::string perfValueText(const QXLPerfStat& stat)
{
    if (stat.kind != 0)
        return std::to_string(stat.value);
    const double value = perfFloatValue(stat);
    char text[64];
    for (int precision = 6; precision <= 17; ++precision) {
        std::snprintf(text, sizeof text, "%.*g", precision, value);
        if (std::strtod(text, nullptr) == value)
            break;
    }
    return text;
}

QXLCollectorCommonPrototype::QXLCollectorCommonPrototype() : QXLOperatorPeriodicPrototype(0, 0)
{
    // The table ends with a row whose name is empty.
    static const QXLOpMethodEntry rows[] = {
        {"set_period", method(&QXLCollectorCommonPrototype::set_period), 0, nullptr, {{}, {}, {QXLOpVm::none}}},
        {"", nullptr, 0, nullptr},
    };
    addMethods(rows);
}

// Returns no names by default, so putValues labels every statistic by its index.
std::vector<std::string> QXLCollectorCommonPrototype::counterNames(const std::string&) const
{
    return std::vector<std::string>();
}

// Posts the records that have their flag set and hold counters, REPORT_RECORDS per report. For
// example, 250 such records go out as reports of 100, 100 and 50, and none go out when there are
// no records. The first failing post returns its result at once: reports already posted stay
// posted and later ones are not sent.
int QXLCollectorCommonPrototype::putValues(const Values& values)
{
    std::vector<const QXLPerfCounter*> filled;
    for (const auto& environment : values)
        for (const QXLPerfCounter& record : environment.second)
            if (record.flag && !record.counters.empty())
                filled.push_back(&record);
    std::map<std::string, std::vector<std::string>> names;
    for (size_t from = 0; from < filled.size(); from += REPORT_RECORDS) {
        QXLMessage* report = QXLMessage::getFactory()->createNew();
        report->init(0);
        report->setFlags(report->getFlags() | QXLMessage::FLAG_EVENT);
        report->setSubscriptionName(m_id);
        {
            QXLMessageIterator it(report);
            it.addChild(ELEMENT_DATA);
            it.addChild(m_id);
            const size_t to = std::min(filled.size(), from + REPORT_RECORDS);
            for (size_t i = from; i < to; ++i) {
                const QXLPerfCounter& record = *filled[i];
                // counterNames is asked once per instance class for the whole call, and the result
                // is reused across reports.
                auto known = names.find(record.instance);
                if (known == names.end())
                    known = names.emplace(record.instance, counterNames(record.instance)).first;
                it.addChild(std::string(REPORT_RECORD));
                it.putObj(record.eid, ID_EID);
                it.putValue(record.instance, std::string(REPORT_CLASS));
                it.putValue(std::to_string(record.interval.end), std::string(REPORT_TIME));
                for (const auto& instance : record.counters) {
                    it.addChild(std::string(REPORT_INSTANCE));
                    it.putValue(instance.first, std::string(REPORT_NAME));
                    const std::vector<QXLPerfStat>& stats = instance.second.stats;
                    for (size_t n = 0; n < stats.size(); ++n) {
                        // Statistics beyond the known names are named by index. With three
                        // statistics and two names, the third is named "2".
                        const std::string name = n < known->second.size() ? known->second[n] : std::to_string(n);
                        it.putValue(perfValueText(stats[n]), name);
                    }
                    it.leaveChild();
                }
                it.leaveChild();
            }
        }
        if (const int result = post(report, -1))
            return result;
    }
    return 0;
}

void QXLCollectorCommonPrototype::set_period(QXLMessageIterator* request, QXLMessageIterator* reply)
{
    std::string className;
    // Both an absent class and an empty one are refused with 400.
    if (request->getValue(className, std::string(ELEMENT_CLASS)) != 0 || className.empty()) {
        addError(reply, QXLErrors, 400, "class is absent");
        return;
    }
    std::string text;
    if (request->getValue(text, std::string(ELEMENT_PERIOD)) != 0) {
        addError(reply, QXLErrors, 400, "period is absent");
        return;
    }
    int period = 0;
    // The period must parse as an integer from 0 to MAX_PERIOD inclusive. Text that does not
    // parse, and values out of range, get the same 400 error.
    if (!strToInt(text, period) || period < 0 || period > MAX_PERIOD) {
        addError(reply, QXLErrors, 400, "period is invalid");
        return;
    }
    if (setPeriod(className, period) != 0) {
        // Error code 1 means no collector runs for that class. The class name is passed through
        // shownText before it goes into the reply.
        addError(reply, QXLErrors, 1, ("No collector runs for the counter class '" + shownText(className) + "'").c_str());
        return;
    }
    addOk(reply);
}

}  // namespace QXL
