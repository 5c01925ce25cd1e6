#!/usr/bin/env bash
# Builds both programs, prepares a ready folder ./run/ (the service VANTIK
# and the configuration program PELOMA, PELOMA.ini on unprivileged ports,
# the database) and runs VANTIK in the foreground. Ctrl-C stops it cleanly.
# An existing ./run/PELOMA.ini and database are kept, so entries survive a
# restart.
#   OSTRAPEL_BUILD_DIR  build folder (default: build)
#   OSTRAPEL_RUN_DIR    ready folder (default: run)
#   OSTRAPEL_SKIP_DEPS  set to 1 to skip scripts/deps.sh (tools already there)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${OSTRAPEL_BUILD_DIR:-build}"
run_dir="${OSTRAPEL_RUN_DIR:-run}"

[ "${OSTRAPEL_SKIP_DEPS:-0}" = 1 ] || bash scripts/deps.sh build
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DOSTRAPEL_TESTS=OFF -DOSTRAPEL_BENCH=OFF
cmake --build "$build_dir" -j "$(nproc)" --target VANTIK PELOMA

mkdir -p "$run_dir"
run_dir="$(cd "$run_dir" && pwd)"
for program in VANTIK PELOMA; do
  cp "$build_dir/src/programs/$program" "$run_dir/$program.new"
  mv -f "$run_dir/$program.new" "$run_dir/$program"
done
# The web pages' style sheet, pictures and jQuery.
rm -rf "$run_dir/javascript"
cp -r "$build_dir/src/programs/javascript" "$run_dir/javascript"

if [ ! -f "$run_dir/PELOMA.ini" ]; then
  # A first web administrator password of its own for this folder.
  admin_password="$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  cat > "$run_dir/PELOMA.ini" <<INI
[VANTIK]
WL_AET=OSTRAPEL
WL_Port=11112
HL7Port=2100
WEBPort=8080
DebugLog=0
Authentication_Enabled=1
DeleteOld=0
DeletePACS=0
PACS_AET=PACS
PACS_IP=127.0.0.1
PACS_Port=11113
InitialAdminPassword=$admin_password
[VANTK]
DefaultModality=0
INI
  chmod 600 "$run_dir/PELOMA.ini"
  echo "The first administrator 'admin' gets the password InitialAdminPassword in $run_dir/PELOMA.ini."
fi
"$run_dir/VANTIK" --create-database

setting() { sed -n "s/^$1=//p" "$run_dir/PELOMA.ini" | head -n 1 | tr -d '\r'; }
aet="$(setting WL_AET)"
port="$(setting WL_Port)"
host="$(hostname -I 2>/dev/null | awk '{print $1}' || true)"
host="${host:-127.0.0.1}"

cat <<INFO

Ostrapel worklist service in $run_dir
  Point a modality at:  AE title $aet, host $host (or 127.0.0.1), port $port
  HL7 orders: port $(setting HL7Port)
  Web administration:  http://$host:$(setting WEBPort)/  (or http://127.0.0.1:$(setting WEBPort)/)
    Log in as admin with the first password, InitialAdminPassword in PELOMA.ini:
      grep InitialAdminPassword $run_dir/PELOMA.ini
  Try it (DCMTK's tools: apt-get install dcmtk):
    echoscu -aec $aet 127.0.0.1 $port
    findscu -W -aet MODALITY -aec $aet 127.0.0.1 $port -k 0008,0050 -k 0010,0010 \\
            -k "(0040,0100)[0].Modality=CT" -k "(0040,0100)[0].ScheduledProcedureStepStartDate="
  Log: $run_dir/logs/   Stop: Ctrl-C
  Settings, PACS ping and echo, service restart (as root, with a display):
    $run_dir/PELOMA

INFO
cd "$run_dir"
exec ./VANTIK
