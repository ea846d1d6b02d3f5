#!/usr/bin/env bash
# The Linux SDK as an application developer gets it (docs/sdk.md):
#   check-install.sh BUILD WORK
# BUILD is a release build of the project (the release preset), WORK a folder made anew.
# - cmake --install into a prefix: the libraries with their SONAME links, the headers, olvt
#   (run from the prefix on the virtual card), the CMake package and olvantra.pc, none of them
#   naming the source or build tree;
# - tools/examples built as a separate project against the prefix, once with find_package and
#   once with pkg-config, and run on the virtual card; the package's version rule and its
#   OLVantra::OLDeviceManager target (package-check/);
# - the Debian package (cpack): its dependencies name the Debian libraries it links, and the
#   example builds and runs against its contents.
set -euo pipefail
build=$(cd "$1" && pwd) work=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
fail() { echo "check-install: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" > "$work/install.log"
# The library folder under the prefix, as the build chose it (GNUInstallDirs).
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
[ -e "$prefix/$libdir/libOLVantraApi.so" ] || fail "no $libdir/libOLVantraApi.so in the prefix"
for lib in OLVantraApi OLDeviceManager OLVantraPlatform; do
  soname=$(readelf -d "$prefix/$libdir/lib$lib.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
  [ "$soname" = "lib$lib.so.1" ] || fail "lib$lib.so has SONAME '$soname'"
  [ -L "$prefix/$libdir/lib$lib.so" ] && [ -L "$prefix/$libdir/$soname" ] ||
    fail "lib$lib.so and $soname are not links"
done
[ -f "$prefix/include/olvantra/OLVantraApi.h" ] || fail "no include/olvantra/OLVantraApi.h"
[ -f "$prefix/$libdir/pkgconfig/olvantra.pc" ] || fail "no olvantra.pc"
# GNUInstallDirs' default documentation folder (its cache entry stays empty unless set).
docdir=share/doc/OLVantra
[ -f "$prefix/$docdir/LICENSE" ] && [ -f "$prefix/$docdir/sdk.md" ] || fail "no LICENSE or sdk.md in $docdir"
[ -f "$prefix/$libdir/cmake/OLVantra/OLVantraConfigVersion.cmake" ] || fail "no OLVantraConfigVersion.cmake"
if grep -rlF -e "$root" -e "$build" "$prefix/$libdir/cmake" "$prefix/$libdir/pkgconfig"; then
  fail "the files above name the source or build tree"
fi
"$prefix/bin/olvt" tour > "$work/tour.txt" || { cat "$work/tour.txt"; fail "the installed olvt's tour failed"; }

# Runs the example built in folder $1 and checks that it saw the virtual card.
run_example() {
  "$1/list_interfaces" > "$1/output.txt" || { cat "$1/output.txt"; fail "$1/list_interfaces failed"; }
  grep -qx '1 interface' "$1/output.txt" && grep -qx 'interface 0: open, 2 tuners' "$1/output.txt" ||
    { cat "$1/output.txt"; fail "$1/list_interfaces did not open the virtual card"; }
}
# Configures, builds and runs the examples against a prefix: consumer FOLDER PREFIX MODE.
consumer() {
  local dir=$work/$1 from=$2 mode=$3
  PKG_CONFIG_PATH=$from/$libdir/pkgconfig \
    cmake -S "$root/tools/examples" -B "$dir" -G Ninja -DCMAKE_PREFIX_PATH="$from" \
          -DOLV_EXAMPLES_FIND="$mode" > "$dir.log" 2>&1 &&
    cmake --build "$dir" >> "$dir.log" 2>&1 || { cat "$dir.log"; fail "the examples ($mode) do not build"; }
  run_example "$dir"
}
consumer examples-package "$prefix" package
consumer examples-pkg-config "$prefix" pkg-config
cmake -S "$here/package-check" -B "$work/package-check" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      > "$work/package-check.log" 2>&1 && cmake --build "$work/package-check" >> "$work/package-check.log" 2>&1 ||
  { cat "$work/package-check.log"; fail "the package check does not build"; }
"$work/package-check/device_manager_check" || fail "device_manager_check failed"
echo "check-install: the installed prefix serves olvt, find_package and pkg-config"

# The Debian package.
(cd "$build" && cpack -B "$work/packages" > "$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/packages/*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for package in libdvbcsa libdvbpsi libstdc++6 libc6; do
  [[ ", $depends" == *", $package"* ]] || fail "the package's Depends ($depends) does not name $package"
done
dpkg-deb -x "$deb" "$work/deb"
consumer examples-deb "$work/deb/usr" package
echo "check-install: the Debian package ($(basename "$deb")) depends on $depends and serves the examples"
