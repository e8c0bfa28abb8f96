# Sourced by the scripts: the project's virtual environment, made from a supported CPython and
# filled from the pinned set (requirements/constraints.txt), then reused while nothing changed.
#
#   RG_PYTHON  the interpreter the environment is made from (default: the first python3 on PATH)
#   RG_VENV    the environment's folder (default: .venv in the checkout, or .venv-X.Y when
#              RG_PYTHON is set, so each interpreter keeps its own)
#
# venv_ready GROUP...   makes or reuses the environment with requirements/GROUP.in installed,
#                       puts it first on PATH and sets $venv_python; every later pip call in the
#                       script (and pip's isolated build environments) takes the pinned versions
# install_project [--werror]
#                       builds and installs the two distributions (the stand-in host from python/
#                       and the tracker from the root), unless the sources are unchanged since the
#                       last install; --werror builds the module with warnings as errors

rg_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$rg_root/scripts/lib/pythons.sh"
rg_constraints=$rg_root/requirements/constraints.txt

say() { echo "[set-up] $*" >&2; }
die() { echo "[set-up] error: $*" >&2; exit 1; }

# _hash FILE...: one digest of the files' names and contents.
_hash() { sha256sum "$@" | sha256sum | cut -c1-64; }

# _make_venv BASE DIR: a new environment at DIR with pip in it. Debian's own python3 comes without
# ensurepip unless python3-venv is installed: then, as root, that package is installed with
# apt-get; otherwise the environment is made without pip and the base interpreter's own pip
# installs pip into it; failing both, the message says what to install.
_make_venv() {
  local base=$1 dir=$2 version log
  version=$(python_version "$base")
  log=$(mktemp)
  rm -rf "$dir"
  if "$base" -m venv "$dir" >"$log" 2>&1; then rm -f "$log"; return 0; fi
  rm -rf "$dir"
  if ! "$base" -c 'import ensurepip' >/dev/null 2>&1; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
      say "$base has no ensurepip; installing Debian's python$version-venv with apt-get"
      if { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "python$version-venv"; } >>"$log" 2>&1 \
          && "$base" -m venv "$dir" >>"$log" 2>&1; then
        rm -f "$log"; return 0
      fi
      rm -rf "$dir"
      say "apt-get could not add python$version-venv; trying $base's own pip"
    fi
    if "$base" -m pip --version >/dev/null 2>&1 && "$base" -m venv --without-pip "$dir" >>"$log" 2>&1; then
      say "$base has no ensurepip; the environment's pip is installed by $base's own pip"
      if "$base" -m pip --python "$dir/bin/python" install --quiet --disable-pip-version-check pip >>"$log" 2>&1; then
        rm -f "$log"; return 0
      fi
    fi
  fi
  cat "$log" >&2; rm -f "$log"; rm -rf "$dir"
  die "cannot make a virtual environment with $base; on Debian or Ubuntu install python$version-venv (apt-get install python$version-venv), or set RG_PYTHON to another CPython ${RG_SUPPORTED_PYTHONS[*]}"
}

venv_ready() {
  local base=${RG_PYTHON:-python3} base_exe version identity venv group
  base_exe=$(command -v "$base") || die "no $base found; set RG_PYTHON to a CPython ${RG_SUPPORTED_PYTHONS[*]}"
  version=$(python_version "$base_exe")
  if ! supported_version "$version"; then
    [ -n "$version" ] && version="Python $version" || version="not a CPython that runs"
    die "$base_exe is $version; the project builds on CPython ${RG_SUPPORTED_PYTHONS[*]} (set RG_PYTHON to one)"
  fi
  # The interpreter behind the base, even when the base is itself a virtual environment's.
  identity=$("$base_exe" -c 'import os, sys; print(os.path.realpath(sys._base_executable), sys.version.split()[0])')
  if [ -n "${RG_VENV:-}" ]; then venv=$RG_VENV
  elif [ -n "${RG_PYTHON:-}" ]; then venv=$rg_root/.venv-$version
  else venv=$rg_root/.venv
  fi
  case $venv in /*) ;; *) venv=$PWD/$venv ;; esac

  if [ "$(cat "$venv/.rg-base" 2>/dev/null)" != "$identity" ] || ! "$venv/bin/python" -c '' 2>/dev/null; then
    say "making the virtual environment $venv from $base_exe (Python $version)"
    _make_venv "$base_exe" "$venv"
    echo "$identity" >"$venv/.rg-base"
  fi

  export VIRTUAL_ENV=$venv PATH=$venv/bin:$PATH
  export PIP_CONSTRAINT=$rg_constraints PIP_BUILD_CONSTRAINT=$rg_constraints PIP_DISABLE_PIP_VERSION_CHECK=1
  unset PYTHONHOME
  venv_python=$venv/bin/python

  # Each group is installed once per change of its list or of the pinned set; pip first.
  local wanted=() files=() key
  for group in "$@"; do
    [ -f "$rg_root/requirements/$group.in" ] || die "no requirements/$group.in"
    key=$(_hash "$rg_root/requirements/$group.in" "$rg_constraints")
    [ "$(cat "$venv/.rg-group-$group" 2>/dev/null)" = "$key" ] && continue
    wanted+=("$group")
    files+=(-r "$rg_root/requirements/$group.in")
  done
  if [ ${#wanted[@]} -gt 0 ]; then
    say "installing the pinned ${wanted[*]} requirements into $venv"
    "$venv_python" -m pip install --quiet pip || die "pip could not install the pinned pip"
    "$venv_python" -m pip install --quiet "${files[@]}" || die "pip could not install ${wanted[*]}"
    for group in "${wanted[@]}"; do
      _hash "$rg_root/requirements/$group.in" "$rg_constraints" >"$venv/.rg-group-$group"
    done
  fi
}

# The inputs of the two distributions: what a change in must rebuild.
_project_sources() {
  (cd "$rg_root" && find CMakeLists.txt pyproject.toml LICENSE README.md src python requirements/constraints.txt \
    -type f ! -name '*.so' ! -name '*.pyc' ! -path '*/__pycache__/*' ! -path 'python/build/*' | LC_ALL=C sort)
}

install_project() {
  local werror=OFF stamp key why="sources changed since the last install"
  [ "${1:-}" = --werror ] && werror=ON
  stamp=$VIRTUAL_ENV/.rg-project
  key=$(cd "$rg_root" && _hash $(_project_sources))
  # A build with warnings as errors serves a plain one too.
  if [ "$(cat "$stamp" 2>/dev/null)" = "$key ON" ] || { [ $werror = OFF ] && [ "$(cat "$stamp" 2>/dev/null)" = "$key OFF" ]; }; then
    return 0
  fi
  [ -f "$stamp" ] || why="not installed in this environment yet"
  [ "$(cut -d' ' -f1 "$stamp" 2>/dev/null)" = "$key" ] && why="now with warnings as errors"
  say "building and installing the stand-in host and the usage tracker ($why)"
  rm -f "$stamp"
  # Built in the environment itself (its pinned build tools, CMake's build folder kept between
  # builds), so pip takes no build constraints here.
  (cd "$rg_root" && env -u PIP_BUILD_CONSTRAINT "$venv_python" -m pip install --quiet --no-build-isolation ./python . \
    -C cmake.define.RG_WARNINGS_AS_ERRORS=$werror) || die "building or installing the project failed"
  echo "$key $werror" >"$stamp"
}
