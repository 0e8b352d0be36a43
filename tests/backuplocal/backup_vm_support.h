// A VM the simulated local server can back up: registered under its braced
// id with a home holding a configuration and a disk image of `size` bytes.
#pragma once

#include "server_support.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace BackupTest {

// 0, or the failing step's simulator result (-1 when the home can't be written).
inline int addBackupVm(const std::string& id, const char* name, size_t size)
{
    const std::string braced = "{" + id + "}";
    if (int r = ServerTest::sim().AddVm(nullptr, braced.c_str(), name))
        return r;
    char buf[4096] = {};
    uint32_t len = sizeof buf;
    if (int r = ServerTest::sim().GetVmHome(nullptr, braced.c_str(), buf, &len))
        return r;
    const std::filesystem::path home = buf;
    std::error_code ec;
    std::filesystem::create_directories(home / "harddisk.hdd", ec);
    std::ofstream(home / "config.pvs") << "<VirtualMachine/>";
    std::ofstream image(home / "harddisk.hdd" / "image", std::ios::binary);
    image << std::string(size, 'd');
    return ec || !image ? -1 : 0;
}

}  // namespace BackupTest
