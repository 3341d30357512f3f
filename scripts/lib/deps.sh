# Installs the Debian packages the build and the tests need, only when some are missing.
# Sourced by scripts/run and scripts/test.
ZERN_PACKAGES=(
  build-essential cmake ninja-build pkg-config clang-format
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev libssl-dev openssl libsodium-dev
  nlohmann-json3-dev libarchive-dev libkeyutils-dev libbrotli-dev brotli libfmt-dev
  libgtest-dev libgmock-dev googletest libcpp-httplib-dev minisign zip
  openjdk-17-jdk-headless
  xvfb xauth x11-utils libxtst-dev webkit2gtk-driver dbus dbus-x11
)

# Installs those of the given Debian packages that are not installed yet.
zern_apt_install_missing() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
}

zern_install_deps() {
  local packages=("${ZERN_PACKAGES[@]}")
  # Node.js may come from another packaging that already carries npm (and conflicts with
  # Debian's npm package): only a machine without npm gets Debian's.
  command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
  zern_apt_install_missing "${packages[@]}"
}

zern_configure() {
  # zern_configure BUILD_DIR [cmake args...]
  local dir="$1"
  shift
  cmake -S "$ZERN_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
}

# Packages only the benchmarks use (bench/): a fast loopback HTTPS server to serve their files,
# so that the host is not what is measured. Not needed to build, run or test the launcher.
ZERN_BENCH_PACKAGES=(nginx-light openssl curl time)

zern_install_bench_deps() {
  zern_apt_install_missing "${ZERN_BENCH_PACKAGES[@]}"
}
