// QXLInfo's parameters and text form, and the chain limits of the backup
// operation settings.
//
// The text form expands "%name%" placeholders from the item's sub-items, which
// may come from another node: expansion is bounded in depth and in size, so a
// hostile item cannot make it recurse without end or grow without limit.
#include <QXL/QXLError.h>
#include <QXL/QXLRequestProgressData.h>
#include <QXL/QXLTransferTypes.h>

#include <atomic>
#include <ctime>

namespace QXL {

namespace {

// Appends the expansion of info to out; false (error text set) beyond a limit.
bool expand(const QXLInfo& info, int depth, std::string& out)
{
    if (depth > QXLInfo::MAX_TEXT_DEPTH) {
        setErrorMessage("The information item '%s' nests placeholders deeper than %d levels", info.name.c_str(),
                        QXLInfo::MAX_TEXT_DEPTH);
        return false;
    }
    const std::string& text = info.value;
    size_t from = 0;
    for (;;) {
        const size_t open = text.find('%', from);
        const size_t close = open == std::string::npos ? std::string::npos : text.find('%', open + 1);
        if (close == std::string::npos) {
            out.append(text, from, std::string::npos);
            break;
        }
        out.append(text, from, open - from);
        const std::string name = text.substr(open + 1, close - open - 1);
        const auto range = info.items.equal_range(name);
        for (auto item = range.first; item != range.second; ++item) {
            if (item != range.first)
                out += ',';
            if (!expand(item->second, depth + 1, out))
                return false;
            if (out.size() > QXLInfo::MAX_TEXT_SIZE)
                break;
        }
        from = close + 1;
        if (out.size() > QXLInfo::MAX_TEXT_SIZE)
            break;
    }
    if (out.size() > QXLInfo::MAX_TEXT_SIZE) {
        setErrorMessage("The text of the information item '%s' is longer than %zu bytes", info.name.c_str(),
                        QXLInfo::MAX_TEXT_SIZE);
        return false;
    }
    return true;
}

long systemClock() { return static_cast<long>(std::time(nullptr)); }

std::atomic<long (*)()> g_clock{&systemClock};

}  // namespace

const QXLInfo* QXLInfo::getParameter(const std::string& parameter) const
{
    const auto found = items.find(parameter);
    return found == items.end() ? nullptr : &found->second;
}

void QXLInfo::addParameter(const QXLInfo& item) { items.insert(std::make_pair(item.name, item)); }

int QXLInfo::toString(std::string& text) const
{
    std::string out;
    if (!expand(*this, 1, out))
        return -1;
    text.swap(out);
    return 0;
}

std::string QXLInfo::toString() const
{
    std::string text;
    toString(text);
    return text;
}

bool QXLBackupOperationStuff::longChain(int length) const
{
    return maxChainLength.isSpecified() && length > maxChainLength.get();
}

bool QXLBackupOperationStuff::oldChain(long time) const
{
    if (!maxChainAge.isSpecified())
        return false;
    const long days = maxChainAge.get() < 0 ? 0 : maxChainAge.get();
    return g_clock.load()() - time > days * 86400L;
}

void QXLBackupOperationStuff::setClock(long (*clock)()) { g_clock.store(clock != nullptr ? clock : &systemClock); }

}  // namespace QXL
