#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing. As root it runs
# apt-get; otherwise it prints the command to run. With --bench it adds the peers that
# bench/processes_peers.py compares the process table with (htop, pidstat) and the load
# bench/history_bytes.py records under (stress-ng, and sadc to compare); neither the build nor
# the tests need them.
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libbenchmark-dev pkg-config
          nlohmann-json3-dev libcli11-dev valgrind libncurses-dev tmux libmicrohttpd-dev prometheus
          prometheus-node-exporter pybind11-dev python3-dev python3-pytest python3-psutil
          python3-setuptools python3-pip libzstd-dev libbpf-dev bpftool protobuf-compiler libprotobuf-dev
          libsnappy-dev libcurl4-openssl-dev victoria-metrics)
[ "${1:-}" = "--bench" ] && packages+=(htop sysstat procps stress-ng)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "Missing packages; run: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
