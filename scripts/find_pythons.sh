#!/usr/bin/env bash
# Prints "VERSION INTERPRETER" for each supported CPython minor version found
# among the pyenv interpreters, taking the newest patch release of each, and
# names every version not found on stderr.
#
#   bash scripts/find_pythons.sh [3.9 3.10 ...]     (default: 3.9 to 3.13)
set -euo pipefail
versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=(3.9 3.10 3.11 3.12 3.13)
if command -v pyenv >/dev/null 2>&1; then
  root="$(pyenv root)"
else
  root="${PYENV_ROOT:-$HOME/.pyenv}"
fi
for v in "${versions[@]}"; do
  # Plain releases only: 3.13.0 but not 3.13.0t (free-threaded) or 3.13.0rc1.
  best=""
  while IFS= read -r dir; do
    name="$(basename "$dir")"
    [[ "$name" =~ ^${v//./\\.}\.[0-9]+$ ]] || continue
    [ -x "$dir/bin/python$v" ] || continue
    best="$dir"
  done < <(printf '%s\n' "$root/versions/$v".* | sort -V)
  if [ -z "$best" ]; then
    echo "Python $v: no interpreter under $root/versions, skipped" >&2
  elif ! "$best/bin/python$v" -c 'import venv, ensurepip' 2>/dev/null; then
    echo "Python $v: $best cannot make a virtual environment, skipped" >&2
  else
    echo "$v $best/bin/python$v"
  fi
done
