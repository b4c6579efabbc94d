#!/usr/bin/env bash
# Builds falcosecurity-libs (static libsinsp, libscap and libpman with the modern BPF probe built in)
# from Debian's source package into a cache outside the source tree, where the project's CMake finds
# it through pkg-config. The install directory is keyed by a hash of this script and its patches, so
# a changed recipe builds anew while an unchanged one is reused at once.
#
# Usage: build-falcosecurity-libs.sh                 build unless the cache already holds this recipe
#        build-falcosecurity-libs.sh --print-prefix  print the install prefix for this recipe and exit
#
# Debian 12's own binary package is a 2022 snapshot without the modern BPF engine, so the source
# comes from the next release's suite through a private apt configuration under the cache directory;
# the machine's apt configuration and state are left alone.
set -Eeuo pipefail

readonly upstream_version=0.20.0
readonly source_suite=trixie
readonly driver_name=vlct-falco

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly here
readonly patch_dir=$here/patches/falcosecurity-libs
readonly cache_root=/var/cache/ombrel

say() { echo "falcosecurity-libs: $*"; }
die() {
    echo "falcosecurity-libs: error: $*" >&2
    exit 1
}
trap 'echo "falcosecurity-libs: error: command failed (line $LINENO): $BASH_COMMAND" >&2' ERR

recipe_key() {
    (cd "$here" && sha256sum build-falcosecurity-libs.sh patches/falcosecurity-libs/*.patch) |
        sha256sum | cut -c1-16
}

readonly prefix=$cache_root/falcosecurity-libs-$(recipe_key)

case "${1:-}" in
    --print-prefix)
        echo "$prefix"
        exit 0
        ;;
    "") ;;
    *) die "unknown argument '$1' (usage: $0 [--print-prefix])" ;;
esac

is_installed() { [ -f "$prefix/lib/pkgconfig/libsinsp.pc" ]; }

if is_installed; then
    say "cached at $prefix"
    exit 0
fi

[ "$(id -u)" -eq 0 ] || die "building needs root (it writes $cache_root); run scripts/setup.sh as root"
for tool in apt-get apt-cache dpkg-source cmake ninja clang bpftool patch flock sha256sum strip; do
    command -v "$tool" >/dev/null || die "'$tool' is missing; scripts/setup.sh installs it"
done

mkdir -p "$cache_root"
exec 9>"$cache_root/falcosecurity-libs.lock"
if ! flock -n 9; then
    say "waiting for another build to finish"
    flock -w 3600 9 || die "another build held $cache_root/falcosecurity-libs.lock for an hour"
fi
if is_installed; then
    say "cached at $prefix (built by a concurrent run)"
    exit 0
fi

started=$(date +%s)
work=$(mktemp -d "$cache_root/falcosecurity-libs-work.XXXXXX")
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
readonly log=$cache_root/falcosecurity-libs-build.log
: >"$log"

# Runs a stage's command with its output in the log; shows the log's end when it fails.
run_logged() {
    local stage=$1
    shift
    if ! "$@" >>"$log" 2>&1; then
        tail -n 40 "$log" >&2
        die "$stage failed; full log: $log"
    fi
}

# --- source -----------------------------------------------------------------------------------

# The archive address of the machine's own Debian release, from its deb822 or one-line sources.
debian_mirror() {
    local codename uri=""
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ -n "$codename" ] || die "cannot tell the Debian release from /etc/os-release"
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        uri=$(awk -v suite="$codename" '
            function flush() {
                if (!found && uris != "" && has_suite) { print uris; found = 1 }
                uris = ""; has_suite = 0
            }
            /^[[:space:]]*$/ { flush(); next }
            /^[[:space:]]*#/ { next }
            tolower($1) == "uris:" { uris = $2 }
            tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == suite) has_suite = 1 }
            END { flush() }' /etc/apt/sources.list.d/debian.sources)
    fi
    if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
        uri=$(awk -v suite="$codename" '
            $1 == "deb" || $1 == "deb-src" {
                i = 2
                if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                if ($(i + 1) == suite) { print $i; exit }
            }' /etc/apt/sources.list)
    fi
    [ -n "$uri" ] || die "no '$codename' entry in /etc/apt/sources.list.d/debian.sources or /etc/apt/sources.list"
    echo "${uri%/}"
}

readonly source_dir=$cache_root/falcosecurity-libs-source
readonly apt_dir=$cache_root/falcosecurity-libs-apt

cached_dsc() {
    [ -d "$source_dir" ] || return 0
    find "$source_dir" -maxdepth 1 -name "falcosecurity-libs_${upstream_version}-*.dsc" | sort -V | tail -n 1
}

fetch_source() {
    local mirror keyring signed_by="" version download
    mirror=$(debian_mirror)
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    [ -f "$keyring" ] && signed_by="[signed-by=$keyring] "
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    echo "deb-src ${signed_by}${mirror} ${source_suite} main" >"$apt_dir/sources.list"
    local apt_options=(
        -o "Dir::Etc::sourcelist=$apt_dir/sources.list"
        -o "Dir::Etc::sourceparts=-"
        -o "Dir::State::Lists=$apt_dir/lists"
        -o "Dir::Cache=$apt_dir/cache"
    )

    say "reading the ${source_suite} source index from ${mirror}"
    run_logged "apt-get update" apt-get "${apt_options[@]}" update
    version=$(apt-cache "${apt_options[@]}" showsrc falcosecurity-libs 2>>"$log" |
        awk '$1 == "Version:" { print $2 }' | grep -E "^${upstream_version//./\\.}-" | sort -V | tail -n 1 || true)
    [ -n "$version" ] || die "the ${source_suite} suite offers no falcosecurity-libs ${upstream_version}"

    say "downloading the source package falcosecurity-libs ${version}"
    download=$(mktemp -d "$cache_root/falcosecurity-libs-download.XXXXXX")
    # apt drops to its _apt user for downloads when that user may write the target directory.
    if id _apt >/dev/null 2>&1; then chown _apt "$download" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"; fi
    if ! (cd "$download" && apt-get "${apt_options[@]}" source --download-only "falcosecurity-libs=${version}") >>"$log" 2>&1; then
        rm -rf "$download"
        tail -n 20 "$log" >&2
        die "downloading the source package failed; full log: $log"
    fi
    mkdir -p "$source_dir"
    # The tarballs first and the .dsc last, so that a .dsc in the cache means a complete download.
    find "$download" -maxdepth 1 -type f ! -name '*.dsc' -exec mv -f {} "$source_dir/" \;
    find "$download" -maxdepth 1 -type f -name '*.dsc' -exec mv -f {} "$source_dir/" \;
    rm -rf "$download"
}

dsc=$(cached_dsc)
if [ -z "$dsc" ]; then
    fetch_source
    dsc=$(cached_dsc)
    [ -n "$dsc" ] || die "the download left no .dsc in $source_dir"
else
    say "using the downloaded source $(basename "$dsc")"
fi

say "unpacking $(basename "$dsc")"
src=$work/src
run_logged "unpacking the source" dpkg-source --skip-patches -x "$dsc" "$src"

# Of Debian's patches only the two upstream fixes of pull request 2337 apply to this build; the
# rest concern the kernel module package, 32-bit and MIPS builds, and the library's own tests.
say "applying patches"
shopt -s nullglob
debian_patches=("$src"/debian/patches/PR-2337-*.patch)
[ ${#debian_patches[@]} -eq 2 ] ||
    die "expected Debian's two PR-2337 patches in $(basename "$dsc"), found ${#debian_patches[@]}"
own_patches=("$patch_dir"/*.patch)
shopt -u nullglob
for p in "${debian_patches[@]}" "${own_patches[@]}"; do
    echo "applying $p" >>"$log"
    run_logged "applying $(basename "$p")" patch -d "$src" -p1 --forward --batch --no-backup-if-mismatch -i "$p"
done

# --- build ------------------------------------------------------------------------------------

build=$work/build
stage=$work/install
cmake_options=(
    -G Ninja
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX="$stage"
    -DFALCOSECURITY_LIBS_VERSION="$upstream_version"
    -DDRIVER_VERSION="$upstream_version"
    -DDRIVER_NAME="$driver_name"
    # Also leaves out the gVisor engine and container metadata.
    -DMINIMAL_BUILD=ON
    -DUSE_BUNDLED_DEPS=OFF
    -DBUILD_SHARED_LIBS=OFF
    -DENABLE_PIC=ON
    -DBUILD_DRIVER=OFF
    -DBUILD_LIBSCAP_MODERN_BPF=ON
    -DENABLE_ENGINE_BPF=OFF
    # The test_input engine is normally tied to the library's own test targets; keep the engine.
    -DCREATE_TEST_TARGETS=OFF
    -DHAS_ENGINE_TEST_INPUT=ON
    -DBUILD_LIBSCAP_EXAMPLES=OFF
    -DBUILD_LIBSINSP_EXAMPLES=OFF
)
say "configuring"
run_logged "configuring" cmake -S "$src" -B "$build" "${cmake_options[@]}"

jobs=$(nproc)
say "compiling with $jobs jobs (about 1.5 min on 8 cores, 4-5 min on 2)"
run_logged "compiling" cmake --build "$build" --parallel "$jobs"

say "installing"
run_logged "installing" cmake --install "$build"

# The archives carry the library's -ggdb debug information (about 150 MB); every program and test
# that links them would copy it.
run_logged "stripping debug information" strip --strip-debug "$stage"/lib/*.a

# The generated pkg-config files are wrong for this static build: libbpf comes out as "-llbpf"
# without libelf, an object library that has no archive of its own is listed, threads are missing,
# and the headers need the MINIMAL_BUILD definition the library was compiled with (it changes the
# layout of its classes).
say "fixing the pkg-config files"
scap_pc=$stage/lib/pkgconfig/libscap.pc
sinsp_pc=$stage/lib/pkgconfig/libsinsp.pc
[ -f "$scap_pc" ] && [ -f "$sinsp_pc" ] || die "the install has no libscap.pc/libsinsp.pc"
sed -i -E \
    -e '/^Libs:/ s/(^| )-llbpf( |$)/\1-lbpf -lelf\2/g' \
    -e '/^Libs:/ s/ -lscap_savefile_converter( |$)/\1/g' \
    -e '/^Libs:/ s/$/ -lpthread/' \
    "$scap_pc"
sed -i -E -e '/^Cflags:/ s/^Cflags:/Cflags: -DMINIMAL_BUILD/' "$sinsp_pc"
grep -q -- '-lbpf -lelf' "$scap_pc" || die "libscap.pc has no libbpf entry to fix: $(grep '^Libs:' "$scap_pc")"
! grep -Eq -- '-llbpf|-lscap_savefile_converter' "$scap_pc" || die "libscap.pc still names a library that does not exist"
for lib in sinsp scap pman scap_engine_modern_bpf scap_engine_test_input; do
    [ -f "$stage/lib/lib$lib.a" ] || die "the install lacks lib$lib.a"
done

rm -rf "$prefix"
mv "$work/install" "$prefix"
say "installed in $prefix in $(($(date +%s) - started)) s"
