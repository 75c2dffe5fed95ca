#!/usr/bin/env bash
# Installs the build tree into a scratch prefix and builds a program against
# it through the CMake package and through pkg-config, each time with the
# headers as <zelt/...> and by their former bare names (and those also with
# the former include folder <prefix>/include/zelt given by hand); the program
# also prints the leak report. Only public headers are installed; the man
# pages and the completion are too. When the build has the Python module (the
# interpreter is then the third argument), the module must land under the
# prefix, with its type stub beside it, and import from there. Every
# installed file lies under the prefix, and nothing installed elsewhere (say
# an earlier installation into the system) may stand in for what this run
# installed.
set -euo pipefail
build_dir=$1
src_dir=$2
python=${3:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

fail() {
  echo "install check: $*" >&2
  exit 1
}

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
while read -r file; do
  [[ $file == "$prefix"/* ]] || fail "installed outside the prefix: $file"
done <"$build_dir/install_manifest.txt"

# Runs a consumer program, which must load the library from the prefix.
run_consumer() {
  local loaded
  loaded=$(LD_LIBRARY_PATH="$prefix/lib" ldd "$1" | awk '/libzelt/ {print $3}')
  [[ $loaded == "$prefix"/* ]] || fail "$1 loads the library from '$loaded'"
  LD_LIBRARY_PATH="$prefix/lib" "$1"
}

# Only the scratch prefix is searched: no package installed elsewhere can
# stand in for it.
[[ -f $prefix/lib/cmake/zelt/zeltConfig.cmake ]] || fail "no CMake package under $prefix"
cmake -S "$src_dir/tests/consumer" -B "$scratch/consumer" -Dzelt_DIR="$prefix/lib/cmake/zelt" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
run_consumer "$scratch/consumer/consumer"
run_consumer "$scratch/consumer/consumer-former-names"

flags=$(PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" pkg-config --cflags --libs zelt)
# shellcheck disable=SC2086
c++ -std=c++17 "$src_dir/tests/consumer/main.cc" $flags -o "$scratch/consumer-pc"
run_consumer "$scratch/consumer-pc"
# shellcheck disable=SC2086
c++ -std=c++17 -DZELT_FORMER_NAMES "$src_dir/tests/consumer/main.cc" $flags -o "$scratch/consumer-pc-former-names"
run_consumer "$scratch/consumer-pc-former-names"
c++ -std=c++17 -DZELT_FORMER_NAMES -I"$prefix/include/zelt" "$src_dir/tests/consumer/main.cc" \
  -L"$prefix/lib" -lzelt -lpthread -o "$scratch/consumer-former-folder"
run_consumer "$scratch/consumer-former-folder"

# The public headers and nothing else: under zelt/, and under the same bare
# names beside it (which only include zelt/<name>).
installed_headers() {
  (cd "$prefix/include" && find "$1" -maxdepth 1 -name '*.h' -printf '%f\n' | sort | tr '\n' ' ')
}
public_headers=$(cd "$src_dir/include/zelt" && printf '%s\n' *.h | sort | tr '\n' ' ')
[[ $(installed_headers zelt) == "$public_headers" ]] ||
  fail "installed headers under zelt/: $(installed_headers zelt); public headers: $public_headers"
[[ $(installed_headers .) == "$public_headers" ]] ||
  fail "installed forwarding headers: $(installed_headers .); public headers: $public_headers"

# The installed tool runs from the prefix without a search path of its own
# and finds the library installed beside it.
tool_lib=$(ldd "$prefix/bin/zelt" | awk '/libzelt/ {print $3}')
[[ $tool_lib == "$prefix"/* ]] || fail "the installed zelt tool loads the library from '$tool_lib'"
"$prefix/bin/zelt" tree "$src_dir/examples/board.yaml" >/dev/null || fail "the installed zelt tool does not run"
[[ -x $prefix/bin/zelt-sim ]] || fail "zelt-sim was not installed"
# The simulator links the library for --description: it finds it the same way.
sim_lib=$(ldd "$prefix/bin/zelt-sim" | awk '/libzelt/ {print $3}')
[[ $sim_lib == "$prefix"/* ]] || fail "the installed zelt-sim loads the library from '$sim_lib'"
"$prefix/bin/zelt-sim" --help >/dev/null || fail "the installed zelt-sim does not run"
for file in share/man/man1/zelt.1.gz share/man/man1/zelt-sim.1.gz share/bash-completion/completions/zelt; do
  [[ -f $prefix/$file ]] || fail "$file was not installed"
done

[[ -n $python ]] || exit 0
module=$(find "$prefix" -name 'zelt_api_py*.so')
[[ -n $module ]] || fail "the Python module was not installed under $prefix"
# Editors find the stub only next to the module, under the module's name.
stub=$(dirname "$module")/zelt_api_py.pyi
[[ -f $stub ]] || fail "the type stub zelt_api_py.pyi was not installed beside $module"
cmp -s "$stub" "$src_dir/python/zelt_api_py.pyi" ||
  fail "the installed $stub differs from python/zelt_api_py.pyi"
# -S leaves the interpreter's site directories (where a system-wide copy may
# lie) out of the search path; the module must find the library installed
# beside it without LD_LIBRARY_PATH.
PYTHONPATH=$(dirname "$module") "$python" -S - "$prefix" <<'END'
import sys
import zelt_api_py
prefix = sys.argv[1] + "/"
assert zelt_api_py.__file__.startswith(prefix), zelt_api_py.__file__
libs = {line.split()[-1] for line in open("/proc/self/maps") if "libzelt.so" in line}
assert libs and all(lib.startswith(prefix) for lib in libs), libs
print("zelt_api_py imported from", zelt_api_py.__file__)
END

# The installed TANGO server's launcher finds the module installed beside it
# (PyTango is needed to run it at all).
if "$python" -c "import tango" 2>/dev/null; then
  [[ -f $(dirname "$module")/zelt_tango.py ]] || fail "zelt_tango.py was not installed beside the module"
  usage=$(env -u PYTHONPATH "$prefix/bin/zelt-tango" --help) || fail "the installed zelt-tango does not run"
  [[ $usage == "usage: zelt-tango"* ]] || fail "the installed zelt-tango printed: $usage"
fi

# The installed web view: zelt-web with its page and Chart.js beside the
# module, run through `zelt web` (aiohttp is needed to run it at all).
for asset in index.html app.js style.css chart.min.js; do
  [[ -f $(dirname "$module")/zelt_web_assets/$asset ]] || fail "zelt_web_assets/$asset was not installed beside the module"
done
[[ -f $(dirname "$module")/zelt_web.py ]] || fail "zelt_web.py was not installed beside the module"
if "$python" -c "import aiohttp" 2>/dev/null; then
  usage=$(env -u PYTHONPATH "$prefix/bin/zelt-web" --help) || fail "the installed zelt-web does not run"
  [[ $usage == "usage: zelt-web"* ]] || fail "the installed zelt-web printed: $usage"
  usage=$(env -u PYTHONPATH "$prefix/bin/zelt" web "$src_dir/examples/board.yaml" --listen 127.0.0.1:99999 2>&1) &&
    fail "the installed zelt web took port 99999"
  [[ $usage == *"zelt web: argument --listen"* ]] || fail "the installed zelt web did not reach zelt-web: $usage"
fi
