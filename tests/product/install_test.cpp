// The installed package: cmake --install into a temporary prefix, then a ten-line C host built against the
// installed files alone (through pkg-config, and through find_package), run against the installed server.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "xserver.h"

namespace {

// Per process, since CTest may run the tests of this program side by side.
const std::string prefix = ::testing::TempDir() + "hx5-install-prefix-" + std::to_string(getpid());
const std::string work = ::testing::TempDir() + "hx5-install-work-" + std::to_string(getpid());

// Runs a shell command; its exit status, and what it wrote to standard output and standard error.
int sh(const std::string& cmd, std::string& output) {
  const std::string log = work + "/sh.log";
  const int ws = std::system((cmd + " >" + log + " 2>&1").c_str());
  std::ifstream in(log);
  std::stringstream s;
  s << in.rdbuf();
  output = s.str();
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128;
}

// The C host of the README, in ten lines: start, ask for the display metrics, stop.
const char* const host =
    "#include <stdio.h>\n"
    "#include <hx5host.h>\n"
    "int main(int argc, char** argv) {\n"
    "  hx5host_options o; hx5host_session* h; float w, a; int32_t r = -7;\n"
    "  hx5host_defaults(&o); o.server = argc > 1 ? argv[1] : NULL;\n"
    "  if (hx5host_start(&o, &h) != HX5HOST_OK) { fprintf(stderr, \"%s\\n\", hx5host_error()); return 1; }\n"
    "  if (hx5host_gd(h, &w, &a, &r) != HX5HOST_OK || r != 0) return 1;\n"
    "  printf(\"display %.0f wide, aspect %.4f\\n\", w, a);\n"
    "  hx5host_free(h); return 0;\n"
    "}\n";

struct environment : ::testing::Environment {
  void SetUp() override {
    testsupport::startxserver(false);
    std::system(("rm -rf " + prefix + " " + work + " && mkdir -p " + work).c_str());
    std::ofstream(work + "/host.c") << host;
  }
  void TearDown() override { std::system(("rm -rf " + prefix + " " + work).c_str()); }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new environment);

class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string out;
    installstatus = sh("cmake --install " HX5_BUILD_DIR " --prefix " + prefix, out);
    installlog = out;
  }
  static int installstatus;
  static std::string installlog;
  void SetUp() override { ASSERT_EQ(installstatus, 0) << installlog; }
};
int Installed::installstatus = -1;
std::string Installed::installlog;

TEST_F(Installed, EveryPartLandsUnderThePrefix) {
  std::string out;
  ASSERT_EQ(sh("cd " + prefix + " && find . -type f -o -type l | sort", out), 0);
  for (const char* part :
       {"bin/hx5\n", "bin/hx5-demo\n", "bin/hx5play\n", "include/hx5host.h\n", "include/hx5host.hpp\n",
        "libhx5host.a\n", "libhx5host.so\n", "pkgconfig/hx5host.pc\n", "cmake/hx5host/hx5hostConfig.cmake\n",
        "cmake/hx5host/hx5hostTargets.cmake\n", "man1/hx5.1\n", "man1/hx5-demo.1\n", "man1/hx5play.1\n"})
    EXPECT_NE(out.find(part), std::string::npos) << part << "in\n" << out;
}

TEST_F(Installed, ACHostBuildsThroughPkgConfigAndRuns) {
  std::string libdir;
  ASSERT_EQ(sh("dirname $(find " + prefix + " -name hx5host.pc)", libdir), 0);
  libdir = libdir.substr(0, libdir.find('\n'));
  const std::string pcpath = "PKG_CONFIG_PATH=" + libdir + " ";
  std::string out;
  ASSERT_EQ(sh("cd " + work + " && cc -Wall -Werror " HX5_HOSTFLAGS " -o host host.c $(" + pcpath +
                   "pkg-config --cflags --libs hx5host)",
               out),
            0)
      << out;
  const std::string lib = libdir.substr(0, libdir.rfind('/'));
  ASSERT_EQ(sh("LD_LIBRARY_PATH=" + lib + " " + work + "/host " + prefix + "/bin/hx5", out), 0) << out;
  EXPECT_NE(out.find("display 2560 wide, aspect 0.5625"), std::string::npos) << out;
  // It runs against the installed shared library, not the build tree's.
  ASSERT_EQ(sh("LD_LIBRARY_PATH=" + lib + " ldd " + work + "/host", out), 0);
  EXPECT_NE(out.find(lib + "/libhx5host.so"), std::string::npos) << out;
}

TEST_F(Installed, ACHostBuildsThroughFindPackage) {
  const std::string project = work + "/cmakehost";
  std::system(("mkdir -p " + project + " && cp " + work + "/host.c " + project).c_str());
  std::ofstream(project + "/CMakeLists.txt")
      << "cmake_minimum_required(VERSION 3.25)\nproject(host C)\nfind_package(hx5host 0.1 REQUIRED)\n"
         "add_executable(host host.c)\ntarget_link_libraries(host PRIVATE hx5host::hx5host_static)\n"
         "set_target_properties(host PROPERTIES LINKER_LANGUAGE CXX)\nenable_language(CXX)\n"
         "file(WRITE ${CMAKE_BINARY_DIR}/server.txt ${HX5_SERVER})\n";
  std::string out;
  ASSERT_EQ(
      sh("cmake -S " + project + " -B " + project + "/build -G Ninja -DCMAKE_PREFIX_PATH=" + prefix +
             " '-DCMAKE_EXE_LINKER_FLAGS=" HX5_HOSTFLAGS "'" + " && cmake --build " + project + "/build",
         out),
      0)
      << out;
  std::string server;
  ASSERT_EQ(sh("cat " + project + "/build/server.txt", server), 0);
  EXPECT_EQ(server, prefix + "/bin/hx5");
  ASSERT_EQ(sh(project + "/build/host " + server, out), 0) << out;
  EXPECT_NE(out.find("display 2560 wide"), std::string::npos) << out;
}

TEST_F(Installed, TheInstalledProgramsFindTheInstalledServer) {
  std::string out;
  ASSERT_EQ(sh("printf 'gd\\n' | " + prefix + "/bin/hx5play -", out), 0) << out;
  EXPECT_NE(out.find("1 gd: result 0 width 2560 aspect 0.5625"), std::string::npos) << out;
  ASSERT_EQ(sh(prefix + "/bin/hx5-demo --help", out), 0) << out;
  EXPECT_NE(out.find("--headless"), std::string::npos) << out;
}

// The Debian package: everything installed, under /usr, and depending on the runtime libraries it links
// (found by dpkg-shlibdeps), not on development packages.
TEST(Package, TheDebianPackageDependsOnTheRuntimeLibraries) {
  std::string out;
  ASSERT_EQ(sh("cpack -G DEB --config " HX5_BUILD_DIR "/CPackConfig.cmake -B " + work + "/deb", out), 0)
      << out;
  ASSERT_EQ(sh("dpkg-deb -f " + work + "/deb/hx5_*.deb Depends", out), 0) << out;
  for (const char* dep : {"libc6", "libstdc++6", "libcairo2", "libx11-6", "libxtst6"})
    EXPECT_NE(out.find(dep), std::string::npos) << dep << " in " << out;
  EXPECT_EQ(out.find("-dev"), std::string::npos) << out;
  ASSERT_EQ(sh("dpkg-deb -c " + work + "/deb/hx5_*.deb", out), 0) << out;
  for (const char* f : {"./usr/bin/hx5\n", "./usr/bin/hx5play\n", "./usr/bin/hx5-demo\n", "/libhx5host.so",
                        "/hx5host.pc", "./usr/include/hx5host.h\n", "./usr/share/man/man1/hx5.1"})
    EXPECT_NE(out.find(f), std::string::npos) << f;
}

}  // namespace
