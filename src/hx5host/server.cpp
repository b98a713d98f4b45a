// Finding the server program: beside the library's own file first, so that a kit installed or unpacked
// anywhere uses its own server; then the host's HX5_SERVER; then the path the library was configured with.

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal.h"

namespace hx5host::detail {

namespace {

// The server's file name in the programs' folder.
constexpr const char* servername = "hx5";

// From the library's folder to the programs' folder: as installed (lib/ or a multiarch lib/<triplet>/ next
// to bin/), and in the build tree.
constexpr const char* installedtobin = HX5HOST_LIBTOBIN;
constexpr const char* buildtobin = HX5HOST_BUILDLIBTOBIN;

std::string folderof(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

std::string joined(const std::string& folder, const std::string& rel) {
  return std::filesystem::path(folder + "/" + rel + "/" + servername).lexically_normal().string();
}

bool executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The real path of a file, symbolic links resolved: a library reached through a link lies where its kit
// put it. The path itself when it cannot be resolved.
std::string resolved(const std::string& path) {
  char real[PATH_MAX];
  return ::realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

}  // namespace

std::vector<serverplace> serverplaces(const std::string& object, bool inprogram, const char* env,
                                      const std::string& installed) {
  std::vector<serverplace> places;
  if (!object.empty()) {
    const std::string folder = folderof(object);
    if (inprogram) {
      // Linked into the program itself: a kit's programs and its server share one folder.
      places.push_back({joined(folder, "."), "beside the program " + object});
    } else {
      places.push_back({joined(folder, installedtobin), "beside the library " + object});
      const std::string built = joined(folder, buildtobin);
      if (built != places.back().path) places.push_back({built, "beside the library " + object});
    }
  }
  places.push_back({env != nullptr && *env != '\0' ? env : "", "HX5_SERVER"});
  places.push_back({installed, "the path built into the library"});
  return places;
}

status pickserver(const std::vector<serverplace>& places, std::string& path) {
  std::string looked;
  for (const serverplace& p : places) {
    if (!p.path.empty() && executable(p.path)) {
      path = p.path;
      return {};
    }
    if (!looked.empty()) looked += ", ";
    looked += p.path.empty() ? p.why + " is not set" : p.path + " (" + p.why + ")";
  }
  return status{errc::spawn, "no executable server program found; looked at " + looked};
}

std::vector<serverplace> serverplaces() {
  // The object that holds this function's code: the shared library, or the program it is linked into.
  Dl_info info{};
  link_map* map = nullptr;
  std::string object;
  bool inprogram = false;
  if (::dladdr1(reinterpret_cast<void*>(&pickserver), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) != 0 &&
      map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
    object = resolved(map->l_name);
  } else {
    // The program itself has no name among the loaded objects; the kernel knows its file.
    inprogram = true;
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) object.assign(self, static_cast<std::size_t>(n));
  }
  return serverplaces(object, inprogram, ::secure_getenv("HX5_SERVER"), HX5HOST_SERVER);
}

}  // namespace hx5host::detail

namespace hx5host {

std::string defaultserver() {
  std::string path;
  const std::vector<detail::serverplace> places = detail::serverplaces();
  if (detail::pickserver(places, path)) return path;
  return places.back().path;
}

}  // namespace hx5host
