// tvlsim-guests-voc: writes the guest systems of the simulated host into a
// plug-in vocabulary file, as the product's install helper does on a real
// host, so that an agent started on the simulator names its VMs' guest
// systems.
//
//   tvlsim-guests-voc STATE_ROOT VOCABULARY_FILE
//
// The file must hold the revision marker "$Id: QXPBasicFunctionality.voc "
// and the closing "</system>" (the shipped QXPBasicFunctionality.voc does).
// A new id goes right after the last marker, and one <parameter> block of the
// category "guest_os_type" per guest version the host supports (id, platform,
// name and the install helper's further attributes) right before the last
// "</system>". The program loads the simulated SDK beside it in the build tree
// (or the one QXP_BUILD_DIR names) and asks it through SDK functions which
// guest systems it runs.
#include <tvl_sim_control.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const kMarker = "$Id: QXPBasicFunctionality.voc ";
const char* const kEnd = "</system>";

// Names of guest types (the bare type) and versions (type * 256 + n).
std::string guestOsName(unsigned code) {
  static const std::map<unsigned, const char*> names = [] {
    std::map<unsigned, const char*> m = {
        {7, "Mac OS X"}, {8, "Windows"}, {9, "Linux"}, {10, "FreeBSD"}, {11, "OS/2"}, {12, "MS-DOS"},
        {13, "NetWare"}, {14, "Solaris"}, {15, "Chrome OS"}, {255, "Other"}};
    auto family = [&m](unsigned type, std::vector<const char*> versions) {
      for (size_t n = 0; n < versions.size(); ++n)
        if (versions[n] != nullptr)
          m[type * 256 + static_cast<unsigned>(n) + 1] = versions[n];
    };
    family(7, {"Mac OS X", "Mac OS X", "Mac OS X"});
    family(8, {"Windows 3.11", "Windows 95", "Windows 98", "Windows ME", "Windows NT", "Windows 2000",
               "Windows XP", "Windows Server 2003", "Windows Vista", "Windows Server 2008", "Windows 7",
               "Windows 8", "Windows Server 2012", "Windows 8.1", "Windows 10"});
    family(9, {"Red Hat Enterprise Linux", "SUSE Linux Enterprise", "Mandriva Linux", "Other Linux kernel 2.4",
               "Other Linux kernel 2.6", "Debian GNU/Linux", "Fedora Linux", "Fedora Core 5 Linux",
               "Xandros Linux", "Ubuntu Linux", "SUSE Linux Enterprise Server 9", "Red Hat Enterprise Server 3",
               "CentOS Linux", "Red Hat Linux", "OpenSUSE Linux", "Talvane Server Bare Metal", nullptr, nullptr,
               "Red Hat Enterprise Linux", "CentOS Linux"});
    family(10, {"FreeBSD 4.x", "FreeBSD 5.x", "FreeBSD 6.x", "FreeBSD 7.x", "FreeBSD 8.x"});
    family(11, {"OS/2 Warp 3", "OS/2 Warp 4", "OS/2 Warp 4.5", "eComStation 1.1", "eComStation 1.2"});
    family(12, {"MS-DOS 6.22"});
    family(13, {"NetWare 4.x", "NetWare 5.x", "NetWare 6.x"});
    family(14, {"Solaris 9", "Solaris 10", "Solaris 11"});
    family(15, {"Chrome OS"});
    family(255, {"QNX", "OpenStep"});
    const std::map<unsigned, const char*> others = {{8, "Other Windows"}, {9, "Other Linux"},
                                                    {10, "Other FreeBSD"}, {11, "Other OS/2"},
                                                    {12, "Other DOS"},     {13, "Other NetWare"},
                                                    {14, "Other Solaris"}, {15, "Other Chrome OS"},
                                                    {255, "Other"}};
    for (const auto& [type, name] : others)
      m[type * 256 + 255] = name;
    return m;
  }();
  const auto it = names.find(code);
  return it == names.end() ? "unknown" : it->second;
}

// One parameter block per version, in the install helper's layout.
std::string guestBlocks(unsigned type, const std::vector<unsigned>& versions) {
  std::ostringstream out;
  for (unsigned v : versions) {
    out << "<parameter>\n"
        << "<id>" << v << "</id>\n"
        << "<category>guest_os_type</category>\n"
        << "<platform>" << guestOsName(type) << "</platform>\n"
        << "<name>" << guestOsName(v) << "</name>\n"
        << "<min_hdd_size>100</min_hdd_size>\n"
        << "<max_hdd_size>16777216</max_hdd_size>\n"
        << "<recommended_hdd_size>65536</recommended_hdd_size>\n"
        << "<adapter_type>2</adapter_type>\n"
        << "<boot_efi>" << (v == 2060 || v == 2061 ? 1 : 0) << "</boot_efi>\n"
        << "</parameter>\n\n";
  }
  return out.str();
}

std::string newId() {
  std::ifstream in("/proc/sys/kernel/random/uuid");
  std::string text;
  std::getline(in, text);
  return text.empty() ? "0" : "{" + text + "}";
}

template <class F>
bool resolve(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  if (!fn)
    std::fprintf(stderr, "tvlsim-guests-voc: the SDK lacks %s\n", name);
  return fn != nullptr;
}

struct Sdk {
  decltype(&::TvlApi_Init) init = nullptr;
  decltype(&::TvlApi_GetSupportedOsesTypes) types = nullptr;
  decltype(&::TvlApi_GetSupportedOsesVersions) versions = nullptr;
  decltype(&::TvlOpTypeList_GetItemsCount) count = nullptr;
  decltype(&::TvlOpTypeList_GetItem) item = nullptr;
  decltype(&::TvlHandle_Free) free = nullptr;

  bool load(void* lib) {
    return resolve(lib, "TvlApi_Init", init) && resolve(lib, "TvlApi_GetSupportedOsesTypes", types) &&
           resolve(lib, "TvlApi_GetSupportedOsesVersions", versions) &&
           resolve(lib, "TvlOpTypeList_GetItemsCount", count) && resolve(lib, "TvlOpTypeList_GetItem", item) &&
           resolve(lib, "TvlHandle_Free", free);
  }

  // The 16-bit codes of a list handle, which is freed.
  bool codes(TVL_HANDLE list, std::vector<unsigned>& out) const {
    TVL_UINT32 n = 0;
    bool ok = count(list, &n) >= 0;
    for (TVL_UINT32 i = 0; ok && i < n; ++i) {
      TVL_UINT16 code = 0;
      ok = item(list, i, &code) >= 0;
      out.push_back(code);
    }
    free(list);
    return ok;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tvlsim-guests-voc STATE_ROOT VOCABULARY_FILE\n");
    return 2;
  }
  if (::setenv("TVLSIM_STATE_DIR", argv[1], 1) != 0) {
    std::perror("tvlsim-guests-voc: setenv");
    return 1;
  }
  const std::string path = argv[2];
  std::string content;
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
      std::fprintf(stderr, "tvlsim-guests-voc: can't read %s\n", path.c_str());
      return 1;
    }
    content = text.str();
  }
  const size_t marker = content.rfind(kMarker);
  const size_t end = content.rfind(kEnd);
  if (marker == std::string::npos || end == std::string::npos || end < marker) {
    std::fprintf(stderr, "tvlsim-guests-voc: %s lacks \"%s\" or \"%s\"\n", path.c_str(), kMarker, kEnd);
    return 1;
  }

  const std::string library = tvlsim::defaultLibraryPath();
  void* lib = ::dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL);
  Sdk sdk;
  if (!lib || !sdk.load(lib)) {
    std::fprintf(stderr, "tvlsim-guests-voc: can't use %s: %s\n", library.c_str(), lib ? "" : ::dlerror());
    return 1;
  }
  TVL_HANDLE list = nullptr;
  std::vector<unsigned> types;
  if (sdk.init(TVL_API_VER_5) < 0 || sdk.types(0, &list) < 0 || !sdk.codes(list, types)) {
    std::fprintf(stderr, "tvlsim-guests-voc: can't read the supported guest types\n");
    return 1;
  }
  std::string blocks;
  for (unsigned type : types) {
    std::vector<unsigned> versions;
    if (sdk.versions(0, static_cast<TVL_UINT8>(type), &list) < 0 || !sdk.codes(list, versions))
      continue;  // a type whose versions cannot be read is left out
    blocks += guestBlocks(type, versions);
  }

  content.insert(end, blocks);
  content.insert(marker + std::string(kMarker).size(), newId() + " ");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) {
    std::fprintf(stderr, "tvlsim-guests-voc: can't write %s\n", path.c_str());
    return 1;
  }
  return 0;
}
