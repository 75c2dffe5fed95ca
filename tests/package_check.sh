#!/usr/bin/env bash
# Makes the Debian package of the build tree (cpack -G DEB) in a scratch
# directory, checks its control fields and its contents, unpacks it into a
# scratch root (dpkg-deb -x) and runs the programs, the Python module and the
# completion from there. When the build has the Python module, the
# interpreter is the third argument: the module must lie where that
# interpreter looks when the package is installed, and import from the root.
set -euo pipefail
build_dir=$1
src_dir=$2
python=${3:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root

fail() {
  echo "package check: $*" >&2
  exit 1
}

cpack --config "$build_dir/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
debs=("$scratch"/out/*.deb)
((${#debs[@]} == 1)) && [[ -f ${debs[0]} ]] || fail "cpack made no single package: ${debs[*]}"
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == zelt ]] || fail "package name '$(field Package)'"
version=$("$build_dir/tools/zelt" --version | awk '{print $2}')
[[ $(field Version) == "$version" ]] || fail "package version '$(field Version)', the tools say $version"
# Dependencies found from what the binaries link, not written by hand.
depends=$(field Depends)
for dep in libc6 libstdc++6 libyaml-0-2 libyaml-cpp; do
  [[ $depends == *"$dep"* ]] || fail "Depends lacks $dep: $depends"
done

dpkg-deb -x "$deb" "$root"
[[ $(cd "$root" && echo *) == usr ]] || fail "the package installs outside /usr: $(cd "$root" && echo *)"
for file in usr/lib/libzelt.so usr/include/zelt/zelt_api_user.h usr/include/zelt_api_user.h \
  usr/lib/cmake/zelt/zeltConfig.cmake usr/lib/cmake/zelt/zeltTargets.cmake usr/lib/pkgconfig/zelt.pc \
  usr/bin/zelt usr/bin/zelt-sim usr/share/bash-completion/completions/zelt \
  usr/share/man/man1/zelt.1.gz usr/share/man/man1/zelt-sim.1.gz; do
  [[ -e $root/$file ]] || fail "the package lacks /$file"
done
# The man pages are roff, each of its own program.
for page in "$root"/usr/share/man/man1/*.1.gz; do
  name=$(basename "$page" .1.gz)
  zcat "$page" | grep -qF ".TH ${name^^} \"1\"" || fail "$page is no man page of $name"
done
# Nothing installed refers to the build tree.
if grep -rl --binary-files=binary -F "$build_dir" "$root" >"$scratch/refs"; then
  fail "files refer to the build tree $build_dir: $(tr '\n' ' ' <"$scratch/refs")"
fi
[[ $(PKG_CONFIG_LIBDIR=$root/usr/lib/pkgconfig pkg-config --modversion zelt) == "$version" ]] ||
  fail "pkg-config does not find zelt $version in the package"

# The programs run from the root with the library beside them.
export LD_LIBRARY_PATH=$root/usr/lib
lib=$(ldd "$root/usr/bin/zelt" | awk '/libzelt/ {print $3}')
[[ $lib == "$root"/* ]] || fail "the packaged zelt loads the library from '$lib'"
[[ $("$root/usr/bin/zelt" --version) == "zelt $version" ]] || fail "the packaged zelt does not run"
"$root/usr/bin/zelt" tree "$src_dir/examples/board.yaml" >/dev/null || fail "the packaged zelt tree fails"
[[ $("$root/usr/bin/zelt-sim" --version) == "zelt-sim $version" ]] || fail "the packaged zelt-sim does not run"
# The completion loads and registers itself.
bash -c 'source "$1" && complete -p zelt' _ "$root/usr/share/bash-completion/completions/zelt" >/dev/null ||
  fail "the packaged completion does not load"

[[ -n $python ]] || exit 0
[[ $depends == *libboost-python* ]] || fail "Depends lacks Boost.Python, which the module links: $depends"
[[ $depends == *"python3 ("* ]] || fail "Depends lacks the module's interpreter: $depends"
[[ $(field Recommends) == *python3-tango* ]] || fail "zelt-tango's PyTango is not recommended: $(field Recommends)"
module=$(cd "$root" && find usr -name 'zelt_api_py*.so')
[[ -n $module ]] || fail "the package lacks the Python module"
module_dir=/$(dirname "$module")
# Where the interpreter looks once the package is installed (without
# site-packages of a user or of a virtual environment).
"$python" -I -c 'import sys; sys.exit(sys.argv[1] not in sys.path)' "$module_dir" ||
  fail "$python does not look into $module_dir"
[[ -f $root$module_dir/zelt_api_py.pyi ]] || fail "the type stub is not beside the module"
PYTHONPATH=$root$module_dir "$python" -S - "$root" <<'END' || fail "the packaged module does not import"
import sys
import zelt_api_py
assert zelt_api_py.__file__.startswith(sys.argv[1] + "/"), zelt_api_py.__file__
END
[[ -e $root/usr/share/man/man1/zelt-tango.1.gz ]] || fail "the package lacks zelt-tango's man page"
if "$python" -c "import tango" 2>/dev/null; then
  usage=$(env -u PYTHONPATH "$root/usr/bin/zelt-tango" --help) || fail "the packaged zelt-tango does not run"
  [[ $usage == "usage: zelt-tango"* ]] || fail "the packaged zelt-tango printed: $usage"
fi
[[ -e $root/usr/share/man/man1/zelt-web.1.gz ]] || fail "the package lacks zelt-web's man page"
[[ $(field Recommends) == *python3-aiohttp* ]] || fail "zelt-web's aiohttp is not recommended: $(field Recommends)"
for asset in index.html app.js style.css chart.min.js; do
  [[ -f $root$module_dir/zelt_web_assets/$asset ]] || fail "the package lacks zelt-web's $asset"
done
if "$python" -c "import aiohttp" 2>/dev/null; then
  usage=$(env -u PYTHONPATH "$root/usr/bin/zelt-web" --help) || fail "the packaged zelt-web does not run"
  [[ $usage == "usage: zelt-web"* ]] || fail "the packaged zelt-web printed: $usage"
fi
echo "package check: $(basename "$deb") passed"
