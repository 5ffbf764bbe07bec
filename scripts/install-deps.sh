#!/usr/bin/env bash
# Installs the Debian packages a lane needs and the machine lacks.
#
#   scripts/install-deps.sh [demo|test]     (default: test)
#
# demo: what the library and the zklog tool need to build.
# test: every lane of `make test` as well (GoogleTest, MinGW-w64 and Wine,
#       clang for the sanitizer and fuzz lanes, the viewer's browser, rsyslog
#       for forwarding, pytest for the Python module, the packaging tools).
# Checks with dpkg first; runs `apt-get update` once and `apt-get install -y`
# only for what is missing, as root or through sudo. Prints what it installs.
set -euo pipefail

what=${1:-test}

demo_packages=(
  cmake ninja-build g++ make pkgconf
  libcli11-dev nlohmann-json3-dev libcpp-httplib-dev librelp-dev libgnutls28-dev
)
test_packages=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev valgrind
  g++-mingw-w64-x86-64 gcc-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine64
  clang libclang-rt-14-dev
  rsyslog rsyslog-relp
  chromium nodejs npm
  python3 python3-pytest
  dpkg-dev file
)

case "$what" in
  demo) packages=("${demo_packages[@]}") ;;
  test) packages=("${demo_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [demo|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" != "installed" ]; then
    missing+=("$p")
  fi
done

# node and npm may come from elsewhere than Debian (a newer Node.js); either is fine.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  kept=()
  for p in "${missing[@]}"; do
    case "$p" in nodejs|npm) ;; *) kept+=("$p") ;; esac
  done
  missing=("${kept[@]+"${kept[@]}"}")
fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything the '$what' lanes need is installed."
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "install-deps: these packages are missing and this user cannot install them (not root, no sudo):" >&2
  echo "  ${missing[*]}" >&2
  echo "install-deps: install them, or run as root: apt-get install -y ${missing[*]}" >&2
  exit 1
fi

if ! command -v apt-get >/dev/null 2>&1; then
  echo "install-deps: apt-get is not here (not a Debian machine?); install by hand: ${missing[*]}" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update </dev/null
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y "${missing[@]}" </dev/null
