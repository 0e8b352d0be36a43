// What the robustness tests read of a simulated host's VM bundles to tell a
// copy of a template: its stored settings, the kinds of its devices and its
// hard disk's image.
#pragma once

#include <QXL/QXLUtils.h>

#include <fstream>
#include <map>
#include <set>
#include <string>

namespace robusttest {

// The stored settings of a bundle (its config.tvs: one key and value a line,
// split at the first tab).
inline std::map<std::string, std::string> storedSettings(const std::string& bundle)
{
    std::map<std::string, std::string> stored;
    std::ifstream config(bundle + "/config.tvs");
    for (std::string line; std::getline(config, line);) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos)
            stored[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return stored;
}

// The kinds of a bundle's devices, and its hard disk's image.
inline std::multiset<std::string> deviceKinds(const std::string& bundle, std::string* disk)
{
    const std::map<std::string, std::string> settings = storedSettings(bundle);
    std::multiset<std::string> kinds;
    for (const auto& [key, value] : settings) {
        if (key.rfind("dev.", 0) != 0 || key.size() < 5 || key.compare(key.size() - 5, 5, ".type") != 0)
            continue;
        kinds.insert(value);
        const auto path = settings.find(key.substr(0, key.size() - 5) + ".sys_name");
        if (value == "6" && path != settings.end())
            *disk = path->second;
    }
    return kinds;
}

// "" when the VM of the bundle `copy` is a copy of the template of the bundle
// `of`: the same kinds of devices, and a disk image of its own holding the
// template's bytes; else what differs.
inline std::string copyOf(const std::string& copy, const std::string& of)
{
    std::string myDisk, theirDisk;
    const std::multiset<std::string> mine = deviceKinds(copy, &myDisk), theirs = deviceKinds(of, &theirDisk);
    if (mine != theirs || mine.empty())
        return "the copy's devices (" + std::to_string(mine.size()) + ") are not the template's (" +
               std::to_string(theirs.size()) + ")";
    std::string myBytes, theirBytes;
    QXL::file2str(myDisk, myBytes);
    QXL::file2str(theirDisk, theirBytes);
    if (myDisk.rfind(copy + "/", 0) != 0 || theirBytes.empty() || myBytes != theirBytes)
        return "the copy's disk " + myDisk + " is not its own copy of the template's " + theirDisk;
    return "";
}

}  // namespace robusttest
