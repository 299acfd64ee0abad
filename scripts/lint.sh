#!/usr/bin/env bash
# The house style's gate: clang-format on every tracked C++ file, then clang-tidy
# (.clang-tidy, warnings as errors) on every translation unit of the project's own
# sources in the build folder's compile_commands.json, two at a time. The framework's
# module files that the build compiles are not analysed, and only the project's
# folders may report from their headers.
#   scripts/lint.sh [format|tidy]     (both by default; BUILD_DIR picks the build folder)
# Extra arguments after the stage are regular expressions that narrow the tidy stage to
# the files whose path below the root they match, e.g. scripts/lint.sh tidy 'platform/ipc/'.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build}
[[ $build == /* ]] || build=$root/$build
what=${1:-all}
(($# == 0)) || shift
folders='basictools|bench|interprocess|platform|tests|tools|updatemanager'
status=0

format()
{
    local files
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.hpp' '*.cc')
    else
        mapfile -t files < <(find basictools bench interprocess platform tests tools updatemanager -type f \
            \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.cc' \) | sort)
    fi
    echo "clang-format: ${#files[@]} files"
    clang-format --dry-run -Werror "${files[@]}"
}

# The tests' TEST bodies are long runs of assertions, each a branch into the framework
# that the analyzer inlines and follows: in its default mode a typical test file took 11 s
# of analysis against 2 s for everything else. tests/ gets the analyzer's shallow mode
# (callees of at most 4 blocks inlined, 75000 states per function), which still walks
# every test function, at about a fifth of the cost; the tests also run under both
# sanitizers. The product's code keeps the full analysis.
tests_mode=(-extra-arg=-Xclang -extra-arg=-analyzer-config -extra-arg=-Xclang -extra-arg=mode=shallow)

# A file built into several targets has one compile command per target, and clang-tidy
# analyses a file once for each command that names it. The variants differ only in
# defines the files do not test, so the gate keeps the first command of each file.
one_command_per_file()
{
    python3 - "$build/compile_commands.json" "$1/compile_commands.json" <<'PY'
import json, sys
entries, seen = [], set()
for entry in json.load(open(sys.argv[1])):
    if entry["file"] not in seen:
        seen.add(entry["file"])
        entries.append(entry)
json.dump(entries, open(sys.argv[2], "w"), indent=1)
PY
}

tidy()
{
    if [[ ! -f $build/compile_commands.json ]]; then
        echo "no $build/compile_commands.json: configure the build first (scripts/build.sh)" >&2
        return 1
    fi
    # The root is matched literally: a clone's path may hold regular expression characters.
    local anchored
    anchored="^$(printf '%s' "$root" | sed 's/[][\.*^$+?(){}|]/\\&/g')/"
    # Narrowing patterns match anywhere in the path below the root.
    local narrow=''
    if (($# > 0)); then
        narrow="(?=.*($(
            IFS='|'
            echo "$*"
        )))"
    fi
    local products="${anchored}${narrow}(${folders/tests|/})/" tests="${anchored}${narrow}tests/"
    local log database rc=0
    log=$(mktemp)
    database=$(mktemp -d)
    one_command_per_file "$database"
    {
        run-clang-tidy -j2 -quiet -p "$database" -header-filter "${anchored}($folders)/" "$products" || rc=$?
        run-clang-tidy -j2 -quiet -p "$database" -header-filter "${anchored}($folders)/" "${tests_mode[@]}" "$tests" ||
            rc=$?
    } >"$log" 2>&1
    # Only the findings: not each file's command line, colours or the count of what the
    # header filter hid.
    sed -e 's/\x1b\[[0-9;]*m//g' "$log" |
        grep -v -E '^(/usr/bin/)?clang-tidy(-[0-9]+)? |^[0-9]+ warnings? (generated|treated as errors)\.$|^Suppressed [0-9]+ warnings|^Use -header-filter=|^Error while processing ' || true
    rm -rf "$log" "$database"
    echo "clang-tidy: $( ((rc == 0)) && echo clean || echo FINDINGS)"
    return $rc
}

if [[ $what == all || $what == format ]]; then
    format || status=1
fi
if [[ $what == all || $what == tidy ]]; then
    tidy "$@" || status=1
fi
exit $status
