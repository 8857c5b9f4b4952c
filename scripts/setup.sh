#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test Quorvina.
# Idempotent: anything already present is left alone.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libcpp-httplib-dev nlohmann-json3-dev libsqlite3-dev libsqlitecpp-dev sqlite3
  libcairo2-dev libpango1.0-dev libvips-dev libcurl4-openssl-dev libpcre2-dev
  libzip-dev zipcmp zipmerge ziptool libssl-dev libmimalloc-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  fonts-urw-base35 fonts-noto-core poppler-utils
  nodejs npm chromium xdg-utils wrk xvfb desktop-file-utils
  postgresql-15 libpqxx-dev openssl nginx
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node and npm may come from elsewhere than Debian; only ask for them when absent.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if command -v chromium >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]+"${missing[@]}"}"; do [[ "$p" == chromium ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

# A fresh system often runs its own apt at first boot (unattended upgrades, a software centre):
# wait for it rather than fail. DPkg::Lock::Timeout covers dpkg's lock; the package lists' lock
# of `apt-get update` is waited for here, for up to ten minutes in all.
apt_get() {
  local log waited=0
  log=$(mktemp)
  until "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@" 2>"$log"; do
    if grep -qiE 'could not get lock|unable to acquire|is another process using it' "$log" && ((waited < 600)); then
      ((waited == 0)) && echo "Waiting for another package manager to finish..."
      sleep 5
      waited=$((waited + 5))
      continue
    fi
    cat "$log" >&2
    rm -f "$log"
    return 1
  done
  rm -f "$log"
}

if ((${#missing[@]})); then
  echo "Installing system packages: ${missing[*]}"
  SUDO=()
  [[ $(id -u) -eq 0 ]] || SUDO=(sudo)
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages, reinstalled only when the lock file changed.
stamp=node_modules/.quorvina-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want" ]]; then
  npm ci --no-audit --no-fund --omit=optional
  echo "$want" > "$stamp"
fi

# Front-end assets taken from npm packages at set-up time (never committed).
mkdir -p frontend/static/fonts frontend/static/vendor/pdfjs frontend/static/vendor/chartjs
for w in 400 500 600 700; do
  src=node_modules/@fontsource/inter/files/inter-latin-$w-normal.woff2
  dst=frontend/static/fonts/inter-$w.woff2
  cmp -s "$src" "$dst" 2>/dev/null || cp "$src" "$dst"
done
for f in pdf.min.mjs pdf.worker.min.mjs; do
  cmp -s "node_modules/pdfjs-dist/build/$f" "frontend/static/vendor/pdfjs/$f" 2>/dev/null ||
    cp "node_modules/pdfjs-dist/build/$f" "frontend/static/vendor/pdfjs/$f"
done
cmp -s node_modules/chart.js/dist/chart.umd.js frontend/static/vendor/chartjs/chart.umd.js 2>/dev/null ||
  cp node_modules/chart.js/dist/chart.umd.js frontend/static/vendor/chartjs/chart.umd.js
