#!/usr/bin/env bash
# The bash completion of zelt (tools/zelt-completion.bash), sourced into a
# fresh shell in a scratch directory: each case completes one command line as
# the shell would and compares the offered words. The tool that lists the
# paths is the built one, named as the line's first word.
set -euo pipefail
completion=$1
zelt=$2
src_dir=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
cp "$src_dir/examples/board.yaml" board.yaml
mkdir configs
printf 'device: [\n' >broken.yaml
touch notes.txt

# An interactive shell runs completion functions without -e and -u.
set +eu
# shellcheck disable=SC1090
source "$completion"
[[ $(complete -p zelt) == "complete -F _zelt zelt" ]] || { echo "zelt has no completion"; exit 1; }

failures=0
# Completes LINE (the word to complete is the last one; a trailing space
# starts an empty word) and compares the sorted offers with WANT.
check() {  # LINE WANT
  local line=$1 want=$2 got errors
  # The shell breaks words at "=" too: "--count=5" is "--count" "=" "5".
  read -r -a COMP_WORDS <<<"${line//=/ = }"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_WORDS[0]=$zelt
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  errors=$(_zelt 2>&1 >/dev/null) || true
  _zelt 2>/dev/null
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//')
  if [[ $got != "$want" || -n $errors ]]; then
    echo "FAIL: '$line'"
    echo "  offered: '$got'"
    echo "  wanted:  '$want'"
    [[ -z $errors ]] || echo "  printed: $errors"
    failures=$((failures + 1))
  fi
}

check "zelt " "--help --version capture exec get help set stats tree watch web"
check "zelt s" "set stats"
check "zelt help c" "capture"
check "zelt get --s" "--signed --string"
check "zelt capture board.yaml adc --format " "hdf5 npy raw"
check "zelt capture board.yaml adc --dtype=i" "i1 i2 i4 i8"
check "zelt watch board.yaml regs/id --interval " ""
check "zelt watch board.yaml regs/id --interval 1 regs/s" "regs/samples regs/state"
# Every subcommand and every option the tool's help names, and no others.
words() { tr ' ' '\n' | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//'; }
subcommands=$("$zelt" --help | awk '/^subcommands:/ {on = 1; next} on && /^$/ {exit} on {print $1}' | words)
check "zelt " "$(echo "--help --version help $subcommands" | words)"
for sub in $subcommands; do
  options=$("$zelt" "$sub" --help | grep -oE '^ +-[-a-z]+(, -[-a-z]+)*' | tr -d ',' | words)
  check "zelt $sub board.yaml -" "$options"
done
# The description file: directories and YAML files.
check "zelt tree " "board.yaml broken.yaml configs"
check "zelt get b" "board.yaml broken.yaml"
# Paths of the file, one level at a time.
check "zelt get board.yaml " "adc regs/"
check "zelt get board.yaml regs/c" "regs/ch0/ regs/ch1/ regs/control"
check "zelt get board.yaml regs/ch1/" "regs/ch1/config regs/ch1/count regs/ch1/threshold"
check "zelt get board.yaml regs/id regs/ch0/t" "regs/ch0/threshold"
check "zelt get board.yaml regs/id" "regs/id"
check "zelt exec board.yaml regs/r" "regs/ready regs/restart"
# Options and their values are passed over; set takes one path, then values.
check "zelt get --dec board.yaml --address 127.0.0.1 regs/i" "regs/id"
check "zelt capture board.yaml --count=5 a" "adc"
check "zelt set board.yaml regs/control " ""
check "zelt set board.yaml regs/gain -3 --p" "--port"
check "zelt stats board.yaml regs/id " ""
check "zelt tree board.yaml " ""
# Nothing to offer, and nothing printed, for a file that does not load or
# does not exist, or a subcommand that does not exist.
check "zelt get broken.yaml " ""
check "zelt get missing.yaml " ""
check "zelt frobnicate " ""

((failures == 0)) || { echo "$failures completion cases failed"; exit 1; }
echo "completion: all cases passed"
