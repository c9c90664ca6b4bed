#!/usr/bin/env bash
# Windows x64 from this machine: the library and its native suites built
# with mingw-w64 (statically linked) and run under wine64, then the R glue
# (src/host) compiled for Windows against R's headers, compile only, since
# R for Windows cannot run here. Prints one line per suite and a total per
# target.
# Usage: tools/windows.sh <build dir> [jobs]
#        tools/windows.sh run <program.exe> [arguments]   one program under wine,
#                                                         in a prefix set up beforehand
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

# A fresh Wine prefix of this run's own, outside the checkout and removed at
# the end: a prefix maps drive Z: to / through a symbolic link, which R CMD
# build would follow when it copies the checkout. No window, no Mono or
# Gecko installers, one server for every program (its start costs seconds).
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/tarnwell-wine.XXXXXX")
trap '"$wineserver" -k > /dev/null 2>&1; rm -rf "$WINEPREFIX"' EXIT

if [ "${1:-}" = run ]; then
  shift
  # The new prefix is set up by programs of Wine's own (wineboot, rundll32,
  # services) that run for seconds beside the first program and take CPU
  # time from it: set up first, and wait until they have all ended, so that
  # a benchmark has the machine to itself.
  "$wine" wineboot --init > /dev/null 2>&1
  "$wineserver" -w > /dev/null 2>&1
  "$wine" "$@" > "$WINEPREFIX/run.log" 2>&1
  rc=$?
  tr -d '\r' < "$WINEPREFIX/run.log"
  exit $rc
fi

# The suites: one server for all their programs, kept running between them.
"$wineserver" -p > /dev/null 2>&1
build=${1:?build dir}
jobs=${2:-2}
mkdir -p "$build"
build=$(cd "$build" && pwd)
toolchain=$root/tools/mingw-w64.cmake
start=$SECONDS

quiet() {  # runs a step with its output in a log, shown when it fails
  local log=$1
  shift
  "$@" > "$log" 2>&1 || { cat "$log"; echo "windows: FAILED: $*"; exit 1; }
}

# The package's object lists against the sources: Makevars and Makevars.win
# build every file of src/host and the engine's files as CMakeLists.txt
# chooses them per system (platform.cpp and *_posix, *_linux, *_macos for
# POSIX systems, *_win for Windows), no more and no fewer.
makevars_objects() {  # the OBJECTS a Makevars file gives, one a line
  (cd src && make -s -f "$1" -f <(printf 'print:\n\t@echo $(OBJECTS)\n') print) | tr ' ' '\n' | sort
}
source_objects() {  # posix|windows: the objects the sources call for
  local drop='_win\.cpp$'
  [ "$1" = windows ] && drop='(^|/)platform\.cpp$|_(posix|linux|macos)\.cpp$'
  (cd src && ls init.cpp host/*.cpp host/*.c runtime/*.cpp crypto/*.cpp stream/*.cpp \
     format/*.cpp 2> /dev/null) | grep -Ev "$drop" | sed 's/\.c\(pp\)\{0,1\}$/.o/' | sort
}
for sys in posix windows; do
  mv=Makevars
  [ "$sys" = windows ] && mv=Makevars.win
  if ! diff <(source_objects $sys) <(makevars_objects $mv) > "$build/sources.log"; then
    sed -n "s|^< |  missing from src/$mv: |p; s|^> |  in src/$mv, no such source: |p" \
      "$build/sources.log"
    echo "windows: FAILED: src/$mv does not build the sources of $sys systems"
    exit 1
  fi
done
echo "windows sources: src/Makevars and src/Makevars.win build the $(source_objects posix | wc -l) and $(source_objects windows | wc -l) sources of their systems"

# GoogleTest from Debian's sources, for the target.
if [ ! -f "$build/gtest-install/lib/libgtest.a" ]; then
  quiet "$build/gtest.log" cmake -S /usr/src/googletest -B "$build/gtest" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF \
    -DINSTALL_GTEST=ON -DCMAKE_INSTALL_PREFIX="$build/gtest-install"
  quiet "$build/gtest.log" cmake --build "$build/gtest" -j"$jobs"
  quiet "$build/gtest.log" cmake --install "$build/gtest"
fi
# The JSON reader is headers only: the target takes Debian's.
mkdir -p "$build/include"
ln -sfn /usr/include/nlohmann "$build/include/nlohmann"

quiet "$build/configure.log" cmake -S . -B "$build/native" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_TARGET_PREFIX="$build/gtest-install" \
  -DCMAKE_CXX_FLAGS="-isystem $build/include"
quiet "$build/build.log" cmake --build "$build/native" -j"$jobs"
echo "windows: built in $((SECONDS - start)) s"

suite() {  # name, program, then VAR=value settings and --arguments
  local name=$1 exe=$2 log="$build/native/$1.log" envs=() args=() a
  shift 2
  for a in "$@"; do
    case $a in
      --*) args+=("$a") ;;
      *) envs+=("$a") ;;
    esac
  done
  local t0=$SECONDS
  # Into a file, never a pipe: the processes wine starts beside the
  # program (winedevice.exe, ...) keep its output open while the server
  # runs. Lines end in CR LF.
  env "${envs[@]}" "$wine" "$build/native/tests/native/$exe.exe" --gtest_brief=1 "${args[@]}" \
    > "$log" 2>&1
  local rc=$?
  sed -i 's/\r$//' "$log"
  # GoogleTest's closing lines: the cases run, passed and skipped.
  local n p s f
  n=$(sed -n 's/^\[==========\] \([0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' "$log" | tail -n 1)
  p=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$log" | tail -n 1)
  s=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\{0,1\}[.,].*/\1/p' "$log" | tail -n 1)
  n=${n:-0} p=${p:-0} s=${s:-0}
  f=$((n - p - s))
  if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then f=1; fi  # a crash counts as a failure
  echo "$name $p $f $s $((SECONDS - t0))" > "$log.result"
}

# Two lanes, one per core: the suite that runs longest under wine (its
# threads start and end hundreds of times) beside all the others.
t0=$SECONDS
rm -f "$build"/native/*.log.result
suite format_threads_test format_threads_test &
for exe in "$build"/native/tests/native/*_test.exe; do
  name=$(basename "$exe" .exe)
  [ "$name" = format_threads_test ] || suite "$name" "$name"
done
# The choice of variant at load, once more with the portable set forced.
suite crypto_variants_forced_portable crypto_variants_test TARNWELL_SIMD=portable \
  --gtest_filter='Variants.*'
wait
passed=0 failed=0 skipped=0
for r in "$build"/native/*.log.result; do
  read -r name p f s secs < "$r"
  passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
  printf '  %-34s %4d passed, %d failed, %d skipped (%d s)\n' "$name" "$p" "$f" "$s" "$secs"
  if [ "$f" -ne 0 ]; then
    grep -v '^\[       OK \]' "${r%.result}" | tail -n 60
  fi
done
echo "windows native: $passed passed, $failed failed, $skipped skipped under wine ($((SECONDS - t0)) s)"

# The R glue as R on Windows compiles it (-Wall, warnings fatal here).
t0=$SECONDS
cli=$(Rscript -e "cat(system.file('include', package = 'cli'))")
[ -n "$cli" ] || { echo "windows host: the R package cli is not installed"; exit 1; }
hostok=0 hostbad=0
for f in src/init.cpp src/host/*.cpp src/host/*.c; do
  [ -e "$f" ] || continue
  case $f in
    *.c) cc=(x86_64-w64-mingw32-gcc-posix -std=gnu11) ;;
    *) cc=(x86_64-w64-mingw32-g++-posix -std=gnu++17) ;;
  esac
  if "${cc[@]}" -O2 -Wall -Werror -DNDEBUG -Isrc \
       -I/usr/share/R/include -I"$cli" -c "$f" -o /dev/null 2> "$build/host.log"; then
    hostok=$((hostok + 1))
  else
    cat "$build/host.log"
    hostbad=$((hostbad + 1))
  fi
done
echo "windows host: $hostok passed, $hostbad failed: files of src/host compiled for Windows against R's headers ($((SECONDS - t0)) s)"

echo "windows: $((SECONDS - start)) s in all"
[ "$failed" -eq 0 ] && [ "$hostbad" -eq 0 ]
