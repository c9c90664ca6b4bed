#!/usr/bin/env bash
# Installs the Debian packages a task needs, skipping those already present.
# Usage: tools/install-deps.sh <group>...
#   groups: demo test native interop hardening check arm64 pipeline windows
set -euo pipefail

declare -A groups=(
  # The demo builds and installs the vignette too (knitr, rmarkdown, pandoc)
  [demo]="r-base-dev r-cran-askpass r-cran-cli zlib1g-dev r-cran-knitr r-cran-rmarkdown pandoc"
  [native]="g++ cmake make libgtest-dev libbenchmark-dev nlohmann-json3-dev zlib1g-dev"
  # strace delivers a signal at a chosen system call in one R test; the
  # tests of keys that travel use a keyring (file backend) and workers
  [test]="r-base-dev r-cran-askpass r-cran-cli r-cran-testthat zlib1g-dev strace r-cran-keyring r-cran-future r-cran-future.apply"
  [interop]="age nodejs npm bsdutils"
  [hardening]="clang libclang-rt-14-dev valgrind"
  # Building the vignette, R CMD check --as-cran, which needs qpdf
  # wherever a package has built documentation (inst/doc), and roxygen2,
  # which makes the help pages from the comments in R/
  [check]="r-cran-knitr r-cran-rmarkdown pandoc qpdf r-cran-roxygen2 r-cran-keyring r-cran-future r-cran-future.apply"
  # Building targets, crew and their dependencies from CRAN
  # (tools/install-cran.R): nanonext builds its bundled libraries with cmake
  [pipeline]="r-base-dev cmake"
  # The arm64 build (make arm64): the cross compiler, qemu to run its
  # programs, GoogleTest's sources to build for that target, and zlib for
  # arm64 (Debian's multiarch package; the test suites inflate compressed
  # vectors with it)
  [arm64]="g++-aarch64-linux-gnu qemu-user-static googletest zlib1g-dev:arm64"
  # Windows x64 from this machine (make windows): mingw-w64 with POSIX
  # threads, its zlib, GoogleTest's sources to build for it, and wine64 to
  # run what it builds
  [windows]="g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest wine64 cmake make"
)

want=()
for g in "$@"; do
  [ -n "${groups[$g]+x}" ] || { echo "install-deps: unknown group '$g'" >&2; exit 2; }
  read -r -a pkgs <<< "${groups[$g]}"
  want+=("${pkgs[@]}")
done

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    # node and npm may come from outside Debian's packages; a working
    # command is as good as the package.
    case "$p" in
      nodejs) command -v node >/dev/null 2>&1 && continue ;;
      npm) command -v npm >/dev/null 2>&1 && continue ;;
    esac
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# A package of another architecture (name:arch) needs that architecture
# known to dpkg before apt-get update fetches its lists.
for p in "${missing[@]}"; do
  case "$p" in
    *:*)
      arch=${p##*:}
      if [ "$arch" != "$(dpkg --print-architecture)" ] &&
         ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        $sudo dpkg --add-architecture "$arch"
      fi
      ;;
  esac
done
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
