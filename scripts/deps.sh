# Sourced by the project's scripts: makes sure the Debian packages the project needs are present.

# Everything the build, the tests, the demo, the benchmark and the fuzz harnesses need.
LAMINOR_PACKAGES=(g++ cmake ninja-build pkg-config libpng-dev zlib1g-dev libxml2-dev
  libgtest-dev clang libclang-rt-14-dev time)

# Installs the missing packages when running as root; otherwise prints the install line and
# stops the calling script.
ensure_packages() {
  local missing=()
  local package
  for package in "${LAMINOR_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Configures and builds the project in $1 with the sanitizers on (1) or off (0); further
# arguments go to cmake's configure step.
build_project() {
  local build_dir=$1 sanitize=$2
  shift 2
  local type=RelWithDebInfo
  [ "$sanitize" = 1 ] || type=Release
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" \
    -DLAMINOR_SANITIZE="$([ "$sanitize" = 1 ] && echo ON || echo OFF)" "$@" >/dev/null
  cmake --build "$build_dir"
}
