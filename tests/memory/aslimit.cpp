// Runs the server that lies beside this program under an address-space limit: the soft RLIMIT_AS becomes the
// number of bytes in HX5_TEST_ASLIMIT, and the server is executed in this process with this program's
// arguments, so that the host's spawn, the process id and the descriptors are the server's own.

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int, char** argv) {
  const char* limit = std::getenv("HX5_TEST_ASLIMIT");
  if (limit == nullptr) {
    std::fprintf(stderr, "aslimit: HX5_TEST_ASLIMIT is not set\n");
    return 127;
  }
  rlimit r{};
  getrlimit(RLIMIT_AS, &r);
  r.rlim_cur = static_cast<rlim_t>(std::strtoull(limit, nullptr, 10));
  if (setrlimit(RLIMIT_AS, &r) != 0) {
    std::fprintf(stderr, "aslimit: cannot set the limit %s: %s\n", limit, std::strerror(errno));
    return 127;
  }
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    std::fprintf(stderr, "aslimit: cannot find this program: %s\n", std::strerror(errno));
    return 127;
  }
  self[n] = 0;
  std::string server(self);
  server.resize(server.rfind('/') + 1);
  server += "hx5";
  argv[0] = server.data();
  execv(server.c_str(), argv);
  std::fprintf(stderr, "aslimit: cannot run %s: %s\n", server.c_str(), std::strerror(errno));
  return 127;
}
