# Sourced by the scripts: finding the supported CPython interpreters on this machine.

# The CPython versions the project builds and tests on (pyproject.toml's requires-python).
RG_SUPPORTED_PYTHONS=(3.11 3.12 3.13)

# python_version BIN: prints "X.Y" when BIN runs and is CPython, nothing otherwise.
python_version() {
  "$1" -c 'import platform, sys; platform.python_implementation() == "CPython" and print("%d.%d" % sys.version_info[:2])' \
    2>/dev/null || true
}

# supported_version X.Y: whether X.Y is one of the supported versions.
supported_version() {
  local v
  for v in "${RG_SUPPORTED_PYTHONS[@]}"; do [ "$v" = "$1" ] && return 0; done
  return 1
}

# find_python X.Y: prints the path of a CPython X.Y interpreter: pythonX.Y on PATH, else one
# installed with pyenv, else the usual system places. Fails when there is none.
find_python() {
  local want=$1 candidate pyenv_root
  pyenv_root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
  for candidate in "$(command -v "python$want" 2>/dev/null)" "$pyenv_root"/versions/"$want".*/bin/"python$want" \
      /usr/local/bin/"python$want" /usr/bin/"python$want"; do
    [ -n "$candidate" ] && [ -x "$candidate" ] || continue
    if [ "$(python_version "$candidate")" = "$want" ]; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}
