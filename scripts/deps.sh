# Sourced by the project's scripts: makes sure the Debian packages the project needs are present.

# What building the programs needs (ISA-L's igzip compresses the fast PNG output, libdeflate
# the smallest; libzip reads the OpenRaster files that laminor-import takes; xxHash digests the
# inputs that --update's build log records).
LAMINOR_BUILD_PACKAGES=(g++ cmake ninja-build pkg-config libpng-dev zlib1g-dev libdeflate-dev
  libisal-dev libxml2-dev libzip-dev libxxhash-dev)
# What the tests need on top: GoogleTest; clang and its runtime for the fuzz harnesses;
# clang-format and clang-tidy for the source checks; GNU time; dpkg-dev (dpkg-shlibdeps, for
# the Debian package), lintian (which checks it) and groff-base (groff, for the manual pages)
# for the packaging tests; a browser with Japanese fonts for the gallery test, and node for the
# sprite sheet test that drives it (its npm packages: ensure_browser_test_packages); locales
# (the ja_JP source and the SHIFT_JIS character map) to make the tests' Shift_JIS locale;
# strace, to see that no file outside the documents is looked at.
LAMINOR_TEST_PACKAGES=(libgtest-dev clang libclang-rt-14-dev clang-format-14 clang-tidy-14 time
  dpkg-dev lintian groff-base chromium fonts-noto-cjk locales strace nodejs)
# What the fuzz command and the benchmark need on top of the build.
LAMINOR_FUZZ_PACKAGES=(clang libclang-rt-14-dev)
LAMINOR_BENCH_PACKAGES=(time)

# ensure_packages build|test|fuzz|bench: installs the packages that this use needs and that are
# missing, when running as root; otherwise prints the install line and stops the calling
# script. Every use includes the build's packages.
ensure_packages() {
  local use=${1:-test}
  local wanted=("${LAMINOR_BUILD_PACKAGES[@]}")
  case $use in
    build) ;;
    test) wanted+=("${LAMINOR_TEST_PACKAGES[@]}") ;;
    fuzz) wanted+=("${LAMINOR_FUZZ_PACKAGES[@]}") ;;
    bench) wanted+=("${LAMINOR_BENCH_PACKAGES[@]}") ;;
    *)
      echo "ensure_packages: unknown use '$use' (build, test, fuzz or bench)" >&2
      exit 1
      ;;
  esac
  local missing=()
  local package
  for package in "${wanted[@]}"; do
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

# Installs the npm packages of the browser tests (PixiJS and puppeteer-core, which drives the
# system's chromium and downloads no browser) into tests/browser/node_modules from the lock
# file, unless they are there already; npm itself from Debian when the node in use has none.
ensure_browser_test_packages() {
  local dir=tests/browser
  if [ -f "$dir/node_modules/.package-lock.json" ] &&
    [ "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ]; then
    return 0
  fi
  if ! command -v npm >/dev/null 2>&1; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "npm is missing. Install it with:" >&2
      echo "  sudo apt-get install -y npm" >&2
      exit 1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends npm
  fi
  echo "Installing the browser tests' npm packages in $dir" >&2
  (cd "$dir" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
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
