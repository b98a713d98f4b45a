// Finding the server: the kit's own server beside the library's file (a real copy of the shared library in
// a prefix of its own), then HX5_SERVER, then the configured path, and an error that names every place.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hx5host.h"
#include "hx5host.hpp"
#include "internal.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it.
class tempdir {
 public:
  tempdir() {
    std::string pattern = fs::temp_directory_path().string() + "/hx5-lookup-XXXXXX";
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~tempdir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  tempdir(const tempdir&) = delete;
  tempdir& operator=(const tempdir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;  // the folder, empty when it could not be made
};

// Sets an environment variable for one scope and puts the old value back.
class envvar {
 public:
  envvar(const char* name, const char* value) : name_(name) {
    const char* old = ::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~envvar() {
    if (had_)
      ::setenv(name_.c_str(), old_.c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  envvar(const envvar&) = delete;
  envvar& operator=(const envvar&) = delete;

 private:
  std::string name_;  // the variable
  bool had_ = false;  // it was set before
  std::string old_;   // its value then
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string programfolder() {
  return fs::read_symlink("/proc/self/exe").parent_path().string();
}

void writefile(const std::string& path, const std::string& text, fs::perms mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

// A server that writes its name into marker and then serves as the stand-in does.
void fakeserver(const std::string& path, const std::string& name, const std::string& marker) {
  writefile(
      path,
      "#!/bin/sh\necho " + name + " > " + marker + "\nexec " + programfolder() + "/host_standin \"$@\"\n",
      fs::perms::owner_all);
}

TEST(ServerLookup, ASharedLibraryStartsTheServerOfItsOwnPrefixFirstThenHX5_SERVER) {
  tempdir t;
  ASSERT_FALSE(t.path().empty());
  const std::string lib = t.path() + "/lib/" + fs::path(HX5HOST_SHARED_FILE).filename().string();
  fs::create_directories(t.path() + "/lib");
  fs::copy_file(HX5HOST_SHARED_FILE, lib);
  const std::string marker = t.path() + "/started";
  fakeserver(t.path() + "/bin/hx5", "beside", marker);
  fakeserver(t.path() + "/elsewhere/hx5", "environment", marker);
  const envvar env("HX5_SERVER", (t.path() + "/elsewhere/hx5").c_str());

  // The host loads the library through a link from a folder of its own, as a link in ~/lib would be.
  const std::string link = t.path() + "/links/deep/libhx5host.so";
  fs::create_directories(fs::path(link).parent_path());
  fs::create_symlink(lib, link);

  void* handle = ::dlopen(link.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  const auto defaults = reinterpret_cast<decltype(&hx5host_defaults)>(::dlsym(handle, "hx5host_defaults"));
  const auto start = reinterpret_cast<decltype(&hx5host_start)>(::dlsym(handle, "hx5host_start"));
  const auto release = reinterpret_cast<decltype(&hx5host_free)>(::dlsym(handle, "hx5host_free"));
  const auto error = reinterpret_cast<decltype(&hx5host_error)>(::dlsym(handle, "hx5host_error"));
  ASSERT_TRUE(defaults != nullptr && start != nullptr && release != nullptr && error != nullptr);
  // Which server a session of the copy starts.
  auto started = [&]() -> std::string {
    fs::remove(marker);
    hx5host_options o;
    defaults(&o);
    o.stderr_path = "/dev/null";
    hx5host_session* h = nullptr;
    if (start(&o, &h) != HX5HOST_OK) return std::string("start failed: ") + error();
    release(h);
    return slurp(marker);
  };
  EXPECT_EQ(started(), "beside\n");
  fs::remove(t.path() + "/bin/hx5");
  EXPECT_EQ(started(), "environment\n");
  ::dlclose(handle);

  // This program is linked with the static library: its own folder holds the server.
  EXPECT_EQ(hx5host::defaultserver(), programfolder() + "/hx5");
}

TEST(ServerLookup, TheFirstExecutableFileOfThePlacesInOrderIsTaken) {
  struct lookupcase {
    const char* name;
    bool inprogram;                    // the library is linked into the program bin/host
    std::vector<std::string> present;  // files made, relative to the prefix; "plain" is not executable
    const char* env;                   // HX5_SERVER relative to the prefix, nullptr when not set
    std::string expected;              // the path taken, relative to the prefix
  };
  const lookupcase cases[] = {
      {"a shared library's own kit first",
       false,
       {"bin/hx5", "env/hx5", "installed/hx5"},
       "env/hx5",
       "bin/hx5"},
      {"a program's own folder first", true, {"bin/hx5", "env/hx5", "installed/hx5"}, "env/hx5", "bin/hx5"},
      {"HX5_SERVER next", false, {"env/hx5", "installed/hx5"}, "env/hx5", "env/hx5"},
      {"the configured path last", false, {"installed/hx5"}, nullptr, "installed/hx5"},
      {"an HX5_SERVER that is not executable is passed over",
       false,
       {"plain", "installed/hx5"},
       "plain",
       "installed/hx5"},
      {"an HX5_SERVER that is a folder is passed over",
       false,
       {"installed/hx5"},
       "installed",
       "installed/hx5"},
  };
  for (const lookupcase& c : cases) {
    SCOPED_TRACE(c.name);
    tempdir t;
    ASSERT_FALSE(t.path().empty());
    for (const std::string& f : c.present)
      writefile(t.path() + "/" + f, "#!/bin/sh\n",
                f == "plain" ? fs::perms::owner_read : fs::perms::owner_all);
    const std::string object = t.path() + (c.inprogram ? "/bin/host" : "/lib/libhx5host.so");
    const std::string env = c.env != nullptr ? t.path() + "/" + c.env : "";
    std::string path;
    const hx5host::status st = hx5host::detail::pickserver(
        hx5host::detail::serverplaces(object, c.inprogram, c.env != nullptr ? env.c_str() : nullptr,
                                      t.path() + "/installed/hx5"),
        path);
    ASSERT_TRUE(st) << st.message;
    EXPECT_EQ(path, t.path() + "/" + c.expected);
  }
}

TEST(ServerLookup, WithoutAServerTheErrorNamesEveryPlaceLookedAt) {
  tempdir t;
  ASSERT_FALSE(t.path().empty());
  const std::string lib = t.path() + "/lib/libhx5host.so";
  std::string path;
  for (const char* env : {static_cast<const char*>(nullptr), "/nonexistent/hx5"}) {
    SCOPED_TRACE(env != nullptr ? env : "HX5_SERVER not set");
    const hx5host::status st = hx5host::detail::pickserver(
        hx5host::detail::serverplaces(lib, false, env, t.path() + "/installed/hx5"), path);
    EXPECT_EQ(st.code, hx5host::errc::spawn);
    EXPECT_TRUE(st.message.starts_with("no executable server program found; looked at ")) << st.message;
    for (const std::string& place : {t.path() + "/bin/hx5 (beside the library " + lib + ")",
                                     env != nullptr ? std::string("/nonexistent/hx5 (HX5_SERVER)")
                                                    : std::string("HX5_SERVER is not set"),
                                     t.path() + "/installed/hx5 (the path built into the library)"})
      EXPECT_NE(st.message.find(place), std::string::npos) << "missing " << place << " in " << st.message;
  }
}

}  // namespace
