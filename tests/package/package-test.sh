#!/usr/bin/env bash
# Builds the Debian package, has lintian check it (no error or warning may remain), unpacks it
# into a temporary folder (never into the system) and uses what it holds: its control data and
# layout, the packaged programs' help and a short demo, and the JUCE host loading the packaged
# VST3.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
HOST=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL $*"; exit 1; }

(cd "$BUILD" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/*.deb)
echo "package: $(basename "$deb")"
lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 \
  || { cat "$work/lintian.log"; fail "lintian"; }
echo "lintian: $(grep -c . "$work/lintian.log" || true) line(s) of notes below warning level"
dpkg-deb -x "$deb" "$work/root"

[ "$(dpkg-deb -f "$deb" Package)" = kelvora-master ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = 0.3.0 ] || fail "version"
depends=$(dpkg-deb -f "$deb" Depends)
echo "depends: $depends"
# Worked out from what the files link (the C++ and C libraries, OpenGL for the editors), plus
# JACK, which the standalone opens at run time.
for lib in libc6 libjack libgl1 libstdc++6; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib"
done

for f in usr/bin/kelvora usr/bin/kelvora-master usr/share/man/man1/kelvora.1.gz usr/share/man/man1/kelvora-master.1.gz \
         usr/share/doc/kelvora-master/copyright usr/share/doc/kelvora-master/changelog.gz \
         usr/lib/vst3/Kelvora-Master.vst3/Contents/x86_64-linux/Kelvora-Master.so \
         usr/lib/clap/Kelvora-Master.clap \
         usr/lib/lv2/Kelvora-Master.lv2/manifest.ttl usr/lib/lv2/Kelvora-Master.lv2/Kelvora-Master.so; do
  [ -e "$work/root/$f" ] || fail "missing /$f"
done
zcat "$work/root/usr/share/man/man1/kelvora.1.gz" | grep -q '^\.TH KELVORA 1' || fail "manual page"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$work/root/usr/share/doc/kelvora-master/copyright" || fail "machine-readable copyright"

# Captured first: grep -q stops reading at the first match, and the help's later writes would
# then end the tool with SIGPIPE, which pipefail reports as a failure.
help=$("$work/root/usr/bin/kelvora" --help) || fail "kelvora --help"
[[ "$help" == *"kelvora master"* ]] || fail "kelvora --help"
# The standalone's usage needs no JACK server (none runs here).
usage=$(JACK_NO_START_SERVER=1 "$work/root/usr/bin/kelvora-master" --help 2>"$work/jack.err") \
  || { cat "$work/jack.err"; fail "kelvora-master --help"; }
[[ "$usage" == "Uso: kelvora-master"* ]] || fail "kelvora-master --help printed: $usage $(cat "$work/jack.err")"
"$work/root/usr/bin/kelvora" demo -o "$work/demo" --seconds 4 -q || fail "kelvora demo"
for f in kelvora-demo-conservar.wav kelvora-demo-equilibrar.wav kelvora-demo-impactar.wav kelvora-demo-informe.txt; do
  [ -s "$work/demo/$f" ] || fail "demo output $f"
done

"$HOST" describe "$work/root/usr/lib/vst3/Kelvora-Master.vst3" "$work/host" || fail "the JUCE host on the packaged VST3"
echo "package: all checks passed"
