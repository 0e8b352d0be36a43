#include <QXL/QXLError.h>
#include <QXL/QXLLibrary.h>

#include <dlfcn.h>

namespace QXL {

QXLStaticLoadedLibrary::QXLStaticLoadedLibrary(const std::string& path) : m_path(path), m_handle(nullptr) {}

QXLStaticLoadedLibrary::~QXLStaticLoadedLibrary() { m_handle.store(nullptr); }

bool QXLStaticLoadedLibrary::load(int mode) {
    if (m_handle.load()) return true;
    if (m_path.empty()) {
        setErrorMessage("the library path is empty");
        return false;
    }
    int flags = ((mode & LOAD_LAZY) ? RTLD_LAZY : RTLD_NOW) | ((mode & LOAD_GLOBAL) ? RTLD_GLOBAL : RTLD_LOCAL);
    void* handle = ::dlopen(m_path.c_str(), flags);
    if (!handle) {
        const char* reason = ::dlerror();
        setErrorMessage("%s", reason ? reason : "the loader gave no reason");
        return false;
    }
    // A second load of the same file gives the same handle, so a race between
    // two loads of one object stores the same value either way.
    m_handle.store(handle);
    return true;
}

void* QXLStaticLoadedLibrary::getProc(const char* name) const {
    void* handle = m_handle.load();
    if (!handle || !name) return nullptr;
    void* address = ::dlsym(handle, name);
    if (!address) ::dlerror();  // drop the loader's pending message
    return address;
}

QXLLibrary::~QXLLibrary() { m_handle.store(nullptr); }

}  // namespace QXL
