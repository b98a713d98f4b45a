// Start to first plot on screen: a host that starts hx5 and draws a box with ticks in one window, against the
// same box drawn by PLplot's xwin driver, timed from the program's start to the last damage on the screen
// (bench/plots' runner), in interleaved rounds, on a private Xvfb without a window manager: once with
// -noreset, and once on a server that resets whenever its last client leaves, which the benchmark lets it do
// between runs by closing its own connection. Beside each median, the median time at which the program said
// that it had handed its whole plot on.
// Usage: firstplot_bench [ROUNDS [SERVER [HOST]]]; with SERVER (another build's hx5, say) its start to first
// plot is measured too, in the same rounds, started by HOST (that build's firstplot_hx5) where one is given,
// else by this build's. The PLplot host is left out where it was not built.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runner.h"

namespace {

constexpr int warmup = 2;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "firstplot_bench: %s\n", what);
  std::exit(1);
}

// Starts Xvfb, with -noreset where asked, and points DISPLAY at it; its pid.
pid_t startxvfb(bool noreset) {
  int fds[2];
  if (pipe(fds) != 0) die("no pipe");
  const pid_t child = fork();
  if (child < 0) die("cannot fork");
  if (child == 0) {
    close(fds[0]);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    const std::string fd = std::to_string(fds[1]);
    std::vector<const char*> argv{"Xvfb", "-displayfd",   fd.c_str(),  "-screen",
                                  "0",    "2560x1440x24", "-nolisten", "tcp"};
    if (noreset) argv.push_back("-noreset");
    argv.push_back(nullptr);
    execvp(argv[0], const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  close(fds[0]);
  if (number.empty()) die("Xvfb did not start");
  setenv("DISPLAY", (":" + number).c_str(), 1);
  return child;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::string dir = BENCHDIR;
  std::vector<std::pair<std::string, plots::program>> peers{{"hx5", {{dir + "/firstplot_hx5"}, ""}}};
  if (argc > 2)
    peers.push_back(
        {std::string("hx5 ") + argv[2], {{argc > 3 ? argv[3] : dir + "/firstplot_hx5", argv[2]}, ""}});
  if (access((dir + "/firstplot_plplot").c_str(), X_OK) == 0)
    peers.push_back({"PLplot xwin", {{dir + "/firstplot_plplot"}, ""}});
  std::printf(
      "start to first plot on screen (a box with ticks, 800x600), median of %d interleaved rounds, no "
      "window manager\n",
      rounds);
  for (const bool noreset : {true, false}) {
    const pid_t xvfb = startxvfb(noreset);
    std::vector<std::vector<double>> times(peers.size());
    std::vector<std::vector<double>> said(peers.size());
    plots::screen s{};
    for (int r = 0; r < warmup + rounds; ++r)
      for (std::size_t i = 0; i < peers.size(); ++i) {
        // A server that resets does so between the runs: the watch's connection is the only other client.
        if (s.dpy == nullptr) s = plots::openscreen();
        const plots::outcome o = plots::run(s, peers[i].second, "/tmp/firstplot_bench.log", 0.3, 10);
        if (!o.ok) {
          std::fprintf(stderr, "firstplot_bench: %s: %s\n", peers[i].first.c_str(), o.failure.c_str());
          return 1;
        }
        if (r >= warmup) {
          times[i].push_back(o.seconds * 1000);
          said[i].push_back(o.said * 1000);
        }
        if (!noreset) {
          // The server resets once the watch leaves; it takes connections again when that is done.
          XCloseDisplay(s.dpy);
          s.dpy = nullptr;
          usleep(300000);
        }
      }
    if (s.dpy != nullptr) XCloseDisplay(s.dpy);
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    std::printf("  Xvfb %s\n", noreset ? "-noreset" : "resetting between clients");
    for (std::size_t i = 0; i < peers.size(); ++i)
      std::printf("    %-12s %7.2f ms   hx5 takes %5.2fx its time   (said done at %.2f ms)\n",
                  peers[i].first.c_str(), median(times[i]), median(times[0]) / median(times[i]),
                  median(said[i]));
  }
  return 0;
}
