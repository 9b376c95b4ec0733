#!/usr/bin/env bash
# Checks the dynamic interface of the built libkelquery.so.1:
#   - the defined dynamic symbols are exactly the five public functions;
#   - SONAME is libkelquery.so.1;
#   - NEEDED holds nothing but libc and the platform library;
#   - every undefined symbol is a platform operation (as declared in platform/),
#     a libc string function or one of the loader's weak hooks: no heap function,
#     no C++ runtime, no compiler support library.
#
# usage: exports.sh NM READELF LIBRARY PLATFORM_HEADER_DIR
set -euo pipefail

nm=$1
readelf=$2
lib=$3
platform_dir=$4

failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

# --- exports
expected=$(printf '%s\n' QueryAsyncInit QueryAsync QueryAsyncExit query_webvars \
    query_webvars_exit | LC_ALL=C sort)
actual=$("$nm" -D --defined-only "$lib" | awk 'NF >= 3 { sub(/@.*/, "", $3); print $3 }' |
    LC_ALL=C sort)
extra=$(LC_ALL=C comm -13 <(echo "$expected") <(echo "$actual"))
missing=$(LC_ALL=C comm -23 <(echo "$expected") <(echo "$actual"))
[ -z "$extra" ] || fail "exported but not public:" $extra
[ -z "$missing" ] || fail "public but not exported:" $missing

# --- SONAME and NEEDED
dynamic=$("$readelf" -d "$lib")
soname=$(sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p' <<<"$dynamic")
[ "$soname" = libkelquery.so.1 ] || fail "SONAME is '$soname', not libkelquery.so.1"
while read -r needed; do
    case $needed in
        libc.so.6 | libkelplatform.so.1) ;;
        *) fail "NEEDED $needed: only libc and the platform library may be needed" ;;
    esac
done < <(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic")

# --- undefined symbols
# The platform operations are whatever platform/*.h declares with KEL_PLATFORM_API.
platform_ops=$(cat "$platform_dir"/*.h |
    sed -nE 's/.*KEL_PLATFORM_API[^(]*[ *]([A-Za-z_][A-Za-z0-9_]*)\(.*/\1/p' | LC_ALL=C sort -u)
[ -n "$platform_ops" ] || fail "no platform operations found in $platform_dir"
is_platform_op() { grep -qxF -- "$1" <<<"$platform_ops"; }

while read -r kind name; do
    name=${name%%@*}
    if is_platform_op "$name"; then continue; fi
    case $name in
        # libc's string functions, and their ARM EABI spellings.
        strchr | strrchr | strcmp | strncmp | strlen | strnlen | strstr | strspn | strcspn | \
            strcpy | strncpy | strcat | strncat | \
            strpbrk | memchr | memcmp | memcpy | memmove | memset | \
            __aeabi_memcpy* | __aeabi_memmove* | __aeabi_memset* | __aeabi_memclr*) ;;
        # libc's checks that hardened builds (distribution packages) compile in:
        # the stack protector and the _FORTIFY_SOURCE string functions.
        __stack_chk_fail | __stack_chk_guard | __memcpy_chk | __memmove_chk | __memset_chk | \
            __strcpy_chk | __strncpy_chk | __strcat_chk | __strncat_chk) ;;
        # Weak hooks every shared object carries from the C runtime start files.
        _ITM_deregisterTMCloneTable | _ITM_registerTMCloneTable | __cxa_finalize | \
            __gmon_start__)
            [ "$kind" = w ] || fail "$name is expected as a weak reference, found '$kind'"
            ;;
        malloc | calloc | realloc | reallocarray | free | strdup | strndup | posix_memalign | \
            aligned_alloc | memalign | valloc | pvalloc | _Znw* | _Zna* | _Zdl* | _Zda*)
            fail "heap function $name: every block must come from the platform allocator"
            ;;
        _Z* | __cxa_* | __gxx_* | _Unwind_* | __aeabi_unwind_cpp_*)
            fail "C++ or compiler runtime symbol $name"
            ;;
        *) fail "undefined $name is neither a platform operation nor a libc string function" ;;
    esac
done < <("$nm" -D --undefined-only "$lib" | awk '{ print $1, $2 }')

if [ "$failed" = 0 ]; then
    echo "ok: $(wc -l <<<"$actual") exports, SONAME $soname, undefined symbols within the platform and libc"
fi
exit "$failed"
