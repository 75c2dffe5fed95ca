#!/usr/bin/env bash
# The library's layers and the folders each may include from: includes run
# one way, down, and no circle can pass between folders. The public headers
# (include/zelt) include only each other. Units include each other by bare
# names, so a header name may occur in one folder only.
set -euo pipefail
src_dir=$1
declare -A may_include=(
  [include/zelt]=""
  [src/core]="include/zelt"
  [src/hierarchy]="src/core include/zelt"
  [src/values]="src/hierarchy src/core include/zelt"
  [src/network]="src/hierarchy src/core include/zelt"
  [src/streams]="src/network src/hierarchy src/core include/zelt"
  [src/devices]="src/streams src/network src/values src/hierarchy src/core include/zelt"
  [src/descriptions]="src/devices src/streams src/network src/values src/hierarchy src/core include/zelt"
)
cd "$src_dir"
status=0
fail() {
  echo "layer check: $*" >&2
  status=1
}

declare -A folder_of
for file in src/* include/*; do
  if [[ -d $file ]]; then
    [[ -v may_include[$file] ]] || fail "$file/ is no layer"
  else
    fail "$file lies in no layer folder"
  fi
done
for folder in "${!may_include[@]}"; do
  for header in "$folder"/*.h; do
    [[ -e $header ]] || continue
    name=${header##*/}
    [[ -v folder_of[$name] ]] && fail "$name lies in ${folder_of[$name]} and in $folder"
    folder_of[$name]=$folder
  done
done

for folder in "${!may_include[@]}"; do
  for file in "$folder"/*; do
    while read -r name; do
      target=${folder_of[$name]:-}
      if [[ -z $target ]]; then
        fail "$file includes \"$name\", which no layer holds"
      elif [[ $target != "$folder" && " ${may_include[$folder]} " != *" $target "* ]]; then
        fail "$file includes $target/$name: $folder may include from ${may_include[$folder]:-nothing else}"
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
  done
done
exit $status
