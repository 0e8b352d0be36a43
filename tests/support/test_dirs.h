// Folders for test programs. A test makes everything it uses below its own
// program's state folder (TVLSIM_STATE_DIR, which CTest sets per program) or in
// a uniquely named folder it makes and removes itself: never under a fixed name
// that another program, another worktree or an earlier run may hold.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

namespace qxptest {

// The program's own state folder; a program started by hand (no TVLSIM_STATE_DIR)
// gets one unique folder under the temp folder for its whole run, taken away
// at its end when the tests left nothing in it.
inline std::filesystem::path programStateFolder() {
    const char* state = std::getenv("TVLSIM_STATE_DIR");
    if (state && *state)
        return state;
    // Never destroyed: the exit handler still reads it.
    static const std::string* const fallback = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "qxp-test-XXXXXX").string();
        if (!::mkdtemp(&pattern[0]))
            return new std::string();
        std::atexit([] { ::rmdir(fallback->c_str()); });  // only an empty folder goes
        return new std::string(pattern);
    }();
    return *fallback;
}

// Makes a new folder "<parent>/<prefix>XXXXXX" (parents included). Returns its
// path, or an empty text with the reason in *error.
inline std::string makeUniqueFolder(const std::filesystem::path& parent, const std::string& prefix,
                                    std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
        if (error)
            *error = "can't make " + parent.string() + ": " + ec.message();
        return std::string();
    }
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(&pattern[0])) {
        if (error)
            *error = "can't make a folder in " + parent.string() + ": " + std::strerror(errno);
        return std::string();
    }
    return pattern;
}

// Removes `path` if present and makes it again, empty. Returns an empty text on
// success, else the reason (so a fixture fails with it, not later with a
// misleading error of the code under test).
inline std::string makeFreshFolder(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec)
        return "can't clear " + path.string() + ": " + ec.message();
    std::filesystem::create_directories(path, ec);
    if (ec)
        return "can't make " + path.string() + ": " + ec.message();
    return std::string();
}

}  // namespace qxptest
