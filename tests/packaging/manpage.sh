# idlewarden(8) renders without a warning in both formatters.
# Argument: the man page source.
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
echo "PASS"
