#!/usr/bin/env bash
# Counts the mutable global variables of the daemon's own code, in two views.
#
#   tools/mutable_globals.sh [--seams] BUILD_DIR
#
# From the objects: every object file of the idlewarden_core library under
# BUILD_DIR/CMakeFiles/idlewarden_core.dir (a build with debug information,
# such as the ci preset's build-ci). A symbol counts when
#   - it is a data object (objdump's flag O, or thread-local) in a writable data section: .bss,
#     .data, .tbss or .tdata and their sub-sections, but not .data.rel.ro
#     (data that is constant once relocated). nm shows these as B b D d, and
#     .data.rel.ro as d too, so the section is read with objdump -t;
#   - it is a namespace-scope or class-static variable, in any namespace, the
#     anonymous one and file statics (local symbols) included;
#   - it is the daemon's own: not std::, __gnu_cxx:: or nlohmann:: (the
#     libraries' header templates), not a compiler symbol (a name starting
#     with __, DW.ref.*), not a guard variable (_ZGV), vtable, VTT or typeinfo
#     (_ZTV, _ZTT, _ZTC, _ZTI, _ZTS);
#   - its type is not const: a const object with a constructor (a
#     `const std::string`) sits in .bss until it is built, so the type is read
#     from the debug information with gdb, when gdb is there;
#   - an inline variable of a header (a unique symbol, in every object that
#     uses it) counts once.
# Function-local statics (mangled _ZZ) are not counted; they are listed
# apart, as they are process-wide state too.
#
# With --seams, the test seams are listed apart from the rest. A seam is a
# variable through which the code reaches the kernel, the bus or the clock
# and that the unit tests replace: its name is system_paths or ends in
# _source, _opener, _reader, _writer, _lookup or _sleeper, it is not one of the
# settings (config/), and a file of tests/unit assigns it (NAME = ... or
# NAME.member = ...).
#
# From the headers: the extern declarations of src/**/*.h that are not const
# or constexpr, per header, the way a reader of the headers counts them.
set -euo pipefail

seams=false
if [ "${1:-}" = --seams ]; then
    seams=true
    shift
fi
[ $# -eq 1 ] || { echo "usage: $0 [--seams] BUILD_DIR" >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
objects_dir=$1/CMakeFiles/idlewarden_core.dir
[ -d "$objects_dir" ] || { echo "$0: no $objects_dir (build the library first)" >&2; exit 1; }
command -v objdump >/dev/null && command -v c++filt >/dev/null ||
    { echo "$0: needs objdump and c++filt (binutils)" >&2; exit 1; }
have_gdb=false
command -v gdb >/dev/null && have_gdb=true

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One line per data object in a writable section: object, binding, mangled name.
find "$objects_dir" -name '*.o' | sort | while read -r object; do
    objdump -t -w "$object" | awk -v object="${object#"$objects_dir"/}" -F'\t' '
        {
            n = split($1, head, " ")
            # head: address, the flags (one or more words), section
            section = head[n]
            # Thread-local objects are of type TLS, not O.
            if (n < 3 || (head[n - 1] != "O" && section !~ /^\.t(bss|data)/)) next
            if (section !~ /^\.(bss|data|tbss|tdata)(\.|$)/ || section ~ /^\.data\.rel\.ro/) next
            binding = substr($1, 18, 1)
            name = $2
            sub(/^[0-9a-f]+ +/, "", name)
            sub(/^\.hidden +/, "", name)
            print object "\t" binding "\t" name
        }'
done >"$work/symbols"

cut -f3 "$work/symbols" | c++filt >"$work/demangled"
paste "$work/symbols" "$work/demangled" | awk -F'\t' '
    $3 ~ /^_Z(GV|TV|TT|TC|TI|TS|TH|TW)/ || $3 ~ /^(__|DW\.ref\.|\.)/ { next }
    $4 ~ /^(std|__gnu_cxx|nlohmann)::/ || $4 ~ /^(const )?(std|__gnu_cxx|nlohmann)::/ { next }
    $2 == "u" && seen[$3]++ { next }
    { print }' >"$work/own"

# The type of a variable from the debug information; "?" when it cannot be told.
type_of() {  # type_of OBJECT NAME
    $have_gdb || { echo "?"; return; }
    local name=${2//\[abi:cxx11\]/}
    local answer
    answer=$(gdb -nx -batch -ex "whatis '$name'" "$objects_dir/$1" 2>/dev/null | sed -n 's/^type = //p' | head -n 1)
    echo "${answer:-?}"
}
# Whether a type as gdb writes it is const at the top: "const T", "T * const",
# "const T [N]"; not "const char *" (a pointer that can be changed).
is_const_type() {
    local t=$1
    while [[ $t =~ \<[^\<\>]*\> ]]; do t=${t//"${BASH_REMATCH[0]}"/}; done
    t=$(sed -E 's/( ?\[[0-9]*\])+$//' <<<"$t")
    [[ $t == *const ]] && return 0
    [[ $t == const\ * && $t != *'*'* && $t != *'&'* && $t != *'('* ]] && return 0
    return 1
}

assigned_by_tests() {  # assigned_by_tests NAME
    grep -qE "(^|[^A-Za-z0-9_.>:])$1((\.|->)[A-Za-z_][A-Za-z0-9_]*)*[[:space:]]*=[^=]" \
        "$top"/tests/unit/*.cpp "$top"/tests/unit/*.h 2>/dev/null
}
is_seam() {  # is_seam OBJECT NAME
    local short=${2//\[abi:cxx11\]/}
    short=${short##*::}
    [[ $1 == src/config/* ]] && return 1
    [[ $short == system_paths || $short =~ _(source|opener|reader|writer|lookup|sleeper)$ ]] || return 1
    assigned_by_tests "$short"
}

: >"$work/counted"
: >"$work/local_statics"
const_skipped=0
while IFS=$'\t' read -r object binding mangled name; do
    file=${object%.o}
    if [[ $mangled == _ZZ* ]]; then
        printf '%s\t%s\n' "$file" "$name" >>"$work/local_statics"
        continue
    fi
    type=$(type_of "$object" "$name")
    if [ "$type" != "?" ] && is_const_type "$type"; then
        const_skipped=$((const_skipped + 1))
        continue
    fi
    scope=global
    [ "$binding" = l ] && scope=file
    [ "$binding" = u ] && scope=inline
    kind=other
    $seams && is_seam "$object" "$name" && kind=seam
    printf '%s\t%s\t%s\t%s\t%s\n' "$kind" "$file" "$scope" "$name" "$type" >>"$work/counted"
done <"$work/own"

show() {  # show FILE-OF-ROWS
    awk -F'\t' '{ t = length($5) > 60 ? substr($5, 1, 57) "..." : $5
           printf "  %-36s %-6s %-40s %s\n", $2, $3, $4, t }' "$1"
}
total=$(wc -l <"$work/counted")
echo "Mutable globals in the objects of idlewarden_core ($objects_dir):"
if $seams; then
    grep -P '^other\t' "$work/counted" >"$work/other" || true
    grep -P '^seam\t' "$work/counted" >"$work/seam" || true
    show "$work/other"
    echo "  not seams: $(wc -l <"$work/other")"
    echo
    echo "Test seams (system_paths or *_source/_opener/_reader/_writer/_lookup/_sleeper, outside config/, assigned by tests/unit):"
    show "$work/seam"
    echo "  seams: $(wc -l <"$work/seam")"
    echo
else
    show "$work/counted"
fi
echo "  total: $total"
echo "  (scope: global; file, a file static or in an anonymous namespace; inline, a header's inline variable)"
if ! $have_gdb; then
    echo "  (gdb not found: const objects with a constructor are counted as mutable)"
else
    echo "  const objects with a constructor left out: $const_skipped"
fi
echo
echo "Function-local statics (not counted above): $(wc -l <"$work/local_statics")"
awk -F'\t' '{ printf "  %-36s %s\n", $1, $2 }' "$work/local_statics"
echo

# The headers' view: extern declarations that are not const.
echo "Extern declarations of src/**/*.h that are not const or constexpr:"
header_total=0
while read -r header; do
    count=$(grep -E '^[[:space:]]*extern[[:space:]]' "$header" | grep -vE 'extern[[:space:]]+"C"' |
        grep -vcE '(^|[^A-Za-z0-9_])(const|constexpr)([^A-Za-z0-9_]|$)' || true)
    if [ "$count" -gt 0 ]; then
        echo "  ${header#"$top"/}: $count"
        header_total=$((header_total + count))
    fi
done < <(find "$top/src" -name '*.h' | sort)
echo "  total: $header_total"
