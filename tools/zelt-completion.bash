# Bash completion of zelt: subcommands, their options, description files, and
# the paths of the description file on the line, which `zelt tree FILE
# --paths` lists; a device's path is completed up to its "/" at a time. The
# listing's errors stay quiet and a load that hangs is cut off after 2 s.

_zelt_subcommands='tree get watch set exec stats capture web'

# The paths of file that start with cur (cur itself left out: the device
# typed up to its "/"), each up to the next "/" past cur.
_zelt_paths() {  # ZELT FILE CUR
  local listing
  listing=$(timeout 2 "$1" tree "$2" --paths 2>/dev/null </dev/null) || return 0
  awk -v cur="$3" 'index($0, cur) == 1 && !($0 == cur && cur ~ /\/$/) {
      rest = substr($0, length(cur) + 1); slash = index(rest, "/")
      print (slash ? cur substr(rest, 1, slash) : $0) }' <<<"$listing" | sort -u
}

_zelt() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local zelt=${COMP_WORDS[0]}
  [[ $zelt == "~/"* ]] && zelt=$HOME/${zelt#\~/}
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W "$_zelt_subcommands help --help --version" -- "$cur"))
    return 0
  fi

  local sub=${COMP_WORDS[1]} options valued='--address --port'
  case $sub in
    tree) options='--paths' ;;
    get) options='--dec --signed --string --json' ;;
    watch) options='--interval --count --dec --signed --string' valued+=' --interval --count' ;;
    set | exec) options='' ;;
    stats) options='--reads --json' valued+=' --reads' ;;
    capture)
      options='--output -o --count --duration --max-frame --payload --format --dtype'
      valued+=' --output -o --count --duration --max-frame --format --dtype'
      ;;
    web)
      options='--listen --read-only --interval --max-frame'
      valued+=' --listen --interval --max-frame'
      ;;
    help | --help | -h)
      ((COMP_CWORD == 2)) && COMPREPLY=($(compgen -W "$_zelt_subcommands" -- "$cur"))
      return 0
      ;;
    *) return 0 ;;
  esac

  # The value of an option ("--count 5" or "--count=5"): a file name, or one
  # of the words an option takes.
  if [[ $prev == = ]]; then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
    [[ $cur == = ]] && cur=
  fi
  if [[ " $valued " == *" $prev "* ]]; then
    case $prev in
      --output | -o)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
        ;;
      --format) COMPREPLY=($(compgen -W 'raw npy hdf5' -- "$cur")) ;;
      --dtype) COMPREPLY=($(compgen -W 'u1 u2 u4 u8 i1 i2 i4 i8 f4 f8' -- "$cur")) ;;
    esac
    return 0
  fi
  if [[ $cur == -* && $cur != -[0-9]* ]]; then
    COMPREPLY=($(compgen -W "$options --address --port --help" -- "$cur"))
    return 0
  fi

  # The arguments before this word, without options and their values: the
  # file first, then paths (and values for set). Negative numbers are values.
  local i word positional=() options_ended=0
  for ((i = 2; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if ((!options_ended)); then
      case $word in
        --) options_ended=1; continue ;;
        =) ((i++)); continue ;;
        -[a-z-]*)
          [[ " $valued " == *" $word "* && ${COMP_WORDS[i + 1]} != = ]] && ((i++))
          continue
          ;;
      esac
    fi
    positional+=("$word")
  done

  if ((${#positional[@]} == 0)); then
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -d -- "$cur") $(compgen -f -X '!*.y*ml' -- "$cur"))
    return 0
  fi
  case $sub in
    tree | web) return 0 ;;
    set | stats | capture) ((${#positional[@]} == 1)) || return 0 ;;
  esac
  local file=${positional[0]}
  [[ $file == "~/"* ]] && file=$HOME/${file#\~/}
  [[ -f $file && -r $file ]] || return 0
  COMPREPLY=($(_zelt_paths "$zelt" "$file" "$cur"))
  # A device's path goes on after its "/"; a field's ends with a space.
  if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == */ ]]; then
    compopt -o nospace 2>/dev/null
  fi
  return 0
}

complete -F _zelt zelt
