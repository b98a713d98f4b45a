// The installed kit: the Debian packages built from this tree, unpacked with dpkg -x into an empty root, and
// hosts in C, C++, Fortran and Python built from the unpacked files alone and run against the unpacked
// server. Also a plain cmake --install, whose components must make up the whole installation.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sanitized.h"
#include "xserver.h"

namespace {

// Per process, since CTest may run the tests of this program side by side.
const std::string work = ::testing::TempDir() + "hx5-install-" + std::to_string(getpid());
const std::string debs = work + "/deb";   // the built packages
const std::string root = work + "/root";  // all of them unpacked
const std::string usr = root + "/usr";
const std::string lib = usr + "/" HX5_LIBDIR;  // the unpacked library folder
const bool fortran = HX5_FORTRAN;              // whether the Fortran module was built
const std::string version = HX5_VERSION;
const bool hardened = HX5_HARDENED;  // whether the build has the hardening flags

// Runs a shell command; its exit status, and what it wrote to standard output and standard error.
int sh(const std::string& cmd, std::string& output) {
  const std::string log = work + "/sh.log";
  const int ws = std::system(("(" + cmd + ") >" + log + " 2>&1").c_str());
  std::ifstream in(log);
  std::stringstream s;
  s << in.rdbuf();
  output = s.str();
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128;
}

std::string readfile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

// The package file, named as dpkg-deb names it: package_version_architecture.deb.
std::string deb(const std::string& package) {
  static const std::string arch = [] {
    std::string out;
    sh("dpkg --print-architecture", out);
    return out.substr(0, out.find('\n'));
  }();
  return debs + "/" + package + "_" + version + "_" + arch + ".deb";
}

struct environment : ::testing::Environment {
  void SetUp() override {
    testsupport::startxserver(false);
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(root);
  }
  void TearDown() override { std::filesystem::remove_all(work); }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new environment);

// The packages are built and unpacked once for the tests of this suite that a process runs.
class Packages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    buildstatus = sh(HX5_SOURCE_DIR "/packaging/debian/build.sh " HX5_BUILD_DIR " " + debs + " && for d in " +
                         debs + "/*.deb; do dpkg -x $d " + root + " || exit 1; done",
                     buildlog);
  }
  void SetUp() override { ASSERT_EQ(buildstatus, 0) << buildlog; }
  static int buildstatus;
  static std::string buildlog;
};
int Packages::buildstatus = -1;
std::string Packages::buildlog;

TEST_F(Packages, EachHoldsItsPartsAndNothingElse) {
  struct contents {
    const char* package;
    std::vector<std::string> has;      // paths that must be in it
    std::vector<std::string> hasnone;  // parts of paths that must not
  };
  const std::string l = "./usr/" HX5_LIBDIR "/";
  std::vector<contents> table = {
      {"hx5",
       {"./usr/bin/hx5", "./usr/bin/hx5-demo", "./usr/bin/hx5play", "./usr/share/man/man1/hx5.1.gz",
        "./usr/share/man/man1/hx5-demo.1.gz", "./usr/share/man/man1/hx5play.1.gz",
        "./usr/share/doc/hx5/copyright", "./usr/share/doc/hx5/changelog.gz"},
       {"/lib/", "/include/"}},
      {"libhx5host0",
       {l + "libhx5host.so." + version, l + "libhx5host.so.0 -> libhx5host.so." + version,
        "./usr/share/doc/libhx5host0/copyright", "./usr/share/doc/libhx5host0/changelog.gz",
        "./usr/" HX5_PYTHON_DIR "/hx5host/__init__.py"},
       {"/bin/", "/include/", ".a", "libhx5host.so ", "pkgconfig", "cmake"}},
      {"libhx5host-dev",
       {"./usr/include/hx5host.h", "./usr/include/hx5host.hpp", l + "libhx5host.a",
        l + "libhx5host.so -> libhx5host.so.0", l + "pkgconfig/hx5host.pc", l + "pkgconfig/hx5host-cxx.pc",
        l + "cmake/hx5host/hx5hostConfig.cmake", l + "cmake/hx5host/hx5hostConfigVersion.cmake",
        l + "cmake/hx5host/hx5hostTargets.cmake", "./usr/share/doc/libhx5host-dev/PROTOCOL.md",
        "./usr/share/doc/libhx5host-dev/README.md", "./usr/share/doc/libhx5host-dev/copyright",
        "./usr/share/doc/libhx5host-dev/changelog.gz"},
       {"/bin/", "/man/", "libhx5host.so." + version}},
  };
  if (fortran) {
    for (const char* f : {"./usr/include/hx5host.f90", "./usr/" HX5_FORTRAN_MODDIR "/hx5host.mod"})
      table[2].has.push_back(f);
    table[2].has.push_back(l + "libhx5host_fortran.a");
  }
  for (const auto& c : table) {
    std::string out;
    ASSERT_EQ(sh("dpkg-deb -c " + deb(c.package), out), 0) << out;
    // Each line: mode, owner/group, size, date, time, path (and "-> target" for a link).
    std::set<std::string> paths;
    for (const auto& entry : lines(out)) {
      std::istringstream f(entry);
      std::string mode, owner, size, date, time;
      f >> mode >> owner >> size >> date >> time;
      EXPECT_EQ(owner, "root/root") << c.package << ": " << entry;
      std::string path;
      std::getline(f >> std::ws, path);
      paths.insert(path);
    }
    for (const auto& p : c.has) EXPECT_TRUE(paths.count(p)) << c.package << " lacks " << p << " in\n" << out;
    for (const auto& p : paths)
      for (const auto& no : c.hasnone)
        EXPECT_EQ(p.find(no), std::string::npos) << c.package << " holds " << p;
  }
}

// Every document that a manual page names under /usr/share/doc is in the packages.
TEST_F(Packages, TheDocumentsTheManualPagesNameAreShipped) {
  std::string out;
  ASSERT_EQ(
      sh("zcat " + usr + "/share/man/man1/*.gz | grep -o '/usr/share/doc/[^ ,;]*' | sed 's/\\\\//g'", out), 0)
      << "no manual page names a document";
  for (auto path : lines(out)) {
    while (!path.empty() && (path.back() == '.' || path.back() == ')')) path.pop_back();
    EXPECT_TRUE(std::filesystem::exists(root + path)) << path << " is named but not shipped";
  }
}

// Stripped binaries, compressed manual pages, and dependencies read off the binaries by dpkg-shlibdeps.
TEST_F(Packages, FollowDebiansConventions) {
  // A root of its own, which no host of the other tests has been added to.
  const std::string mine = work + "/conventions";
  std::string out;
  ASSERT_EQ(sh("mkdir -p " + mine + " && for d in " + debs + "/*.deb; do dpkg -x $d " + mine + "; done", out),
            0)
      << out;
  ASSERT_EQ(sh("find " + mine + " -type f -exec file {} + | grep ELF", out), 0) << out;
  const auto elves = lines(out);
  EXPECT_EQ(elves.size(), 4u) << out;  // three programs and the shared library
  for (const auto& l : elves) EXPECT_NE(l.find(", stripped"), std::string::npos) << l;
  ASSERT_NE(sh("find " + mine + " -type f \\( -name '*.so*' -o -path '*/bin/*' -o -name '*.a' \\)" +
                   " -exec readelf -S {} + | grep -F .debug_",
               out),
            0)
      << "debug sections left:\n"
      << out;
  ASSERT_EQ(sh("find " + mine + "/usr/share/man -type f ! -name '*.gz'", out), 0);
  EXPECT_EQ(out, "") << "manual pages not compressed";

  struct depends {
    const char* package;
    std::vector<std::string> has;  // dependencies that must be named
  };
  std::vector<depends> table = {
      {"hx5",
       {"libhx5host0 (>= " + version + ")", "libc6", "libcairo2", "libx11-6", "libxtst6", "libstdc++6"}},
      {"libhx5host0", {"libc6"}},
      {"libhx5host-dev", {"libhx5host0 (= " + version + ")", "hx5 (= " + version + ")"}},
  };
  // The Fortran module can be read by the compilers of its format alone.
  if (fortran) table[2].has.push_back("gfortran-mod-");
  for (const auto& d : table) {
    ASSERT_EQ(sh("dpkg-deb -f " + deb(d.package) + " Depends", out), 0) << out;
    for (const auto& dep : d.has) EXPECT_NE(out.find(dep), std::string::npos) << d.package << ": " << out;
    if (std::string(d.package) != "libhx5host-dev") {
      EXPECT_EQ(out.find("-dev"), std::string::npos) << d.package << ": " << out;
    }
  }
  // The shared library carries the C++ runtime inside, but where it is built with the sanitizers, whose own
  // runtime needs the shared one.
  if (!testsupport::sanitized) {
    ASSERT_EQ(sh("dpkg-deb -f " + deb("libhx5host0") + " Depends", out), 0) << out;
    EXPECT_EQ(out.find("libstdc++"), std::string::npos) << out;
  }

  // The library's package tells dpkg-shlibdeps what to depend on, and has ldconfig run on it.
  const std::string control = work + "/control-libhx5host0";
  ASSERT_EQ(sh("dpkg-deb -e " + deb("libhx5host0") + " " + control, out), 0) << out;
  EXPECT_EQ(readfile(control + "/shlibs"), "libhx5host 0 libhx5host0 (>= " + version + ")\n");
  EXPECT_EQ(readfile(control + "/triggers"), "activate-noawait ldconfig\n");
  const std::string symbols = readfile(control + "/symbols");
  EXPECT_EQ(symbols.rfind("libhx5host.so.0 libhx5host0 #MINVER#\n", 0), 0u) << symbols;
  EXPECT_NE(symbols.find(" hx5host_start@HX5HOST_0 " + version + "\n"), std::string::npos) << symbols;
}

TEST_F(Packages, LintianFindsNoErrors) {
  std::string out;
  EXPECT_EQ(sh("lintian --fail-on error " + debs + "/*.deb", out), 0) << out;
  EXPECT_EQ(out.find("\nE: "), std::string::npos) << out;
}

// The optimised build's programs and library are hardened as Debian's own: lintian finds each of them with
// checked C library functions, its relocations bound at load and read-only, and position-independent.
TEST_F(Packages, LintianFindsTheBinariesHardened) {
  if (!hardened) GTEST_SKIP() << "built without the optimiser or with the sanitizers, so not hardened";
  std::string out;
  EXPECT_EQ(sh("lintian --display-info --tags hardening-no-fortify-functions,hardening-no-bindnow,"
               "hardening-no-relro,hardening-no-pie " +
                   debs + "/*.deb",
               out),
            0)
      << out;
  EXPECT_EQ(out.find("hardening-no-"), std::string::npos) << out;
}

// The shared library exports its C functions and the C++ namespace hx5host, every function that hx5host.h
// declares, and nothing else: no internals of hx5host::detail or of the session, no standard library.
TEST_F(Packages, TheLibraryExportsItsInterfaceOnly) {
  std::string mangled, demangled;
  const std::string nm = "nm -D --defined-only --format=just-symbols " + lib + "/libhx5host.so.0";
  ASSERT_EQ(sh(nm, mangled), 0) << mangled;
  ASSERT_EQ(sh(nm + " | c++filt", demangled), 0) << demangled;
  std::set<std::string> exported;
  for (const auto& name : lines(mangled)) exported.insert(name.substr(0, name.find('@')));
  for (const auto& name : lines(demangled)) {
    const bool c = name.rfind("hx5host_", 0) == 0;
    const bool cxx = name.rfind("hx5host::", 0) == 0 && name.rfind("hx5host::detail::", 0) != 0 &&
                     name.rfind("hx5host::session::state::", 0) != 0;
    EXPECT_TRUE(c || cxx || name == "HX5HOST_0") << "exported: " << name;  // or the version's own symbol
  }
  // Every name "hx5host_..." followed by a parenthesis is a function.
  const std::string header = readfile(usr + "/include/hx5host.h");
  int functions = 0;
  for (auto at = header.find("hx5host_"); at != std::string::npos; at = header.find("hx5host_", at + 1)) {
    auto end = at + 8;
    while (end < header.size() &&
           (std::islower(static_cast<unsigned char>(header[end])) || header[end] == '_'))
      ++end;
    if (end == header.size() || header[end] != '(' ||
        (at > 0 && std::isalnum(static_cast<unsigned char>(header[at - 1]))))
      continue;
    ++functions;
    EXPECT_TRUE(exported.count(header.substr(at, end - at)))
        << header.substr(at, end - at) << " is not exported";
  }
  EXPECT_GT(functions, 10) << "no functions found in hx5host.h";
}

// The README's hosts, each taken from README.md with its build command, build as written against the unpacked
// files (the command's system paths moved into the root), and run. They name no server: the library finds the
// one of its own kit.
TEST_F(Packages, TheReadmesHostsBuildAsWrittenAndRun) {
  const std::string readme = readfile(HX5_SOURCE_DIR "/README.md");
  struct example {
    const char* heading;  // the README's section
    const char* fence;    // the code block's opening
    const char* command;  // the start of the build command, in backquotes after the code
    const char* source;   // the file the command compiles
  };
  const std::vector<example> table = {
      {"## A host in C\n", "```c\n", "`cc host.c ", "host.c"},
      {"## A host in Fortran\n", "```fortran\n", "`gfortran host.f90 ", "host.f90"},
  };
  for (const auto& e : table) {
    SCOPED_TRACE(e.heading);
    if (std::string(e.source) == "host.f90" && !fortran) {
      std::cout << "no Fortran compiler: the Fortran example is not built\n";
      continue;
    }
    const auto section = readme.find(e.heading);
    ASSERT_NE(section, std::string::npos) << readme;
    const auto code = readme.find(e.fence, section) + std::strlen(e.fence);
    const auto codeend = readme.find("```", code);
    const auto command = readme.find(e.command, codeend) + 1;
    const auto commandend = readme.find('`', command);
    ASSERT_TRUE(code > section && codeend != std::string::npos && command > codeend &&
                commandend != std::string::npos)
        << readme;
    const std::string folder = work + "/readme-" + e.source;
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/" + e.source) << readme.substr(code, codeend - code);
    std::string cmd = readme.substr(command, commandend - command);
    // A sanitized library needs the sanitizers' runtime in the host as well.
    cmd.insert(cmd.find(' '), " " HX5_HOSTFLAGS);
    for (auto at = cmd.find(" -I/usr/"); at != std::string::npos; at = cmd.find(" -I/usr/", at + 1))
      cmd.replace(at + 3, 4, usr);
    if (cmd.find("pkg-config") == std::string::npos) cmd += " -L" + lib;
    const std::string program = folder + "/host";
    std::string out;
    ASSERT_EQ(
        sh("cd " + folder + " && export PKG_CONFIG_PATH=" + lib + "/pkgconfig && " + cmd + " -o " + program,
           out),
        0)
        << cmd << "\n"
        << out;
    ASSERT_EQ(sh("env -u HX5_SERVER LD_LIBRARY_PATH=" + lib + " " + program, out), 0) << out;
    EXPECT_NE(out.find("drawn, result 0"), std::string::npos) << out;
  }
}

// A host that starts the server named on its command line, asks for the display metrics and stops.
const char* const chost =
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
const char* const cxxhost =
    "#include <cstdio>\n"
    "#include <hx5host.hpp>\n"
    "int main(int argc, char** argv) {\n"
    "  hx5host::options o;\n"
    "  if (argc > 1) o.server = argv[1];\n"
    "  hx5host::session s;\n"
    "  if (auto st = s.start(o); !st) { std::fprintf(stderr, \"%s\\n\", st.message.c_str()); return 1; }\n"
    "  hx5host::displaymetrics m;\n"
    "  if (!s.gd(m) || m.result != 0) return 1;\n"
    "  std::printf(\"display %.0f wide, aspect %.4f\\n\", m.width, m.aspect);\n"
    "  return s.stop() ? 0 : 1;\n"
    "}\n";

const char* const fortranhost =
    "program host\n"
    "  use hx5host\n"
    "  implicit none\n"
    "  type(hx5host_session) :: h\n"
    "  character(len=1024) :: server\n"
    "  real :: w, a\n"
    "  integer :: r\n"
    "  call get_command_argument(1, server)\n"
    "  if (hx5host_start(h, server=trim(server)) /= HX5HOST_OK) then\n"
    "    print '(a)', hx5host_error()\n"
    "    stop 1\n"
    "  end if\n"
    "  if (hx5host_gd(h, w, a, r) /= HX5HOST_OK .or. r /= 0) stop 1\n"
    "  print '(a, i0, a, f6.4)', 'display ', nint(w), ' wide, aspect ', a\n"
    "  call hx5host_free(h)\n"
    "end program\n";

// Hosts in C, C++ and Fortran, through pkg-config and through the CMake package, with no flags but what those
// give. Each gets the server's path from the kit: pkg-config's server variable, CMake's HX5_SERVER or the
// imported program hx5host::server.
TEST_F(Packages, HostsBuildFromTheUnpackedFilesAndRun) {
  const std::string pc = "PKG_CONFIG_PATH=" + lib + "/pkgconfig pkg-config ";
  const std::string cmakeproject =
      "cmake_minimum_required(VERSION 3.25)\nproject(host @LANG@)\nfind_package(hx5host " + version +
      " REQUIRED)\nadd_executable(host @SOURCE@)\ntarget_link_libraries(host PRIVATE @TARGET@)\n";
  struct host {
    const char* name;
    const char* source;  // file name and its text
    const char* text;
    std::string build;  // the commands, run in the host's folder; they leave ./host and ./server.txt
  };
  std::vector<host> table = {
      {"c-pkgconfig", "host.c", chost,
       "cc -Wall -Werror " HX5_HOSTFLAGS " -o host host.c $(" + pc + "--cflags --libs hx5host) && " + pc +
           "--variable=server hx5host >server.txt"},
      {"cxx-pkgconfig", "host.cpp", cxxhost,
       "g++ -Wall -Werror " HX5_HOSTFLAGS " -o host host.cpp $(" + pc + "--cflags --libs hx5host-cxx) && " +
           pc + "--variable=server hx5host >server.txt"},
      {"cxx-cmake-shared", "host.cpp", cxxhost,
       "sed -e s/@LANG@/CXX/ -e s/@SOURCE@/host.cpp/ -e s/@TARGET@/hx5host::hx5host/ project.in "
       ">CMakeLists.txt && "
       "echo 'file(GENERATE OUTPUT server.txt CONTENT $<TARGET_FILE:hx5host::server>)' >>CMakeLists.txt"},
      {"c-cmake-static", "host.c", chost,
       "sed -e s/@LANG@/C/ -e s/@SOURCE@/host.c/ -e s/@TARGET@/hx5host::hx5host_static/ project.in "
       ">CMakeLists.txt && echo 'file(WRITE ${CMAKE_BINARY_DIR}/server.txt ${HX5_SERVER})' >>CMakeLists.txt"},
  };
  if (fortran) {
    table.push_back(
        {"fortran-cmake", "host.f90", fortranhost,
         "sed -e s/@LANG@/Fortran/ -e s/@SOURCE@/host.f90/ -e s/@TARGET@/hx5host::hx5host_fortran/ "
         "project.in >CMakeLists.txt && echo 'file(WRITE ${CMAKE_BINARY_DIR}/server.txt ${HX5_SERVER})' "
         ">>CMakeLists.txt"});
  } else {
    std::cout << "no Fortran compiler: no Fortran host is built\n";
  }
  for (const auto& h : table) {
    SCOPED_TRACE(h.name);
    const std::string folder = work + "/" + h.name;
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/" + h.source) << h.text;
    std::ofstream(folder + "/project.in") << cmakeproject;
    std::string build = h.build;
    if (build.rfind("sed ", 0) == 0)
      build += " && cmake -S . -B . -G Ninja -DCMAKE_PREFIX_PATH=" + usr +
               " '-DCMAKE_EXE_LINKER_FLAGS=" HX5_HOSTFLAGS "' && cmake --build .";
    std::string out;
    ASSERT_EQ(sh("cd " + folder + " && " + build, out), 0) << build << "\n" << out;
    std::string server = readfile(folder + "/server.txt");
    if (!server.empty() && server.back() == '\n') server.pop_back();
    EXPECT_EQ(std::filesystem::weakly_canonical(server), usr + "/bin/hx5");
    ASSERT_EQ(sh("cd " + folder + " && LD_LIBRARY_PATH=" + lib + " ./host " + server, out), 0) << out;
    EXPECT_NE(out.find("display 2560 wide, aspect 0.5625"), std::string::npos) << out;
    // A shared host runs on the unpacked library, not on the build tree's.
    ASSERT_EQ(sh("cd " + folder + " && LD_LIBRARY_PATH=" + lib + " ldd ./host", out), 0);
    const bool shared = std::string(h.name).find("static") == std::string::npos;
    EXPECT_EQ(out.find("libhx5host.so") != std::string::npos, shared) << out;
    if (shared) {
      EXPECT_NE(out.find(lib + "/libhx5host.so.0"), std::string::npos) << out;
    }
  }
}

// A Python host, with the package hx5host of the library's package, which loads the library by its SONAME;
// the library finds the server of its own kit.
TEST_F(Packages, APythonHostRunsFromTheUnpackedFiles) {
  const std::string folder = work + "/python";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/host.py") << "import hx5host\n"
                                        "with hx5host.Session() as s:\n"
                                        "    d = s.gd()\n"
                                        "    print('display %.0f wide, aspect %.4f' % (d.width, d.aspect))\n";
  // A sanitized library loads into Python only after the sanitizers' runtime, which Python itself lacks.
  const std::string preload = std::string(HX5_HOSTFLAGS).empty()
                                  ? ""
                                  : "LD_PRELOAD=$(cc -print-file-name=libasan.so):$(cc "
                                    "-print-file-name=libubsan.so) ASAN_OPTIONS=detect_leaks=0 ";
  std::string out;
  ASSERT_EQ(sh("cd " + folder + " && env -u HX5_SERVER " + preload + "PYTHONDONTWRITEBYTECODE=1 PYTHONPATH=" +
                   usr + "/" HX5_PYTHON_DIR " LD_LIBRARY_PATH=" + lib + " /usr/bin/python3 host.py",
               out),
            0)
      << out;
  EXPECT_NE(out.find("display 2560 wide, aspect 0.5625"), std::string::npos) << out;
}

// The unpacked programs find the unpacked library through their run path, and the server beside them.
TEST_F(Packages, TheProgramsRunFromTheUnpackedTree) {
  std::string out;
  ASSERT_EQ(sh("env -u LD_LIBRARY_PATH ldd " + usr + "/bin/hx5play", out), 0) << out;
  EXPECT_NE(out.find(usr + "/bin/../" HX5_LIBDIR "/libhx5host.so.0"), std::string::npos) << out;
  ASSERT_EQ(sh("printf 'gd\\n' | env -u LD_LIBRARY_PATH " + usr + "/bin/hx5play -", out), 0) << out;
  EXPECT_NE(out.find("1 gd: result 0 width 2560 aspect 0.5625"), std::string::npos) << out;
  ASSERT_EQ(sh("env -u LD_LIBRARY_PATH " + usr + "/bin/hx5-demo --help", out), 0) << out;
  EXPECT_NE(out.find("--headless"), std::string::npos) << out;
}

// cmake --install puts every file in once, and every file belongs to one of the three components that the
// packages are made of.
TEST(Install, EveryFileOnceAndInAComponent) {
  const std::string whole = work + "/prefix";
  std::string out;
  ASSERT_EQ(sh("cmake --install " HX5_BUILD_DIR " --prefix " + whole, out), 0) << out;
  EXPECT_EQ(out.find("Up-to-date"), std::string::npos) << "installed twice:\n" << out;
  std::string all, parts;
  ASSERT_EQ(sh("cd " + whole + " && find . ! -type d | sort", all), 0);
  for (const char* component : {"server", "lib", "dev"})
    ASSERT_EQ(
        sh("cmake --install " HX5_BUILD_DIR " --prefix " + work + "/components --component " + component,
           out),
        0)
        << out;
  ASSERT_EQ(sh("cd " + work + "/components && find . ! -type d | sort", parts), 0);
  EXPECT_EQ(parts, all);
  EXPECT_NE(all.find("./bin/hx5\n"), std::string::npos) << all;
}

}  // namespace
