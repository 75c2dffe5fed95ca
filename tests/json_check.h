#ifndef JSON_CHECK_H
#define JSON_CHECK_H

// The zelt tool's JSON output as Python's json module reads it, the way a
// script sees it: valid JSON parses, and what it parses to is printed back
// by a Python expression over the parsed value d (for example
// json.dumps(d, sort_keys=True), where numbers print as numbers and strings
// quoted).

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "hw_kit.h"

// What expr prints for the parsed text, without the final newline; a
// "python: ..." line when the text does not parse.
inline std::string pythonJsonView(const ScratchDir &dir, const std::string &text,
                                  const std::string &expr = "json.dumps(d, sort_keys=True)")
{
  const std::string in = dir.file("json.in"), out = dir.file("json.out"), script = dir.file("json_view.py");
  std::ofstream(in, std::ios::binary) << text;
  std::ofstream(script) << "import json, sys\n"
                           "try:\n"
                           "    d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                           "except ValueError as e:\n"
                           "    print('python: ' + str(e))\n"
                           "    sys.exit(0)\n"
                           "print("
                        << expr << ")\n";
  const std::string cmd = "/usr/bin/python3 " + script + " " + in + " > " + out + " 2>&1";
  if (system(cmd.c_str()) != 0)
    return "python failed";
  std::ifstream o(out);
  std::stringstream s;
  s << o.rdbuf();
  std::string r = s.str();
  if (!r.empty() && r.back() == '\n')
    r.pop_back();
  return r;
}

#endif
