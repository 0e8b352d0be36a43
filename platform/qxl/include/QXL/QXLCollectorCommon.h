// The periodic operator that collects performance counters: collector timers
// of its event loop fill counter records per environment, and the operator
// hands them to the agent with putValues, which posts them as reports of at
// most 100 records each.
//
// The command the base answers (the operator enters it in its method table):
// - "set_period": the element named "class" the counter class (required,
//   "class is absent"), the element named "period" its period in seconds
//   (required, "period is absent"; 0 to 86400, else "period is invalid"; 0
//   stops the class's collector). The operator's setPeriod does the work; a
//   class it does not collect is answered with error 1.
//
// A report is an event message (flag 0x20) with the operator's id as its
// subscription name and element 1307 holding an element named by the
// operator's id, with one element "record" per filled counter record (100 at
// most; a call with more posts several reports, each record in one of them):
//
//   <e name="record">
//     <e id="1866">VM id</e>
//     <e name="class">counters_qxp_cpu</e>
//     <e name="time">tick time (seconds since the epoch)</e>
//     <e name="instance">
//       <e name="name">0</e>
//       <e name="counter_cpu_used">12.5</e>   (a float counter)
//       <e name="counter_cpu_system">4100</e> (an integer counter)
//     </e>
//   </e>
//
// Counters are named by counterNames(class) in the order of their ids; a
// counter without a name there is named by its index.
#pragma once

#include <QXL/QXLOperator.h>
#include <QXL/QXLValueTypes.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace QXL {

class QXLCollectorCommonPrototype : public QXLOperatorPeriodicPrototype {
public:
    // Guards a collector's tick against running twice within `minimum`
    // seconds (a late loop may call two ticks in one second).
    class TimeoutCheck {
    public:
        explicit TimeoutCheck(int minimum) : m_minimum(minimum) {}
        // 0 with now set to the current time when the tick may run (the time
        // becomes the last accepted one); non-zero when it comes too early.
        int checkCurrentTime(long& now);
        long lastTime() const;

    private:
        mutable std::mutex m_mutex;
        long m_last = 0;
        const int m_minimum;
    };

    // The records of one tick: per environment, a vector of records indexed
    // by class id; records whose flag is false are empty places.
    typedef std::map<QXLEID, std::vector<QXLPerfCounter>> Values;

    QXLCollectorCommonPrototype();

    // The period of one counter class in seconds (0 or less: stopped); 0, or
    // -1 when the operator collects no such class.
    virtual int setPeriod(const std::string& className, int period) = 0;
    // The names of a class's counters, by counter id.
    virtual std::vector<std::string> counterNames(const std::string& className) const;

    // Posts the filled records (flag set, at least one instance) in reports
    // of at most 100 records, in the order of the map; 0 when posted, also
    // when there was nothing to post (then nothing is sent); the post's
    // failure stops it (the records after go unreported).
    int putValues(const Values& values);
    int reconfigure() override { return 0; }

    // "set_period"
    void set_period(QXLMessageIterator* request, QXLMessageIterator* reply);

    // The element names of a report.
    static const char* const REPORT_RECORD;
    static const char* const REPORT_CLASS;
    static const char* const REPORT_TIME;
    static const char* const REPORT_INSTANCE;
    static const char* const REPORT_NAME;
};

// The value of a counter as a report shows it: an integer in decimal, a
// floating value (kind 0) in the shortest form that reads back the same.
std::string perfValueText(const QXLPerfStat& stat);
// The floating value a kind-0 counter holds.
double perfFloatValue(const QXLPerfStat& stat);

}  // namespace QXL
