#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages a lane needs and the machine lacks.
#
#   scripts/install-deps.sh [demo|test]     (default: test)
#
# demo: what the library and the zklog tool need to build.
# test: every lane of `make test` as well (GoogleTest, MinGW-w64 and Wine,
#       llvm-dlltool and lld-link for the Windows kit's .lib and the MSVC-ABI host,
#       clang for the sanitizer and fuzz lanes, the viewer's browser, rsyslog
#       for forwarding, pytest for the Python module, the packaging tools:
#       lintian, and zsh and man-db for the completion and man page checks).
# Checks with dpkg first; runs `apt-get update` once and `apt-get install -y`
# only for what is missing, as root or through sudo. Prints what it installs.
set -euo pipefail

what=${1:-test}

demo_packages=(
  cmake ninja-build g++ make pkgconf
  libcli11-dev nlohmann-json3-dev libcpp-httplib-dev libgnutls28-dev libutf8proc-dev
)
test_packages=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev valgrind
  g++-mingw-w64-x86-64 gcc-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine64
  clang libclang-rt-14-dev llvm lld
  rsyslog rsyslog-relp rsyslog-gnutls openssl
  chromium nodejs npm
  python3 python3-pytest python3-pip python3-setuptools
  dpkg-dev file lintian zsh man-db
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

# After the packages (below): what the cross build and the viewer's tests
# need beyond them.
#  - cpp-httplib as one header for the MinGW build of the viewer DLL: Debian's
#    libcpp-httplib-dev holds the declarations and a Linux library only, so the
#    whole header comes from the Debian source package of the installed
#    version (apt checks it against the signed archive index), unpacked into
#    /usr/local/src/cpp-httplib.
#  - utf8proc's C sources for the MinGW build of the record library (case
#    folding and text width), the same way from the source package of the
#    installed libutf8proc-dev, into /usr/local/src/utf8proc.
#  - puppeteer-core and axe-core for the browser test, from viewer/tests/browser's
#    package-lock.json (it drives Debian's chromium and downloads no browser).
repo=$(cd "$(dirname "$0")/.." && pwd)
httplib_dir=/usr/local/src/cpp-httplib
utf8proc_dir=/usr/local/src/utf8proc
browser_dir=$repo/viewer/tests/browser

# unpack_source BINARY-PACKAGE SOURCE-PACKAGE DIR FILE...: the FILEs of the
# source package of the installed BINARY-PACKAGE's version, copied into DIR.
unpack_source() {
  local binary=$1 source=$2 dir=$3
  shift 3
  local version
  version=$(dpkg-query -W -f='${Version}' "$binary" 2>/dev/null || true)
  if [ -z "$version" ] || [ "$(cat "$dir/.version" 2>/dev/null)" = "$version" ]; then
    return 0
  fi
  echo "install-deps: unpacking the $source $version source package into $dir"
  local work
  work=$(mktemp -d)
  mkdir -p "$work/lists/partial" "$work/parts"
  # The machine's own archives, as source archives, in a private apt state.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed 's/^Types: deb$/Types: deb-src/' "$f" > "$work/parts/$(basename "$f")"
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > "$work/parts/main.list"
  fi
  local apt=(apt-get -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$work/parts"
             -o Dir::State::Lists="$work/lists" -o APT::Sandbox::User=root)
  "${sudo[@]}" "${apt[@]}" update -qq </dev/null
  (cd "$work" && "${sudo[@]}" "${apt[@]}" source --download-only -qq "$source=$version" </dev/null)
  # apt has checked the files against the archive's signed index.
  (cd "$work" && dpkg-source --no-check -x ./*.dsc src >/dev/null)
  "${sudo[@]}" mkdir -p "$dir"
  for f in "$@"; do
    "${sudo[@]}" cp "$work/src/$f" "$dir/"
  done
  echo "$version" | "${sudo[@]}" tee "$dir/.version" >/dev/null
  rm -rf "$work"
}

viewer_extras() {
  [ "$what" = test ] || return 0
  unpack_source libcpp-httplib-dev cpp-httplib "$httplib_dir" httplib.h LICENSE
  unpack_source libutf8proc-dev utf8proc "$utf8proc_dir" utf8proc.c utf8proc.h utf8proc_data.c LICENSE.md
  if [ -f "$browser_dir/package-lock.json" ] && command -v npm >/dev/null 2>&1; then
    if [ ! -d "$browser_dir/node_modules" ] || [ "$browser_dir/package-lock.json" -nt "$browser_dir/node_modules" ]; then
      echo "install-deps: npm ci in viewer/tests/browser"
      (cd "$browser_dir" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
      touch "$browser_dir/node_modules"
    fi
  elif [ -f "$browser_dir/package.json" ] && command -v npm >/dev/null 2>&1; then
    echo "install-deps: npm install in viewer/tests/browser (writes package-lock.json)"
    (cd "$browser_dir" && PUPPETEER_SKIP_DOWNLOAD=1 npm install --no-audit --no-fund --loglevel=error)
  fi
}

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  sudo=()
fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything the '$what' lanes need is installed."
  viewer_extras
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
viewer_extras
