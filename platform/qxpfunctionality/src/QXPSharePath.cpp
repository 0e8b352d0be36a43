// Parsing and forming share paths: UNC, "smb://" and local.
#include <QXPFunctionality/QXPShareConnection.h>

#include "QXPShareInternal.h"

#include <QXL/QXLUtils.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace QXP {

namespace {

const char kSambaScheme[] = "smb://";
const size_t kSambaSchemeLength = sizeof(kSambaScheme) - 1;
// What the user and password parts of an address keep unescaped; reserved
// characters (':' '@' '/' '\' '%') are escaped, so "DOMAIN\name" reads back.
const char kUserKeeps[] = "-._~;!$&'()*+,=";

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Splits on either separator, dropping empty elements.
std::vector<std::string> elements(const std::string& path, size_t from) {
    std::vector<std::string> out;
    std::string current;
    for (size_t i = from; i < path.size(); ++i) {
        if (isSeparator(path[i])) {
            if (!current.empty()) out.push_back(current);
            current.clear();
        } else {
            current += path[i];
        }
    }
    if (!current.empty()) out.push_back(current);
    return out;
}

// Resolves "." and ".." lexically; a ".." above the start is kept only for a
// relative path (an absolute or UNC path cannot go above its root).
std::vector<std::string> normalise(const std::vector<std::string>& in, bool rooted) {
    std::vector<std::string> out;
    for (const std::string& e : in) {
        if (e == ".") continue;
        if (e == "..") {
            if (!out.empty() && out.back() != "..")
                out.pop_back();
            else if (!rooted)
                out.push_back(e);
            continue;
        }
        out.push_back(e);
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, size_t from, char separator) {
    std::string out;
    for (size_t i = from; i < parts.size(); ++i) {
        if (i > from) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace

namespace detail {

std::string percentEncode(const std::string& text, const char* keep) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || std::strchr(keep, c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string percentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool hasControlCharacter(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

bool validListedName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos &&
           !hasControlCharacter(name);
}

bool relativeShareName(const std::string& name, std::string& out) {
    if (name.empty() || isSeparator(name[0]) || name.find(':') != std::string::npos || hasControlCharacter(name))
        return false;
    std::vector<std::string> parts = elements(name, 0);
    if (parts.empty()) return false;
    for (const std::string& p : parts)
        if (p == "." || p == "..") return false;
    out = join(parts, 0, '/');
    return true;
}

}  // namespace detail

QXPShareParams::QXPShareParams(const std::string& path_, const std::string& user_, const std::string& password_)
    : path(path_), user(user_), password(password_) {}

std::string QXPUNCPath::shareAddress() const { return QXL::toLower("\\\\" + server + "\\" + share); }

bool QXPShareConnection::isUNCPath(const std::string& path) {
    QXPUNCPath parsed;
    return parseUNCPath(path, parsed);
}

bool QXPShareConnection::parseUNCPath(const std::string& path, QXPUNCPath& out) {
    if (path.size() < 2 || path[0] != '\\' || path[1] != '\\' || detail::hasControlCharacter(path)) return false;
    if (path.size() > 2 && isSeparator(path[2])) return false;  // no server
    std::vector<std::string> parts = elements(path, 2);
    if (parts.size() < 2) return false;
    if (parts[0] == "." || parts[0] == ".." || parts[1] == "." || parts[1] == "..") return false;
    std::vector<std::string> below(parts.begin() + 2, parts.end());
    for (const std::string& p : below)
        if (p == "..") return false;  // a UNC path never leaves its share
    below = normalise(below, true);
    out.server = parts[0];
    out.share = parts[1];
    out.rest = join(below, 0, '/');
    return true;
}

bool QXPShareConnection::isSambaPath(const std::string& path) {
    return path.size() >= kSambaSchemeLength && QXL::toLower(path.substr(0, kSambaSchemeLength)) == kSambaScheme;
}

std::string QXPShareConnection::canonizePath(const std::string& path) {
    if (path.empty()) return path;
    QXPUNCPath unc;
    if (parseUNCPath(path, unc)) {
        std::string out = "\\\\" + unc.server + "\\" + unc.share;
        if (!unc.rest.empty()) {
            std::string rest = unc.rest;
            std::replace(rest.begin(), rest.end(), '/', '\\');
            out += "\\" + rest;
        }
        return out;
    }
    bool rooted = path[0] == '/';
    std::vector<std::string> parts = normalise(elements(path, 0), rooted);
    std::string joined = join(parts, 0, '/');
    if (rooted) return "/" + joined;
    return joined.empty() ? std::string(".") : joined;
}

bool QXPShareConnection::splitPath(const std::string& path, std::string& head, std::string& last) {
    size_t end = path.size();
    while (end > 0 && isSeparator(path[end - 1])) --end;
    if (end == 0) {
        head = path.empty() ? std::string() : path.substr(0, 1);
        last.clear();
        return false;
    }
    size_t cut = end;
    while (cut > 0 && !isSeparator(path[cut - 1])) --cut;
    last = path.substr(cut, end - cut);
    size_t headEnd = cut;
    while (headEnd > 0 && isSeparator(path[headEnd - 1])) --headEnd;
    // A root keeps its separator: "/file" gives "/", not "".
    head = headEnd == 0 && cut > 0 ? path.substr(0, 1) : path.substr(0, headEnd);
    return true;
}

namespace {

// An "smb://" address taken apart. Its user part ends at the last '@' before
// the first separator after the scheme; the password is what follows the
// user part's first ':'.
struct SambaAddress {
    std::string user;
    std::string password;
    size_t colon = std::string::npos;   // the ':' before the password, when one is written
    size_t userEnd = std::string::npos;  // the '@' that ends the user part, when there is one
    QXPUNCPath unc;
};

// False when the address does not parse: no server or share, a path that
// leaves its share, or a server or share name holding ':' or '@'. Those are
// what a separator in a password written as it is leaves of a user part: in
// "smb://user:pa/ss@srv/share" the user part ends at the '/', so the server
// would be "user:pa" and the share "ss@srv".
bool parseSamba(const std::string& address, SambaAddress& out) {
    if (!QXPShareConnection::isSambaPath(address)) return false;
    size_t authorityEnd = kSambaSchemeLength;
    while (authorityEnd < address.size() && !isSeparator(address[authorityEnd])) ++authorityEnd;
    size_t serverStart = kSambaSchemeLength;
    const size_t at = address.rfind('@', authorityEnd - 1);
    if (at != std::string::npos && at >= kSambaSchemeLength) {
        out.userEnd = at;
        serverStart = at + 1;
        const size_t colon = address.find(':', kSambaSchemeLength);
        if (colon < at) {
            out.colon = colon;
            out.password = detail::percentDecode(address.substr(colon + 1, at - colon - 1));
        }
        out.user = detail::percentDecode(address.substr(kSambaSchemeLength, std::min(colon, at) - kSambaSchemeLength));
    }
    if (serverStart == authorityEnd) return false;
    if (!QXPShareConnection::parseUNCPath("\\\\" + address.substr(serverStart), out.unc)) return false;
    return (out.unc.server + out.unc.share).find_first_of(":@") == std::string::npos;
}

}  // namespace

QXPShareParams QXPShareConnection::convertFromSamba(const std::string& path) {
    SambaAddress address;
    if (!parseSamba(path, address)) return QXPShareParams();
    const QXPUNCPath& unc = address.unc;
    return QXPShareParams(canonizePath("\\\\" + unc.server + "\\" + unc.share + "\\" + unc.rest), address.user,
                          address.password);
}

std::string QXPShareConnection::withoutPassword(const std::string& address) {
    if (!isSambaPath(address)) return address;
    SambaAddress parsed;
    if (parseSamba(address, parsed))
        return parsed.colon == std::string::npos ? address
                                                 : address.substr(0, parsed.colon) + address.substr(parsed.userEnd);
    // Which part is a password cannot be told: nothing up to the last '@' is
    // shown, and with no '@' an address with a ':' after its scheme is not
    // shown at all.
    const size_t at = address.rfind('@');
    if (at != std::string::npos) return address.substr(at + 1);
    return address.find(':', kSambaSchemeLength) == std::string::npos ? address : std::string();
}

QXPShareParams QXPShareConnection::accessOf(const std::string& address, const std::string& user,
                                            const std::string& password) {
    QXPShareParams access(address, user, password);
    if (!isSambaPath(address)) return access;
    const QXPShareParams fromAddress = convertFromSamba(address);
    access.path = fromAddress.isEmpty() ? withoutPassword(address) : fromAddress.path;
    if (access.user.empty()) access.user = fromAddress.user;
    if (access.password.empty()) access.password = fromAddress.password;
    return access;
}

std::string QXPShareConnection::convertToSamba(const QXPShareParams& params) {
    QXPUNCPath unc;
    if (!parseUNCPath(params.path, unc)) return std::string();
    std::string out = kSambaScheme;
    if (!params.user.empty()) out += detail::percentEncode(params.user, kUserKeeps) + "@";
    out += unc.server + "/" + unc.share;
    if (!unc.rest.empty()) out += "/" + unc.rest;
    return out;
}

std::string QXPShareConnection::convertToSambaKeepingPassword(const QXPShareParams& params) {
    std::string out = convertToSamba(params);
    if (out.empty() || params.user.empty() || params.password.empty()) return out;
    return out.insert(out.find('@'), ":" + detail::percentEncode(params.password, kUserKeeps));
}

}  // namespace QXP
