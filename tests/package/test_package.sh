#!/usr/bin/env bash
# The Debian package, from the already-built normal build (build/default):
#   1. it builds, and lintian finds no error in it;
#   2. its desktop entry passes desktop-file-validate;
#   3. unpacked into a temporary root (so its prefix is not /usr), the station
#      builds the images (--build) and programs simulated boards (--headless)
#      with HOME and XDG_DATA_HOME in the temporary folder: the station folder
#      is made from the template, the boards hold the built images, and nothing
#      under the unpacked usr/ changed;
#   4. a second start after a data file was changed and the template got a
#      changed and a new file: the changed file is kept and named, the new one
#      appears;
#   5. the build tree is as it was.
# Everything happens in one temporary folder, removed at the end (ZVRK_KEEP=1 keeps it).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
tree="$root/build/default"
pkg=zelvor-station

tmp="$(mktemp -d "${TMPDIR:-/tmp}/zvrk_package.XXXXXX")"
SIM_PID=""
cleanup() {
  if [ -n "$SIM_PID" ]; then kill "$SIM_PID" 2>/dev/null || true; wait "$SIM_PID" 2>/dev/null || true; fi
  if [ "${ZVRK_KEEP:-0}" = 1 ]; then echo "package test: files kept in $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT

failures=0
fail() {
  echo "package test: FAIL: $*" >&2
  failures=$((failures + 1))
}
step() { echo "package test: $*"; }

touch "$tmp/stamp"  # file times in nanoseconds: anything written after it is newer

step "building the package"
bash "$root/scripts/package" --no-build "$tmp/pkg" >"$tmp/package.out" 2>&1 || {
  cat "$tmp/package.out" >&2
  fail "the package did not build"
  exit 1
}
deb="$(sed -n 's/^package: //p' "$tmp/package.out" | tail -n 1)"
step "$(basename "$deb"), $(du -k "$deb" | cut -f1) KiB"

step "lintian"
if lintian --fail-on error --tag-display-limit 0 "$deb" >"$tmp/lintian.out" 2>&1; then
  :
else
  fail "lintian reports errors"
fi
sed 's/^/  /' "$tmp/lintian.out"

depends="$(dpkg-deb -f "$deb" Depends)"
step "Depends: $depends"
for lib in libc6 libstdc++6 libssl3 libqt6widgets6; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib (dpkg-shlibdeps)"
done

unpacked="$tmp/root"
dpkg-deb -x "$deb" "$unpacked"
for f in usr/bin/zelvor_mass_production_tool usr/bin/zvrk_eflash_loader usr/bin/zvrk_img_create \
  usr/bin/zvrk_img_loader usr/bin/zvrk_console usr/bin/zvrk_board_sim usr/bin/zvrk_records usr/bin/zvrk_line_report \
  usr/lib/$pkg/sim/libzvrk_sim_jlinkarm.so usr/lib/$pkg/sim/zvrk_sim_jlink_commander usr/lib/$pkg/sim/zvrk_openocd_sim \
  usr/share/$pkg/common/flash_config/zv320/W25Q16_ef4015.conf \
  usr/share/$pkg/zv320/eflash_loader/eflash_loader_zv320.bin usr/share/$pkg/zv21x/eflash_loader/eflash_loader_zv21x.bin \
  usr/share/man/man1/zelvor_mass_production_tool.1.gz usr/share/applications/$pkg.desktop \
  usr/share/icons/hicolor/scalable/apps/$pkg.svg usr/lib/udev/rules.d/60-$pkg.rules \
  usr/share/doc/$pkg/copyright usr/share/doc/$pkg/changelog.gz; do
  [ -f "$unpacked/$f" ] || fail "the package lacks $f"
done
zcat "$unpacked/usr/share/man/man1/zvrk_img_create.1.gz" | grep -q 'chipname=NAME' ||
  fail "the man page of zvrk_img_create does not hold its --help"

step "desktop-file-validate"
desktop-file-validate "$unpacked/usr/share/applications/$pkg.desktop" || fail "the desktop entry is not valid"

sums() { (cd "$unpacked" && find usr -type f -print0 | sort -z | xargs -0 sha256sum); }
sums >"$tmp/usr.before"

# A plain user's start: home and data in the temporary folder, no data tree named.
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/xdg"
unset ZVRK_APP_DIR
mkdir -p "$HOME"
station="$XDG_DATA_HOME/$pkg"
BIN="$unpacked/usr/bin"
work="$tmp/work"
mkdir -p "$work"

# Development mode (the loader configuration's own file list), UART at 2,000,000 baud.
write_settings() {
  local file="$1"
  shift
  local ports=("$@")
  {
    echo "[param]"
    echo 'mfg_chip = "ZV320/322"'
    echo 'mfg_interface = "Uart"'
    echo "mfg_uartspeed = 4"
    echo "mfg_jlinkspeed = 1"
    echo "mfg_mode = 1"
    for n in 1 2 3 4 5 6 7 8; do
      local port="${ports[$((n - 1))]:-}"
      if [ -n "$port" ]; then echo "mfg_task${n}enable = true"; else echo "mfg_task${n}enable = false"; fi
      echo "mfg_task${n}uart = \"$port\""
      echo "mfg_task${n}serialno = \"\""
    done
    echo "mfg_encrypt = 0"
    echo "mfg_auto = false"
    echo "mfg_flash = false"
    echo "mfg_efuse = false"
    echo 'mfg_address = "0x0000"'
    echo 'mfg_imgpath_flash = ""'
    echo 'mfg_imgpath_efuse = ""'
  } >"$file"
}

step "--build from the unpacked package"
write_settings "$work/config.toml"
if (cd "$work" && "$BIN/zelvor_mass_production_tool" --build) >"$tmp/build1.out" 2>&1; then
  :
else
  cat "$tmp/build1.out" >&2
  fail "--build failed"
fi
[ -d "$station/common/flash_config" ] || fail "no station folder made from the template in $station"
grep -q "station folder $station made from $unpacked/usr/share/$pkg" "$tmp/build1.out" ||
  fail "the first start did not say where the station folder came from"

conf="$station/zv320/eflash_loader/eflash_loader_cfg.conf"
files="$(sed -n 's/^file *= *//p' "$conf" | head -n 1)"
addrs="$(sed -n 's/^address *= *//p' "$conf" | head -n 1)"
mapfile -t PAIRS < <(paste -d' ' <(tr -s ' ' '\n' <<<"$files") <(tr -s ' ' '\n' <<<"$addrs"))
for pair in "${PAIRS[@]}"; do
  read -r f _ <<<"$pair"
  [ -f "$station/$f" ] && [ "$station/$f" -nt "$tmp/stamp" ] || fail "--build did not write $f in the station folder"
done

step "--headless on two simulated boards"
"$BIN/zvrk_board_sim" --family zv320 --boards 2 --ports-file "$tmp/ports.txt" --dump "$tmp/dump" >"$tmp/sim.out" 2>&1 &
SIM_PID=$!
for _ in $(seq 1 250); do
  [ -f "$tmp/ports.txt" ] && break
  kill -0 "$SIM_PID" 2>/dev/null || break
  sleep 0.02
done
PORTS=()
if [ -f "$tmp/ports.txt" ]; then
  while read -r _ _ path; do PORTS+=("$path"); done <"$tmp/ports.txt"
else
  cat "$tmp/sim.out" >&2
  fail "zvrk_board_sim did not start"
fi
write_settings "$work/config.toml" "${PORTS[@]}"
if (cd "$work" && "$BIN/zelvor_mass_production_tool" --headless) >"$tmp/headless.out" 2>&1; then
  :
else
  cat "$tmp/headless.out" >&2
  fail "--headless failed"
fi
kill -TERM "$SIM_PID"
wait "$SIM_PID" || true
SIM_PID=""
grep -q "summary: \[Task1\] 成功 \[Task2\] 成功" "$tmp/headless.out" || fail "the slots did not both succeed"
for i in "${!PORTS[@]}"; do
  for pair in "${PAIRS[@]}"; do
    read -r f a <<<"$pair"
    dump="$tmp/dump/board$i/flash_$(printf '%08x' "$((16#$a))").bin"
    cmp -s "$dump" "$station/$f" || fail "board $i does not hold $f at 0x$a"
  done
done
[ -f "$work/config.toml" ] && [ -d "$work/log" ] || fail "config.toml and log/ are not in the working directory"

sums >"$tmp/usr.after"
diff -u "$tmp/usr.before" "$tmp/usr.after" >&2 || fail "files under the unpacked usr/ changed"

step "second start after a data file changed and the template got a new file"
cfg_rel=zv320/eflash_loader/eflash_loader_cfg.conf
echo "# tuned on line 3" >>"$station/$cfg_rel"
cp "$station/$cfg_rel" "$tmp/changed.conf"
echo "# the template's next version" >>"$unpacked/usr/share/$pkg/$cfg_rel"
new_rel=common/flash_config/zv320/ZVTEST_aa4015.conf
cp "$unpacked/usr/share/$pkg/common/flash_config/zv320/W25Q16_ef4015.conf" "$unpacked/usr/share/$pkg/$new_rel"
write_settings "$work/config.toml"
if (cd "$work" && "$BIN/zelvor_mass_production_tool" --build) >"$tmp/build2.out" 2>&1; then
  :
else
  cat "$tmp/build2.out" >&2
  fail "the second --build failed"
fi
cmp -s "$station/$cfg_rel" "$tmp/changed.conf" || fail "the changed $cfg_rel was overwritten"
[ "$(grep -c "kept your changed files in $station" "$tmp/build2.out")" = 1 ] &&
  grep "kept your changed files" "$tmp/build2.out" | grep -q ": $cfg_rel\$" ||
  fail "the second start did not name the kept file in one line"
cmp -s "$station/$new_rel" "$unpacked/usr/share/$pkg/$new_rel" || fail "the new template file did not appear"

step "--app-dir names another data tree"
other="$tmp/other"
cp -r "$unpacked/usr/share/$pkg" "$other"
find "$station" -type f -printf '%P %s %T@\n' | sort >"$tmp/station.before"
if (cd "$work" && "$BIN/zelvor_mass_production_tool" --app-dir "$other" --build) >"$tmp/build3.out" 2>&1; then
  :
else
  cat "$tmp/build3.out" >&2
  fail "--build --app-dir failed"
fi
for pair in "${PAIRS[@]}"; do
  read -r f _ <<<"$pair"
  [ -f "$other/$f" ] || fail "--build --app-dir did not write $f there"
done
find "$station" -type f -printf '%P %s %T@\n' | sort | diff -q "$tmp/station.before" - >/dev/null ||
  fail "--build --app-dir changed the station folder"

step "the build tree"
# Only the install record that every install (cpack's too) writes into the build tree.
changed="$(find "$tree" -newer "$tmp/stamp" -type f ! -name install_manifest.txt | head -n 20)"
[ -z "$changed" ] || fail "the package test changed the build tree: $changed"

if [ "$failures" -eq 0 ]; then
  echo "package test: passed"
  exit 0
fi
echo "package test: $failures failure(s)"
exit 1
