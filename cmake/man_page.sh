#!/usr/bin/env bash
# Makes the man page OUT of PROGRAM with help2man, from what the program
# prints for --help and --version, and OUT.gz beside it (the installed one).
# With "subcommands", a SUBCOMMANDS section gives the whole --help text of
# each subcommand that the program's --help lists under "subcommands:". SEE
# ALSO names the pages of the other programs.
# Usage: man_page.sh OUT NAME-LINE PROGRAM [subcommands]
set -euo pipefail
out=$1
name=$2
program=$3
with_subcommands=${4:-}
include=$out.h2m
page=$(basename "$out" .1)

# roff: a backslash is \e, and a line starting with . or ' is text only after \&.
roff_text() { sed -e 's/\\/\\e/g' -e "s/^[.']/\\\\\\&&/"; }

{
  if [[ $with_subcommands == subcommands ]]; then
    echo "[SUBCOMMANDS]"
    for sub in $("$program" --help | awk '/^subcommands:/ {on = 1; next} on && /^$/ {exit} on {print $1}'); do
      echo ".SS $sub"
      echo ".nf"
      "$program" "$sub" --help | roff_text
      echo ".fi"
    done
  fi
  echo "[SEE ALSO]"
  others=()
  for other in zelt zelt-sim zelt-tango zelt-web; do
    [[ $other == "$page" ]] || others+=("\\fB$other\\fR(1)")
  done
  (IFS=,; echo "${others[*]}" | sed 's/,/, /g')
} >"$include"

# help2man fills the lines of an indented paragraph into one; the command
# lines under "examples:" stay one per line.
help2man --no-info --name "$name" --include "$include" "$program" |
  sed '/^\.SS "examples\{0,1\}:"/,/^\.S[HS]/ s/^zelt .*/&\n.br/' >"$out.tmp"
mv "$out.tmp" "$out"
gzip -9nc "$out" >"$out.gz"
