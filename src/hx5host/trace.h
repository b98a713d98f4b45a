// The library's own use of the script format: the trace file of a session.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "hx5host.hpp"

namespace hx5host::detail {

// Closes a stdio stream.
struct fileclose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using fileptr = std::unique_ptr<std::FILE, fileclose>;

// A recording in progress.
struct tracefile {
  fileptr script;           // the request lines and reply comments
  fileptr values;           // the numbers of every rd chunk, one a line
  std::string valuesname;   // the values file's name as the script names it (no folder)
  std::size_t nvalues = 0;  // numbers written to the values file so far
};

// Creates the trace at path and its values file beside it.
status opentrace(const std::string& path, tracefile& t);

// Records one request and what came of it: the reply when outcome is ok, the failure otherwise.
void record(tracefile& t, const request& q, const reply& r, const status& outcome);

}  // namespace hx5host::detail
