// Shared libraries loaded at run time.
//
// A library object names one file; load() maps it and getProc() finds its
// functions. Nothing here ever unloads a library: the destructor only forgets
// the handle, so function addresses taken from it stay callable for the life
// of the process (callers keep such addresses in tables after the object is
// gone).
#pragma once

#include <QXL/QXLUtils.h>

#include <atomic>
#include <string>

namespace QXL {

class QXLStaticLoadedLibrary : private noncopyable_::noncopyable {
public:
    // Bits of the load mode. Without LOAD_LAZY every symbol is bound at load
    // time; without LOAD_GLOBAL the library's symbols serve no later library.
    enum { LOAD_LAZY = 1, LOAD_GLOBAL = 2 };

    explicit QXLStaticLoadedLibrary(const std::string& path);
    virtual ~QXLStaticLoadedLibrary();

    // Maps the library. True when it is loaded (also when it already was).
    // False for an empty path (which would otherwise give the main program)
    // and when the loader refuses; the framework's error text then holds the
    // reason.
    bool load(int mode);
    // The address of the named symbol; null when the library is not loaded,
    // when the name is null or not found. Never searches other libraries, and
    // leaves the framework's error text alone.
    void* getProc(const char* name) const;
    const std::string& getLibPath() const { return m_path; }
    bool loaded() const { return m_handle.load() != nullptr; }

protected:
    std::string m_path;
    std::atomic<void*> m_handle;
};

class QXLLibrary : public QXLStaticLoadedLibrary {
public:
    explicit QXLLibrary(const std::string& path) : QXLStaticLoadedLibrary(path) {}
    ~QXLLibrary() override;
};

}  // namespace QXL
