#!/usr/bin/env bash
# Builds the Debian packages hx5, libhx5host0 and libhx5host-dev from a built tree, with dpkg-dev's own tools
# and in the steps that debhelper takes: each install component into its package's folder under /usr,
# binaries stripped of their debug information, manual pages and changelog compressed, the copyright file,
# a symbols and a shlibs file and the ldconfig trigger for the library, dependencies from dpkg-shlibdeps,
# and files owned by root.
# Usage: packaging/debian/build.sh BUILD_DIR OUT_DIR (the packages land in OUT_DIR, the staging in OUT_DIR/stage)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "$1")
out=$(realpath -m "$2")

# The install component that each package holds.
declare -A component=([hx5]=server [libhx5host0]=lib [libhx5host-dev]=dev)
packages=(libhx5host0 hx5 libhx5host-dev) # the library first: the others' dependencies are read off it

stage=$out/stage
rm -rf "$stage"
mkdir -p "$stage/debian"
cp "$here/control" "$here/changelog" "$stage/debian/"
cd "$stage"

# The changelog's version is the package version; it must be the version the tree was built as.
version=$(dpkg-parsechangelog -S Version)
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
built=$(cached CMAKE_PROJECT_VERSION)
libdir=usr/$(cached CMAKE_INSTALL_LIBDIR)
# A package's libraries belong in the multiarch folder, which a tree takes when it is first configured.
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
if [ "$libdir" != "usr/lib/$triplet" ]; then
  echo "build.sh: $build installs its libraries to /$libdir, not to /usr/lib/$triplet as Debian's packages must;" \
    "configure a fresh tree" >&2
  exit 1
fi
if [ "$version" != "$built" ]; then
  echo "build.sh: packaging/debian/changelog is at version $version, the tree was built as $built" >&2
  exit 1
fi

# A gfortran module file can be read only by the compilers of its format, which Debian names as a virtual
# package (gfortran-mod-N): the package of the module depends on it, after the compiler package that wrote it.
fortrandepends=
mod=$(cached HX5_FORTRAN_MOD)
if [ -n "$mod" ]; then
  compiler=$(dpkg -S "$(realpath "$(cached CMAKE_Fortran_COMPILER)")" 2>/dev/null | cut -d: -f1 || true)
  fortrandepends=${compiler:+$compiler | }$mod
fi

# Strips an ELF file as dh_strip does: shared libraries keep only their dynamic symbols, programs lose
# their debug information, static libraries their debug sections.
stripelf() {
  local f=$1 type
  type=$(file -b "$f")
  case $type in
    *"current ar archive"*)
      strip --strip-debug --remove-section=.comment --remove-section=.note --enable-deterministic-archives "$f" ;;
    *ELF*"shared object"*)
      if [[ $f == *.so* ]]; then
        strip --remove-section=.comment --remove-section=.note --strip-unneeded "$f"
      else
        strip --remove-section=.comment --remove-section=.note "$f"
      fi
      ;;
    *ELF*executable*) strip --remove-section=.comment --remove-section=.note "$f" ;;
  esac
}

for p in "${packages[@]}"; do
  root=debian/$p
  DESTDIR=$stage/$root cmake --install "$build" --prefix /usr --component "${component[$p]}" >/dev/null
  find "$root" -type f -print0 | while IFS= read -r -d '' f; do stripelf "$f"; done

  doc=$root/usr/share/doc/$p
  mkdir -p "$doc"
  cp "$here/copyright" "$doc/copyright"
  gzip -9nc "$here/changelog" >"$doc/changelog.gz"
  if [ -d "$root/usr/share/man" ]; then
    find "$root/usr/share/man" -type f ! -name '*.gz' -exec gzip -9n {} +
  fi

  # Plain files 0644, folders and programs 0755, whatever the umask of the build.
  find "$root" -type d -exec chmod 0755 {} +
  find "$root" -type f -exec chmod 0644 {} +
  if [ -d "$root/usr/bin" ]; then find "$root/usr/bin" -type f -exec chmod 0755 {} +; fi

  mkdir -p "$root/DEBIAN"
  libs=$(find "$root" -type f -name 'lib*.so.*')
  if [ -n "$libs" ]; then
    # The symbols file gives each exported symbol the version that introduced it, for dpkg-shlibdeps.
    dpkg-gensymbols -q -p"$p" -P"$root" -v"$version" -O"$root/DEBIAN/symbols" -e"$libs"
    sed -i '1a * Build-Depends-Package: libhx5host-dev' "$root/DEBIAN/symbols"
    for l in $libs; do
      soname=$(objdump -p "$l" | sed -n 's/^ *SONAME *//p')
      echo "${soname%%.so.*} ${soname##*.so.} $p (>= $version)" >>"$root/DEBIAN/shlibs"
    done
    echo "activate-noawait ldconfig" >"$root/DEBIAN/triggers"
    chmod 0644 "$root/DEBIAN/symbols" "$root/DEBIAN/shlibs" "$root/DEBIAN/triggers"
  fi

  elves=()
  while IFS= read -r -d '' f; do
    file -b "$f" | grep -q 'ELF.*dynamically linked' && elves+=("$f")
  done < <(find "$root" -type f -print0)
  touch "debian/$p.substvars"
  if [ ${#elves[@]} -gt 0 ]; then
    dpkg-shlibdeps -T"debian/$p.substvars" -l"debian/libhx5host0/$libdir" "${elves[@]}"
  fi
  if [ "$p" = libhx5host-dev ]; then echo "fortran:Depends=$fortrandepends" >>"debian/$p.substvars"; fi
  dpkg-gencontrol -p"$p" -P"$root" -T"debian/$p.substvars"

  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
    >"$root/DEBIAN/md5sums"
  chmod 0644 "$root/DEBIAN/md5sums"
  dpkg-deb --root-owner-group -Zxz --build "$root" "$out" >/dev/null
done
ls "$out"/*_"$version"_*.deb
