# idlewarden(8) renders without a warning in both formatters, has the
# sections a reader looks for, and names every option of the daemon's --help
# and every key that its --check-config prints.
# Argument: the man page source. IDLEWARDEN: the built daemon.
source "$(dirname "$0")/lib.sh"
page=$1
need groff mandoc

groff -man -ww -z "$page" >"$T/groff.log" 2>&1 || fail "groff failed: $(cat "$T/groff.log")"
[ ! -s "$T/groff.log" ] || fail "groff warns: $(cat "$T/groff.log")"
mandoc -Tlint -W warning "$page" >"$T/mandoc.log" 2>&1 || fail "mandoc -Tlint: $(cat "$T/mandoc.log")"
[ ! -s "$T/mandoc.log" ] || fail "mandoc -Tlint warns: $(cat "$T/mandoc.log")"
# Every section a reader of a daemon's page looks for.
for section in NAME SYNOPSIS DESCRIPTION OPTIONS CONFIGURATION SIGNALS FILES "EXIT STATUS" EXAMPLES "SEE ALSO"; do
    grep -qx "\.SH \"\?$section\"\?" "$page" || fail "no section $section"
done
# Every option of the usage text, as the page writes it (\- for each dash).
"$IDLEWARDEN" --help >"$T/help" || fail "--help failed"
options=$(grep -E '^  -' "$T/help" | sed -E 's/   .*//' | grep -oE -- '-{1,2}[a-zA-Z][-a-zA-Z]*' | sort -u)
[ -n "$options" ] || fail "no options in --help"
for option in $options; do
    grep -qF -- "${option//-/\\-}" "$page" || fail "the man page does not name $option"
done
# Every key --check-config prints. It runs with a scratch /sys/power in a
# mount namespace of its own, so it cannot reach the host's state file.
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
    unshare -m --propagation private sh -c \
        'mount -t tmpfs idlewarden-man /sys/power && [ "$(stat -f -c %T /sys/power)" = tmpfs ] &&
         printf "freeze\n" >/sys/power/state && "$0" --check-config --config /nonexistent' \
        "$IDLEWARDEN" >"$T/keys" 2>/dev/null || true
    keys=$(sed -n 's/^\([A-Z][A-Z0-9_]*\)=.*/\1/p' "$T/keys")
    [ -n "$keys" ] || fail "--check-config printed no keys"
    for key in $keys; do
        grep -qw -- "$key" "$page" || fail "the man page does not name the key $key"
    done
elif [ "${CI:-}" = true ]; then
    fail "the key check needs root and unshare (required when CI=true)"
fi
# Every warning and error of the daemon: each piece of fixed text in a call
# that reports one, in a message built for one, or in a start-up stop
# ("... exiting early") stands in the rendered page, whose DIAGNOSTICS say
# what to do about each.
src=$(cd "$(dirname "$0")/../../src" && pwd)
mandoc -T ascii -O width=1000 "$page" | col -bx | tr -s ' \n' '  ' >"$T/page.txt"
perl -e '
    local $/;
    for my $file (@ARGV) {
        open my $fh, "<", $file or die "$file: $!";
        my $src = <$fh>;
        $src =~ s{//[^\n]*}{}g;
        my $lit = qr/"(?:[^"\\]|\\.)*"/;
        my $call = qr/\b(?:report_warning|report_error|report_absence|warn|fail|writeWarning|writeError)\s*\(/;
        my $built = qr/\b(?:const\s+)?std::string\s+(?:warning|problem|text)\s*=|\breturn\s+(?=[^;]*exiting early)(?=$lit\s*(?:$lit\s*)*;)/;
        while ($src =~ /(?:$call|$built)((?:[^;"]|$lit)*);/g) {
            for my $piece ($1 =~ /"((?:[^"\\]|\\.)*)"/g) {
                $piece =~ s/\\n//g;
                $piece =~ s/^[\s:;,.()\x27]+|[\s:;,.()\x27]+$//g;
                next if $piece !~ /[A-Za-z]{3}/ || $piece =~ /%/ || $piece =~ /^idlewarden: /;
                print "$piece\n";
            }
        }
    }' $(find "$src" -name '*.cpp') | sort -u >"$T/messages"
[ "$(wc -l <"$T/messages")" -ge 50 ] || fail "found only $(wc -l <"$T/messages") message texts in $src"
while IFS= read -r piece; do
    grep -qF -- "$piece" "$T/page.txt" || fail "the man page does not list the message text '$piece'"
done <"$T/messages"
echo "PASS"
