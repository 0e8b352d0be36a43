// The agent's store of network-share passwords, so that a VM's device
// description can name a share image with its user alone and the agent can
// still connect it later.
//
// One file, readable and writable by the agent's user only (mode 0600, in a
// folder created with mode 0700), replaced atomically on every change. A
// password is kept per share address ("\\server\share", lower case) and user.
// The passwords never leave this store except to open a share.
#pragma once

#include <string>

namespace QXP {

class QXPCredentialsStore {
public:
    explicit QXPCredentialsStore(const std::string& path);

    // The process-wide store. Its file is the one given to setDefaultPath, else
    // $QXP_CREDENTIALS_FILE, else ~/.qxp/share-credentials.
    static QXPCredentialsStore& instance();
    static void setDefaultPath(const std::string& path);

    // Stores or replaces the password; false (with the error text) when the
    // file cannot be written.
    bool put(const std::string& shareAddress, const std::string& user, const std::string& password);
    // True and the password when one is stored for the address and user.
    bool get(const std::string& shareAddress, const std::string& user, std::string& password) const;
    std::string path() const;

private:
    QXPCredentialsStore();

    std::string m_path;  // empty for the process-wide store, which follows the default path
};

}  // namespace QXP
