// Local file copies of the file functional. Sources and destination entries
// are opened without following links (O_NOFOLLOW), a file is written under a
// temporary name (0600) beside its target and renamed when complete, and the
// copied file keeps the source's permission bits.
#include <QXL/QXLFiler.h>

#include <QXL/QXLError.h>
#include <QXL/QXLRequestProgressData.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace QXL {

namespace {

// Trailing slashes are removed before the last element is taken, so "/a/b/" gives "b". A lone "/"
// stays "/", which entry() rejects.
std::string lastElement(const std::string& path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string joined(const std::string& folder, const std::string& name)
{
    // No slash is added when the folder is empty or already ends in one.
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Copy first measures every path to fix m_total, then copies while adding each chunk to m_done.
// Both counters span the whole request, so the percentage covers all paths.
class Copy {
public:
    Copy(int flags, std::function<void(int)> progress) : m_flags(flags), m_progress(std::move(progress)) {}

    // Sizes of every file below the paths, for the percentage.
    void measure(const std::string& path)
    {
        struct stat st;
        // lstat does not follow links, so links and other non-regular files add nothing. Folders
        // count only with RECURSIVE.
        if (::lstat(path.c_str(), &st) != 0)
            return;
        if (S_ISREG(st.st_mode)) {
            m_total += static_cast<unsigned long long>(st.st_size);
        } else if (S_ISDIR(st.st_mode) && (m_flags & QXLFilerOptions::RECURSIVE)) {
            forEachEntry(path, [&](const std::string& name) { measure(joined(path, name)); });
        }
    }

    int entry(const std::string& source, const std::string& folder)
    {
        const std::string name = lastElement(source);
        // These names would make the target the destination itself or its parent.
        if (name.empty() || name == "." || name == ".." || name == "/")
            return fail(source, "the path names no file");
        struct stat st;
        if (::lstat(source.c_str(), &st) != 0)
            return fail(source, std::strerror(errno));
        const std::string target = joined(folder, name);
        if (S_ISLNK(st.st_mode))
            return fail(source, "the path is a link");
        if (S_ISDIR(st.st_mode)) {
            if (!(m_flags & QXLFilerOptions::RECURSIVE))
                return fail(source, "the path is a folder");
            struct stat existing;
            // An existing folder at the target is reused as it is; a new one is made with mode
            // 0700.
            if (::lstat(target.c_str(), &existing) == 0) {
                if (!S_ISDIR(existing.st_mode))
                    return fail(target, "a file that is no folder is in the way");
            } else if (::mkdir(target.c_str(), 0700) != 0) {
                return fail(target, std::strerror(errno));
            }
            int result = 0;
            // After the first failure, the remaining entries are still listed but no longer
            // copied, and that failure is returned.
            forEachEntry(source, [&](const std::string& child) {
                if (result == 0)
                    result = entry(joined(source, child), target);
            });
            return result;
        }
        if (!S_ISREG(st.st_mode))
            return fail(source, "the path is no regular file");
        return file(source, target, st.st_mode & 07777);
    }

private:
    static void forEachEntry(const std::string& folder, const std::function<void(const std::string&)>& visit)
    {
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr)
            return;
        while (struct dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                visit(name);
        }
        ::closedir(dir);
    }

    int fail(const std::string& path, const std::string& reason)
    {
        setErrorMessage("Can't copy '%s': %s", path.c_str(), reason.c_str());
        return -1;
    }

    int file(const std::string& source, const std::string& target, mode_t mode)
    {
        struct stat existing;
        // Overwriting is allowed only over a regular file, which the final rename replaces in one
        // step.
        if (::lstat(target.c_str(), &existing) == 0) {
            if (!(m_flags & QXLFilerOptions::OVERWRITE))
                return fail(target, "the file exists");
            if (!S_ISREG(existing.st_mode))
                return fail(target, "what is in the way is no regular file");
        }
        const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0)
            return fail(source, std::strerror(errno));
        // For example, "/d/f" is written as "/d/f.part-1234". A leftover file of that name is
        // removed first, so O_EXCL creates a fresh file.
        const std::string temporary = target + ".part-" + std::to_string(::getpid());
        ::unlink(temporary.c_str());
        const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0) {
            const int error = errno;
            ::close(in);
            return fail(target, std::strerror(error));
        }
        char buffer[1 << 16];
        int result = 0;
        for (;;) {
            const ssize_t n = ::read(in, buffer, sizeof buffer);
            if (n == 0)
                break;
            if (n < 0) {
                result = fail(source, std::strerror(errno));
                break;
            }
            // write may take fewer bytes than asked, so the loop continues until the whole chunk
            // is written.
            for (ssize_t written = 0; written < n;) {
                const ssize_t w = ::write(out, buffer + written, static_cast<size_t>(n - written));
                if (w < 0) {
                    result = fail(target, std::strerror(errno));
                    break;
                }
                written += w;
            }
            if (result != 0)
                break;
            m_done += static_cast<unsigned long long>(n);
            // For example, with 200 bytes measured and 50 copied, 25 is reported. A file that grew
            // after measuring can push the value past 100.
            if (m_total > 0)
                m_progress(static_cast<int>(m_done * 100 / m_total));
        }
        ::close(in);
        // The source's permission bits are set before the rename, so the target never appears with
        // the temporary 0600.
        if (::fchmod(out, mode & 0777) != 0 && result == 0)
            result = fail(target, std::strerror(errno));
        if (::close(out) != 0 && result == 0)
            result = fail(target, std::strerror(errno));
        // Only a complete copy is renamed. On any failure the temporary file is removed and an
        // existing target stays untouched.
        if (result == 0 && ::rename(temporary.c_str(), target.c_str()) != 0)
            result = fail(target, std::strerror(errno));
        if (result != 0)
            ::unlink(temporary.c_str());
        return result;
    }

    int m_flags;
    std::function<void(int)> m_progress;
    unsigned long long m_total = 0;
    unsigned long long m_done = 0;
};

}  // namespace

QXLFilerLocal::QXLFilerLocal(QXLAccessProviderSP access) : QXLRequestModificatorLocal<QXLFiler>(access) {}

QXLFilerLocal::~QXLFilerLocal() = default;

int QXLFilerLocal::copy(const std::vector<std::string>& paths, const std::string& destination,
                        const QXLFilerOptions& options)
{
    struct stat st;
    // stat follows links here, so the destination may be a link to a folder.
    if (::stat(destination.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        setErrorMessage("Can't copy into '%s': the folder does not exist", destination.c_str());
        return -1;
    }
    QXLRequestContextLocalSP context = getContextLocal();
    // The callback reports progress only when a request context exists.
    Copy copier(options.flags, [&context](int percent) {
        QXLRequestProgressData data(std::string(""));
        data.info = "Copying files";
        data.percentage = percent;
        if (context)
            context->reportProgress(data);
    });
    for (const std::string& path : paths)
        copier.measure(path);
    // Copying stops at the first failing path; files copied before it remain.
    for (const std::string& path : paths)
        if (copier.entry(path, destination) != 0)
            return -1;
    return 0;
}

}  // namespace QXL
