// The agent host's configuration file: one message in its text form. The
// operators' settings live under "/data/<operator>/configuration/..."
// ("/data/qxp/configuration/..." for all of ours); the host's own settings
// under "/agent/..." (docs/agent-host.md lists the keys).
#pragma once

#include <QXLAgent/QXLAgentAccounts.h>
#include <QXLAgent/QXLAgentEvents.h>
#include <QXLAgent/QXLAgentWire.h>

#include <QXL/QXLGUID.h>
#include <QXL/QXLSecurity.h>

#include <map>

#include <string>
#include <vector>

namespace QXLAgent {

// Another agent this one sends requests to: its node id, where it serves
// peers, and its CURVE public key (Z85, 40 characters).
struct QXLAgentPeer {
    QXL::QXLEID node;      // node
    std::string endpoint;  // address as "tcp://HOST:PORT"
    std::string publicKey; // public_key
};

// A grant of "/agent/grants/grant": the peer of node may run the operator's
// commands (every command when none is listed) without a login.
struct QXLAgentGrant {
    QXL::QXLEID node;                   // node
    std::string target;                 // operator
    std::vector<std::string> commands;  // command (repeated); none: every command
};

// "/agent/peers/...": serving other agents over tcp:// with CURVE, and the
// agents this one may reach. Empty (no key pair) when peers are not used.
struct QXLAgentPeerConfig {
    std::string listen;     // listen as "tcp://HOST:PORT"; empty: peers are not served
    std::string publicKey;  // public_key: this agent's (Z85)
    std::string secretKey;  // secret_key: this agent's (Z85); never logged, never shown to operators
    std::vector<QXLAgentPeer> peers;  // peer (repeated); their keys are the only ones accepted
    std::vector<QXLAgentGrant> grants;  // /agent/grants/grant (repeated): what listed peers run without a login

    bool hasKeys() const { return !secretKey.empty(); }
    // The peer of node, or null.
    const QXLAgentPeer* find(const QXL::QXLEID& node) const;
    // Whether a grant lets the peer of node run command of the operator target.
    bool granted(const QXL::QXLEID& node, const std::string& target, const std::string& command) const;
};

// "/agent/shares/...": how the plug-ins reach network shares (templates
// storage, share images). Installed process-wide before any plug-in loads.
struct QXLAgentShareConfig {
    std::string backend = "smb";  // backend: "smb" (libsmbclient) or "local" (folders only, reaches no share)
    int port = 445;               // port: the SMB servers' TCP port (a UNC path carries none), 1 to 65535
    int timeoutS = 20;            // timeout: seconds each network call may take, 1 to 3600
    std::string state;            // state: the backend's folder; empty: the credentials store's folder
};

struct QXLAgentConfig {
    std::string pluginFolder;    // /agent/plugins
    std::string stateDirectory;  // /agent/state
    std::string sdkDirectory;    // /agent/sdk
    // /agent/simulator/listen: the address the simulated host's command port
    // listens on beside loopback (TVLSIM_LISTEN_ADDRESS); empty: loopback only
    std::string simulatorListen;
    // /agent/simulator/peers: the addresses and address/prefix ranges the
    // simulated host sends transfers to and accepts them from, comma-separated
    // (TVLSIM_PEER_ADDRESSES); empty: the simulator's default, loopback
    std::string simulatorPeers;
    std::string socketPath;      // /agent/socket (required)
    std::string logFile;         // /agent/log/file; empty: standard error
    std::string eventsFile;      // /agent/events: where posted events and alerts go; empty: nowhere
    // /agent/events_limit: the events file's bound in bytes, past which it is
    // rotated, 4096 to 2^40 (QXLAgentEventsFile)
    long long eventsLimit = QXLAgentEventsFile::DEFAULT_LIMIT;
    std::vector<std::string> plugIns;  // /agent/load/plugin (repeated): plug-in files, loaded in this order
    int logLevel = 3;            // /agent/log/level, 1 (errors) to 4 (debug)
    QXL::QXLEID nodeId;          // /agent/node; the empty id when not given
    int workers = 8;             // /agent/workers, 4 to 256
    QXLAgentAccounts accounts;   // /agent/accounts/account (name, hash): logins this node accepts
    // /agent/logins/per_peer: login tokens each peer key holds at most, 1 to 65536
    size_t loginsPerPeer = QXLAgentLogins::DEFAULT_PER_PEER;
    int stageNoProgress = 300;   // /agent/transfers/no_progress: seconds a remote transfer stage may go silent, 0 to 86400 (0: no limit)
    int transferIdle = 600;      // /agent/transfers/idle: seconds a transfer's party here may go unused, 1 to 86400
    int transferKeepAlive = 60;  // /agent/transfers/keep_alive: seconds between keep-alives of open transfers, 0 to 86400 (0: none)
    QXLAgentPeerConfig peers;    // /agent/peers/...
    QXLAgentShareConfig shares;  // /agent/shares/...
    QXL::QXLRights rights;       // /agent/rights/...: who holds which right
    std::map<std::string, std::string> programs;  // /agent/programs/NAME: the file run for program NAME
    // /agent/backups/storage: where this node keeps the metadata of its
    // backups; empty: "<state directory>/backup-storage" when /agent/state is
    // given, else none (backups to this node are refused)
    std::string backupStorage;
    std::vector<std::string> backupRoots;  // /agent/backups/root (repeated): folders a custom backup location may lie under
    MessageSP tree;              // the whole file but the secret key, for the operators' configuration

    // Reads the file at path. Relative paths in it are taken from the file's
    // own folder. 0, or -1 with the error text (the file's content is never
    // quoted: it may hold secrets) and this configuration untouched. A file
    // that holds a secret key must be readable by its owner only. Only a
    // regular file of at most 16 MiB is read; anything else (a FIFO, a
    // device) is refused without waiting on it.
    int load(const std::string& path);
    // What a client needs of the file at path: the agent's socket and its
    // events file (relative paths taken from the file's folder), read without
    // checking the rest, so a client still reaches an agent whose file was
    // edited into one the agent would refuse. Either is "" where the file
    // names none. 0, or -1 with the error text (it names --socket when the
    // file is no readable message).
    static int readClientPaths(const std::string& path, std::string& socketPath, std::string& eventsPath);
    // The same from the text of a file in folder (for relative paths).
    int loadText(const std::string& text, const std::string& folder);

    // A reload takes the operators' part ("/data" and every other element
    // beside "/agent"), the log level, and access: the accounts, the bound of
    // logins, the grants, the rights and the listed peers with their
    // addresses and keys. The "/agent" keys that take effect only at a
    // restart and are not as in running (e.g. "/agent/socket",
    // "/agent/peers/listen", "/agent/log/file"), in the file's order; empty
    // when a reload can take this configuration whole.
    std::vector<std::string> restartKeysChangedFrom(const QXLAgentConfig& running) const;
};

}  // namespace QXLAgent
