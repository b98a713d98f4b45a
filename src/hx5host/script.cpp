// Request scripts: parsing a line, writing a request and its reply back as text, and the trace file that
// records a session in the same format. The fields of each request are read and written by its entry in
// the request table.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "hx5/wire.h"
#include "hx5host.hpp"
#include "internal.h"

namespace hx5host {

namespace {

// Reads a file of whitespace-separated numbers.
status readvalues(const std::string& path, std::vector<float>& out) {
  std::ifstream in(path);
  if (!in) return status{errc::argument, "cannot read the values file " + path};
  out.clear();
  std::string word;
  while (in >> word) {
    float v = 0;
    if (!detail::tofloat(word, v))
      return status{errc::argument, "the values file " + path + " holds '" + word + "', not a number"};
    out.push_back(v);
  }
  return {};
}

// The request as a line: its name and its fields, rd values as given.
std::string formatcall(const detail::call& c, const std::string& rdvalues) {
  const detail::kind* k = detail::find(c.code);
  if (k == nullptr) return detail::nameof(c.code);
  std::string s = k->name;
  k->write(c, rdvalues, s);
  return s;
}

}  // namespace

scriptreader::scriptreader(std::string basedir) : basedir_(std::move(basedir)) {}

status scriptreader::parse(std::string_view line, request& out, bool& blank) {
  detail::fields f;
  f.w = detail::words(line);
  blank = f.w.empty();
  if (blank) return {};
  f.op = std::string(f.w[0]);
  const detail::kind* k = detail::find(std::string_view(f.op));
  if (k == nullptr) {
    std::string all;
    for (const detail::kind& n : detail::kinds()) all += std::string(all.empty() ? "" : " ") + n.name;
    return status{errc::argument, "expected a request (one of " + all + "), found '" + f.op + "'"};
  }
  request q;
  q.code = k->code;
  if (!k->read(f, q) || !f.end()) {
    if (f.error.empty()) f.fail("a field");
    return status{errc::argument, f.error};
  }
  if (const detail::fields::valuesref& v = f.valuesfile; v.named) {
    const std::string path = v.file.starts_with('/') || basedir_.empty() ? v.file : basedir_ + "/" + v.file;
    if (path != lastfile_) {
      if (status r = readvalues(path, lastvalues_); !r) return r;
      lastfile_ = path;
    }
    if (v.first + v.count > lastvalues_.size())
      return status{errc::argument, "'rd': expected values " + std::to_string(v.first) + " to " +
                                        std::to_string(v.first + v.count) + " of " + v.file +
                                        ", which holds " + std::to_string(lastvalues_.size())};
    q.values.assign(lastvalues_.begin() + static_cast<std::ptrdiff_t>(v.first),
                    lastvalues_.begin() + static_cast<std::ptrdiff_t>(v.first + v.count));
  }
  out = std::move(q);
  return {};
}

std::string formatrequest(const request& q) {
  const detail::callof c(q);
  return formatcall(c.get(), "");
}

std::string formatreply(std::uint32_t code, const reply& r) {
  std::string s = "result " + std::to_string(r.result);
  const detail::kind* k = detail::find(code);
  if (k != nullptr && k->writereply != nullptr) k->writereply(r, s);
  return s;
}

namespace detail {

status opentrace(const std::string& path, tracefile& t) {
  auto open = [](const std::string& p) -> fileptr {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "w");
    if (f == nullptr) ::close(fd);
    return fileptr(f);
  };
  const std::string valuespath = path + ".values";
  t.script = open(path);
  if (!t.script) return status{errc::system, "trace: cannot create " + path + ": " + std::strerror(errno)};
  t.values = open(valuespath);
  if (!t.values) {
    t.script.reset();
    return status{errc::system, "trace: cannot create " + valuespath + ": " + std::strerror(errno)};
  }
  const std::size_t slash = valuespath.rfind('/');
  t.valuesname = slash == std::string::npos ? valuespath : valuespath.substr(slash + 1);
  t.nvalues = 0;
  std::fprintf(t.script.get(), "# hx5 request trace: play it with hx5play %s\n", path.c_str());
  std::fflush(t.script.get());
  return {};
}

void record(tracefile& t, const call& c, const reply& r, const status& outcome) {
  // An rd chunk's values go to the values file, and the line names where they lie there.
  std::string rdvalues;
  if (c.code == hx5::wire::op::rd) {
    for (float v : c.values) std::fprintf(t.values.get(), "%s\n", num(v).c_str());
    std::fflush(t.values.get());
    rdvalues = "@" + t.valuesname + " " + std::to_string(t.nvalues) + " " + std::to_string(c.values.size());
    t.nvalues += c.values.size();
  }
  std::string line = formatcall(c, rdvalues) + "\n";
  line += outcome ? "#> " + formatreply(c.code, r) + "\n" : "#! " + outcome.message + "\n";
  std::fputs(line.c_str(), t.script.get());
  // Flushed at once, so that the trace of a host that dies is whole up to its last request.
  std::fflush(t.script.get());
}

}  // namespace detail

}  // namespace hx5host
