// A short host session: starts a server beside this program, asks for its CPU usage and the display
// metrics, prints the answers and stops it. Exit status 0 when every step worked.

#include <cstdio>

#include "hx5host.hpp"

int main() {
  hx5host::session s;
  if (hx5host::status st = s.start(); !st) {
    std::fprintf(stderr, "hx5-demo: %s\n", st.message.c_str());
    return 1;
  }
  std::printf("hx5-demo: server %d ready on %s\n", static_cast<int>(s.pid()), s.name().c_str());

  hx5host::usage u;
  if (hx5host::status st = s.ru(u); !st) {
    std::fprintf(stderr, "hx5-demo: %s\n", st.message.c_str());
    return 1;
  }
  std::printf("ru: result %d, cpu %.6f s, dt %.6f s, dtsys %.6f s\n", u.result, static_cast<double>(u.cpu),
              static_cast<double>(u.dt), static_cast<double>(u.dtsys));

  hx5host::displaymetrics m;
  if (hx5host::status st = s.gd(m); !st) {
    std::fprintf(stderr, "hx5-demo: %s\n", st.message.c_str());
    return 1;
  }
  if (m.result == 0)
    std::printf("gd: result 0, width %.0f px, aspect %.4f\n", static_cast<double>(m.width),
                static_cast<double>(m.aspect));
  else
    std::printf("gd: result %d (the server does not serve gd yet)\n", m.result);

  if (hx5host::status st = s.stop(); !st) {
    std::fprintf(stderr, "hx5-demo: %s\n", st.message.c_str());
    return 1;
  }
  std::printf("hx5-demo: server stopped\n");
  return u.result == 0 ? 0 : 1;
}
