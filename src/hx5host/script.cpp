// Request scripts: parsing a line, writing a request and its reply back as text, playing a request through
// a session, and the trace file that records a session in the same format.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "hx5/wire.h"
#include "hx5host.hpp"
#include "trace.h"

namespace hx5host {

namespace {

namespace op = hx5::wire::op;

// The name of every request that a script may hold, with its code.
struct opname {
  const char* name;    // two letters
  std::uint32_t code;  // its request code
};
constexpr opname opnames[] = {{"cr", op::cr}, {"de", op::de}, {"st", op::st}, {"er", op::er}, {"fl", op::fl},
                              {"dr", op::dr}, {"fi", op::fi}, {"rh", op::rh}, {"rd", op::rd}, {"cc", op::cc},
                              {"ct", op::ct}, {"gd", op::gd}, {"gr", op::gr}, {"ru", op::ru}};

std::string nameof(std::uint32_t code) {
  return std::string{static_cast<char>(code >> 24), static_cast<char>((code >> 16) & 0xff)};
}

// A float as the shortest text that reads back as the same float.
std::string num(float v) {
  char b[32];
  const auto [end, ec] = std::to_chars(b, b + sizeof b, v);
  return ec == std::errc{} ? std::string(b, end) : std::string("nan");
}

// The words of a line up to its comment.
std::vector<std::string_view> words(std::string_view line) {
  if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  std::vector<std::string_view> w;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) w.push_back(line.substr(i, j - i));
    i = j;
  }
  return w;
}

bool tofloat(std::string_view t, float& v) {
  if (t.empty()) return false;
  // from_chars takes no leading '+', which a hand-written script may well have.
  if (t.front() == '+') t.remove_prefix(1);
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc{} && end == t.data() + t.size();
}

bool toint(std::string_view t, long long lo, long long hi, long long& v) {
  int base = 10;
  bool negative = false;
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  if (t.empty()) return false;
  unsigned long long u = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), u, base);
  if (ec != std::errc{} || end != t.data() + t.size() || u > (1ull << 62)) return false;
  v = negative ? -static_cast<long long>(u) : static_cast<long long>(u);
  return v >= lo && v <= hi;
}

// Walks the words of one line, field by field, and words each failure as what was expected there.
struct cursor {
  std::string op;                   // the request's name, for messages
  std::vector<std::string_view> w;  // the line's words, the request's name first
  std::size_t at = 1;               // the next word
  std::string error;                // the first failure, empty while all is well

  bool more() const { return at < w.size() && w[at] != "|"; }
  bool bar() const { return at < w.size() && w[at] == "|"; }

  bool fail(const std::string& expected) {
    if (error.empty()) {
      error = "'" + op + "': expected " + expected + ", found ";
      error += at < w.size() ? "'" + std::string(w[at]) + "'" : std::string("the end of the line");
    }
    return false;
  }

  // The next word as the value of the named field, with an optional "name=" before it.
  bool field(const char* name, std::string_view& value) {
    if (!more()) return false;
    value = w[at];
    if (const std::size_t eq = value.find('='); eq != std::string_view::npos) {
      if (value.substr(0, eq) != name) return false;
      value.remove_prefix(eq + 1);
    }
    return true;
  }

  bool integer(const char* name, long long lo, long long hi, long long& v) {
    std::string_view t;
    if (!field(name, t) || !toint(t, lo, hi, v))
      return fail(std::string(name) + " (an integer from " + std::to_string(lo) + " to " +
                  std::to_string(hi) + ")");
    ++at;
    return true;
  }
  bool int16(const char* name, int& v) {
    long long x = 0;
    if (!integer(name, std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max(), x))
      return false;
    v = static_cast<int>(x);
    return true;
  }
  bool int16(const char* name, std::int16_t& v) {
    int x = 0;
    if (!int16(name, x)) return false;
    v = static_cast<std::int16_t>(x);
    return true;
  }
  bool int32(const char* name, std::int32_t& v) {
    long long x = 0;
    if (!integer(name, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), x))
      return false;
    v = static_cast<std::int32_t>(x);
    return true;
  }
  bool real(const char* name, float& v) {
    std::string_view t;
    if (!field(name, t) || !tofloat(t, v)) return fail(std::string(name) + " (a number)");
    ++at;
    return true;
  }
  // The next word as n numbers apart by commas, as in "0.1,0.2".
  bool tuple(const char* what, std::size_t n, float* v) {
    if (!more()) return false;
    std::string_view t = w[at];
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t comma = i + 1 < n ? t.find(',') : t.size();
      if (comma == std::string_view::npos || !tofloat(t.substr(0, comma), v[i])) return fail(what);
      t.remove_prefix(std::min(t.size(), comma + 1));
    }
    if (!t.empty()) return fail(what);
    ++at;
    return true;
  }
  bool end() {
    if (at < w.size()) {
      if (error.empty())
        error = "'" + op + "': expected the end of the line after the last field, found '" +
                std::string(w[at]) + "'";
      return false;
    }
    return true;
  }
};

// Reads a file of whitespace-separated numbers.
status readvalues(const std::string& path, std::vector<float>& out) {
  std::ifstream in(path);
  if (!in) return status{errc::argument, "cannot read the values file " + path};
  out.clear();
  std::string word;
  while (in >> word) {
    float v = 0;
    if (!tofloat(word, v))
      return status{errc::argument, "the values file " + path + " holds '" + word + "', not a number"};
    out.push_back(v);
  }
  return {};
}

// Writes the fields of q after its name, rd values given by the caller.
std::string formatfields(const request& q, const std::string& rdvalues) {
  std::string s = nameof(q.code);
  auto add = [&s](const std::string& t) { s += ' ' + t; };
  switch (q.code) {
    case op::cr:
      add(std::to_string(q.window));
      for (float v : {q.box.x0, q.box.y0, q.box.x1, q.box.y1}) add(num(v));
      break;
    case op::de:
    case op::er:
    case op::gr:
      add(std::to_string(q.window));
      break;
    case op::st:
      add(std::to_string(q.lstyle));
      add(std::to_string(q.lwidth));
      add(std::to_string(q.lcolor));
      for (std::size_t i = 0; i < q.red.size(); ++i)
        add(num(q.red[i]) + ',' + num(q.green[i]) + ',' + num(q.blue[i]));
      break;
    case op::dr:
      for (std::size_t r = 0; r < q.lines.size(); ++r) {
        const request::line& l = q.lines[r];
        if (r > 0) add("|");
        add(std::to_string(l.lwidth));
        add(std::to_string(l.lstyle));
        add(std::to_string(l.lcolor));
        for (std::size_t i = 0; i < l.x.size(); ++i) add(num(l.x[i]) + ',' + num(l.y[i]));
      }
      break;
    case op::fi:
      for (std::size_t r = 0; r < q.shapes.size(); ++r) {
        const request::shape& p = q.shapes[r];
        if (r > 0) add("|");
        add(std::to_string(p.lcolor));
        for (std::size_t i = 0; i < p.x.size(); ++i) add(num(p.x[i]) + ',' + num(p.y[i]));
      }
      break;
    case op::rh:
      add(std::to_string(q.window));
      add(std::to_string(q.iw));
      add(std::to_string(q.ih));
      for (float v : {q.plot.x0, q.plot.y0, q.plot.x1, q.plot.y1, q.data.x0, q.data.y0, q.data.x1, q.data.y1})
        add(num(v));
      for (const rampentry& e : q.ramp)
        add(num(e.value) + ',' + num(e.red) + ',' + num(e.green) + ',' + num(e.blue));
      break;
    case op::rd:
      add(std::to_string(q.window));
      if (!rdvalues.empty()) add(rdvalues);
      break;
    case op::cc:
    case op::ct:
      add(std::to_string(q.opts));
      add(num(q.ax));
      add(num(q.ay));
      break;
    default:
      break;
  }
  return s;
}

}  // namespace

scriptreader::scriptreader(std::string basedir) : basedir_(std::move(basedir)) {}

status scriptreader::parse(std::string_view line, request& out, bool& blank) {
  cursor c;
  c.w = words(line);
  blank = c.w.empty();
  if (blank) return {};
  c.op = std::string(c.w[0]);
  request q;
  for (const opname& n : opnames)
    if (c.op == n.name) q.code = n.code;
  if (q.code == 0) {
    std::string all;
    for (const opname& n : opnames) all += std::string(all.empty() ? "" : " ") + n.name;
    return status{errc::argument, "expected a request (one of " + all + "), found '" + c.op + "'"};
  }

  bool ok = true;
  switch (q.code) {
    case op::cr:
      ok = c.int16("window", q.window) && c.real("x0", q.box.x0) && c.real("y0", q.box.y0) &&
           c.real("x1", q.box.x1) && c.real("y1", q.box.y1);
      break;
    case op::de:
    case op::er:
    case op::gr:
      ok = c.int16("window", q.window);
      break;
    case op::st:
      ok = c.int16("lstyle", q.lstyle) && c.int16("lwidth", q.lwidth) && c.int16("lcolor", q.lcolor);
      while (ok && c.at < c.w.size()) {
        float rgb[3];
        ok = c.tuple("a colour (red,green,blue)", 3, rgb);
        if (ok) {
          q.red.push_back(rgb[0]);
          q.green.push_back(rgb[1]);
          q.blue.push_back(rgb[2]);
        }
      }
      break;
    case op::dr:
      // Records are apart by a lone |; a line without fields is a dr of no records.
      while (ok && c.at < c.w.size()) {
        request::line l;
        ok = c.int16("lwidth", l.lwidth) && c.int16("lstyle", l.lstyle) && c.int16("lcolor", l.lcolor);
        while (ok && c.more()) {
          float xy[2];
          ok = c.tuple("a point (x,y)", 2, xy);
          l.x.push_back(xy[0]);
          l.y.push_back(xy[1]);
        }
        q.lines.push_back(std::move(l));
        if (!ok || !c.bar()) break;
        ++c.at;
        if (c.at == c.w.size()) ok = c.fail("lwidth of the polyline after |");
      }
      break;
    case op::fi:
      while (ok && c.at < c.w.size()) {
        request::shape p;
        ok = c.int16("lcolor", p.lcolor);
        while (ok && c.more()) {
          float xy[2];
          ok = c.tuple("a corner (x,y)", 2, xy);
          p.x.push_back(xy[0]);
          p.y.push_back(xy[1]);
        }
        q.shapes.push_back(std::move(p));
        if (!ok || !c.bar()) break;
        ++c.at;
        if (c.at == c.w.size()) ok = c.fail("lcolor of the polygon after |");
      }
      break;
    case op::rh:
      ok = c.int16("window", q.window) && c.int32("iw", q.iw) && c.int32("ih", q.ih) &&
           c.real("xpmn", q.plot.x0) && c.real("ypmn", q.plot.y0) && c.real("xpmx", q.plot.x1) &&
           c.real("ypmx", q.plot.y1) && c.real("xdmn", q.data.x0) && c.real("ydmn", q.data.y0) &&
           c.real("xdmx", q.data.x1) && c.real("ydmx", q.data.y1);
      while (ok && c.at < c.w.size()) {
        float e[4];
        ok = c.tuple("a ramp entry (value,red,green,blue)", 4, e);
        if (ok) q.ramp.push_back({e[0], e[1], e[2], e[3]});
      }
      break;
    case op::rd:
      ok = c.int16("window", q.window);
      if (ok && c.at < c.w.size() && c.w[c.at].starts_with('@')) {
        const std::string file(c.w[c.at].substr(1));
        ++c.at;
        long long first = 0;
        long long count = 0;
        ok = c.integer("first", 0, std::numeric_limits<std::int32_t>::max(), first) &&
             c.integer("count", 0, std::numeric_limits<std::int16_t>::max(), count) && c.end();
        if (!ok) break;
        const std::string path = file.starts_with('/') || basedir_.empty() ? file : basedir_ + "/" + file;
        if (path != lastfile_) {
          if (status r = readvalues(path, lastvalues_); !r) return r;
          lastfile_ = path;
        }
        const auto from = static_cast<std::size_t>(first);
        const auto n = static_cast<std::size_t>(count);
        if (from + n > lastvalues_.size())
          return status{errc::argument, "'rd': expected values " + std::to_string(from) + " to " +
                                            std::to_string(from + n) + " of " + file + ", which holds " +
                                            std::to_string(lastvalues_.size())};
        q.values.assign(lastvalues_.begin() + static_cast<std::ptrdiff_t>(from),
                        lastvalues_.begin() + static_cast<std::ptrdiff_t>(from + n));
      } else {
        while (ok && c.at < c.w.size()) {
          float v = 0;
          ok = c.real("a value", v);
          q.values.push_back(v);
        }
      }
      break;
    case op::cc:
    case op::ct:
      ok = c.int32("opts", q.opts) && c.real("ax", q.ax) && c.real("ay", q.ay);
      break;
    default:
      break;
  }
  ok = ok && c.end();
  if (!ok) {
    if (c.error.empty()) c.fail("a field");
    return status{errc::argument, c.error};
  }
  out = std::move(q);
  return {};
}

std::string formatrequest(const request& q) {
  std::string inline_;
  for (float v : q.values) inline_ += (inline_.empty() ? "" : " ") + num(v);
  return formatfields(q, inline_);
}

std::string formatreply(std::uint32_t code, const reply& r) {
  std::string s = "result " + std::to_string(r.result);
  switch (code) {
    case op::gd:
      s += " width " + num(r.a) + " aspect " + num(r.b);
      break;
    case op::gr:
      if (r.result == 0) s += " aspect " + num(r.a);
      break;
    case op::ru:
      s += " cpu " + num(r.a) + " dt " + num(r.b) + " dtsys " + num(r.c);
      break;
    case op::cc: {
      s += " xpos " + num(r.a) + " ypos " + num(r.b) + " key " + std::to_string(r.key);
      if (r.key >= 0x21 && r.key < 0x7f) s += std::string(" '") + static_cast<char>(r.key) + "'";
      break;
    }
    case op::ct: {
      s += " xpos " + num(r.a) + " ypos " + num(r.b) + " text \"";
      for (unsigned char ch : r.text) {
        if (ch == '"' || ch == '\\') {
          s += '\\';
          s += static_cast<char>(ch);
        } else if (ch < 0x20 || ch >= 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", ch);
          s += b;
        } else {
          s += static_cast<char>(ch);
        }
      }
      s += '"';
      break;
    }
    default:
      break;
  }
  return s;
}

status perform(session& s, const request& q, reply& r) {
  r = reply{};
  switch (q.code) {
    case op::cr:
      return s.cr(q.window, q.box, r.result);
    case op::de:
      return s.de(q.window, r.result);
    case op::st:
      return s.st(q.lstyle, q.lwidth, q.lcolor, q.red, q.green, q.blue, r.result);
    case op::er:
      return s.er(q.window, r.result);
    case op::fl:
      return s.fl(r.result);
    case op::dr: {
      std::vector<polyline> lines;
      for (const request::line& l : q.lines) lines.push_back({l.lwidth, l.lstyle, l.lcolor, l.x, l.y});
      return s.dr(lines, r.result);
    }
    case op::fi: {
      std::vector<polygon> shapes;
      for (const request::shape& p : q.shapes) shapes.push_back({p.lcolor, p.x, p.y});
      return s.fi(shapes, r.result);
    }
    case op::rh:
      return s.rh(q.window, {q.iw, q.ih, q.plot, q.data, q.ramp}, r.result);
    case op::rd:
      return s.rd(q.window, q.values, r.result);
    case op::cc: {
      keyanswer k;
      const status st = s.cc(q.opts, q.ax, q.ay, k);
      r = {k.result, k.xpos, k.ypos, 0, k.key, {}};
      return st;
    }
    case op::ct: {
      textanswer t;
      const status st = s.ct(q.opts, q.ax, q.ay, t);
      r = {t.result, t.xpos, t.ypos, 0, 0, t.text};
      return st;
    }
    case op::gd: {
      displaymetrics m;
      const status st = s.gd(m);
      r = {m.result, m.width, m.aspect, 0, 0, {}};
      return st;
    }
    case op::gr: {
      windowaspect a;
      const status st = s.gr(q.window, a);
      r = {a.result, a.aspect, 0, 0, 0, {}};
      return st;
    }
    case op::ru: {
      usage u;
      const status st = s.ru(u);
      r = {u.result, u.cpu, u.dt, u.dtsys, 0, {}};
      return st;
    }
    default:
      return status{errc::argument, "not a request of a script"};
  }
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

void record(tracefile& t, const request& q, const reply& r, const status& outcome) {
  std::string rdvalues;
  if (q.code == op::rd) {
    for (float v : q.values) std::fprintf(t.values.get(), "%s\n", num(v).c_str());
    std::fflush(t.values.get());
    rdvalues = "@" + t.valuesname + " " + std::to_string(t.nvalues) + " " + std::to_string(q.values.size());
    t.nvalues += q.values.size();
  }
  std::string line = formatfields(q, rdvalues) + "\n";
  line += outcome ? "#> " + formatreply(q.code, r) + "\n" : "#! " + outcome.message + "\n";
  std::fputs(line.c_str(), t.script.get());
  // Flushed at once, so that the trace of a host that dies is whole up to its last request.
  std::fflush(t.script.get());
}

}  // namespace detail

}  // namespace hx5host
