# tools/mutable_globals.sh counts exactly the mutable globals of an object
# with every kind it must tell apart: mutable and const ones with a
# constructor, file statics, the anonymous namespace, class statics, an inline
# variable used by two objects, thread-locals, pointers to const, and
# function-local statics (listed apart); and --seams names the seams by its rule.
# Arguments: the C++ compiler, the top of the source tree.
source "$(dirname "$0")/lib.sh"
compiler=$1
top=$2
need objdump c++filt gdb

objects="$T/build/CMakeFiles/idlewarden_core.dir/src/fake"
mkdir -p "$objects" "$T/src"
cat >"$T/src/shared.h" <<'CODE'
#pragma once
inline int inline_counter = 0;
CODE
cat >"$T/src/one.cpp" <<'CODE'
#include <map>
#include <string>
#include <vector>
#include "shared.h"
const std::string const_name = "x";
std::string mutable_name = "y";
const char* mutable_pointer = "z";
const char* const const_pointer = "w";
const std::vector<int> const_table{1, 2};
std::map<std::string, int*> mutable_map;
static int file_static = 3;
namespace {
double anonymous_value = 1.5;
const std::string anonymous_const = "q";
}  // namespace
struct Holder {
    static int member;
    static const std::string const_member;
};
int Holder::member = 1;
const std::string Holder::const_member = "m";
const char* names[3] = {"a", "b", "c"};
const char* const fixed_names[2] = {"a", "b"};
constexpr int limits[2] = {1, 2};
thread_local int per_thread = 0;
int* touch() {
    static int local = 0;
    ++inline_counter;
    ++file_static;
    anonymous_value += limits[1];
    return &local;
}
// Used, so that the const ones stay in the object (in .rodata or .data.rel.ro).
const char* const* keep(int i) { return i ? fixed_names : &const_pointer; }
CODE
cat >"$T/src/two.cpp" <<'CODE'
#include <functional>
#include "shared.h"
std::function<int()> clock_source;
std::function<int()> clock_opener;
int bump() { return ++inline_counter; }
CODE
for name in one two; do
    "$compiler" -std=c++20 -g -O2 -c "$T/src/$name.cpp" -o "$objects/$name.cpp.o" ||
        fail "the fixture $name.cpp does not compile"
done

"$top/tools/mutable_globals.sh" "$T/build" >"$T/out" || fail "the count failed: $(cat "$T/out")"
listed=$(sed -n '/^Mutable globals/,/^  total/p' "$T/out" | awk '$1 ~ /^src\// { print $3 }' | LC_ALL=C sort | tr '\n' ' ')
expected="(anonymous Holder::member clock_opener clock_source file_static inline_counter mutable_map[abi:cxx11] mutable_name[abi:cxx11] mutable_pointer names per_thread "
[ "$listed" = "$expected" ] || fail "listed: $listed
expected: $expected
$(cat "$T/out")"
grep -q 'anonymous_value' "$T/out" || fail "the anonymous namespace's variable is not listed"
grep -qx '  total: 11' "$T/out" || fail "not a total of 11: $(cat "$T/out")"
grep -qx '  const objects with a constructor left out: 4' "$T/out" || fail "not 4 const objects left out"
grep -q 'Function-local statics (not counted above): 1' "$T/out" || fail "the local static is not listed apart"
grep -q 'touch()::local' "$T/out" || fail "touch()::local is not named"
[ "$(grep -c 'inline_counter' "$T/out")" -eq 1 ] || fail "the inline variable is counted more than once"

# Seams: by name, and only when the unit tests assign them.
"$top/tools/mutable_globals.sh" --seams "$T/build" >"$T/seams" || fail "--seams failed"
seams=$(sed -n '/^Test seams/,/^  seams:/p' "$T/seams")
grep -q 'clock_source' <<<"$seams" || fail "clock_source (assigned by the unit tests) is not a seam: $seams"
! grep -q 'clock_opener' <<<"$seams" || fail "clock_opener (assigned by no unit test) is a seam: $seams"
grep -qx '  seams: 1' <<<"$seams" || fail "not one seam: $seams"
grep -qx '  not seams: 10' "$T/seams" || fail "not 10 others: $(cat "$T/seams")"
echo "mutable_globals: the fixture's 11 mutable globals counted, 1 seam"
