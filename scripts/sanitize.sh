#!/bin/sh
# Build the modules with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-sanitize, installed into install-sanitize; ./build and ./install are
# left alone) and run the C++ unit tests and the pytest suites against them.
# Arguments go to pytest: `./scripts/sanitize.sh tests/panel` runs one suite.
#
# The interpreter is not instrumented, so the sanitizer runtimes are preloaded
# together with libstdc++ (without it ASan stops at the first C++ throw) and
# Python allocates with malloc.  Every process writes its ASan reports to its
# own file under build-sanitize/sanitize-logs (xdist workers and the children
# the tests start included).  UBSan's runtime, a library of its own beside
# ASan's, ignores log_path and writes to stderr: pytest's output is kept there
# too, with the file descriptors left uncaptured.  A summary follows the
# tests.  Exits non-zero when pytest or the unit tests fail or a report has
# frames of our code (files under src/ or tests/support/, i.e. the modules
# under Qor/ and _test/).
set -eu
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
export QOR_BUILD=build-sanitize QOR_INSTALL=install-sanitize
QOR_CMAKE_ARGS=-DQOR_SANITIZE=ON ./scripts/build.sh

LOGS="$ROOT/$QOR_BUILD/sanitize-logs"
rm -rf "$LOGS"
mkdir -p "$LOGS"
runtime() { readlink -f "$(gcc -print-file-name="$1")"; }
SAN_PRELOAD="$(runtime libasan.so):$(runtime libubsan.so):$(runtime libstdc++.so)"
ASAN_OPTIONS="detect_leaks=0:halt_on_error=0:abort_on_error=0:log_path=$LOGS/san"
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=0:log_path=$LOGS/san"
export ASAN_OPTIONS UBSAN_OPTIONS

[ "$#" -eq 0 ] && set -- tests
set +e
ctest_rc=0
if [ -f "$QOR_BUILD/CTestTestfile.cmake" ]; then
  (cd "$QOR_BUILD" && ctest --output-on-failure)
  ctest_rc=$?
fi
# --capture=sys: what is written to the file descriptors (UBSan's lines)
# reaches this output instead of the tests' captured output.
{
  LD_PRELOAD="$SAN_PRELOAD" PYTHONMALLOC=malloc \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider --capture=sys -n "${QOR_TEST_WORKERS:-4}" "$@"
  echo $? >"$LOGS/pytest.rc"
} 2>&1 | tee "$LOGS/pytest.out"
rc=$(cat "$LOGS/pytest.rc")
rm "$LOGS/pytest.rc"
set -e
[ "$rc" -eq 5 ] && echo "no test ran" >&2

# Summary: count the reports and pick those with frames of our code.
set +e
/usr/bin/python3 - "$LOGS" "$ROOT" "$QOR_INSTALL" <<'EOF'
import collections, pathlib, re, sys

logs, root, install = pathlib.Path(sys.argv[1]), sys.argv[2], sys.argv[3]
ours_src = re.compile(re.escape(root) + r"/(src|tests/support)/")
ours_so = re.compile(r"\(" + re.escape(root) + "/" + re.escape(install) + r"/(Qor|_test)/")
frame = re.compile(r"^\s*#\d+ 0x[0-9a-f]+ ")


def reports(text):
    """Yield (kind, lines) for every ASan report and UBSan runtime error."""
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        if "ERROR: AddressSanitizer" in line or "AddressSanitizer CHECK failed" in line:
            j = i + 1
            while j < len(lines) and not lines[j].startswith("SUMMARY: AddressSanitizer") \
                    and "ERROR: AddressSanitizer" not in lines[j]:
                j += 1
            yield "asan", lines[i:j + 1]
            i = j + 1
        elif "runtime error:" in line:
            j = i + 1
            while j < len(lines) and frame.match(lines[j]):
                j += 1
            yield "ubsan", lines[i:j]
            i = j
        else:
            i += 1


def is_ours(line):
    return bool(ours_src.search(line) or ours_so.search(line))


def short(line):
    line = re.sub(r"^\s*#(\d+) 0x[0-9a-f]+ +(in )?", r"#\1 ", line)
    line = line.replace(root + "/", "").strip()
    return line if len(line) <= 200 else line[:150] + " ... " + line[-45:]


def key(kind, lines):
    head = lines[0]
    if kind == "asan":
        head = re.sub(r"^==\d+==", "", head)
        head = re.sub(r" on address 0x[0-9a-f]+.*", "", head)
    else:
        head = re.sub(r"0x[0-9a-f]+", "0x?", head)
        head = head.replace(root + "/", "")
    first = next((short(l) for l in lines if frame.match(l) and is_ours(l)), "")
    return head.strip(), first


totals = collections.Counter()
distinct = collections.OrderedDict()
for path in sorted(logs.iterdir()):
    for kind, lines in reports(path.read_text(errors="replace")):
        mine = any(is_ours(l) for l in lines)
        totals[kind] += 1
        totals["ours"] += mine
        if mine:
            entry = distinct.setdefault(key(kind, lines), {"n": 0, "lines": lines, "files": set()})
            entry["n"] += 1
            entry["files"].add(path.name)

print()
print(f"sanitizer reports: {totals['asan'] + totals['ubsan']} "
      f"(AddressSanitizer {totals['asan']}, UndefinedBehaviorSanitizer {totals['ubsan']}), "
      f"{totals['ours']} with frames of our code, {len(distinct)} distinct; logs: {logs}")
for (head, _), entry in distinct.items():
    print(f"\n[{entry['n']}x] {head}")
    # the top frames of each stack (the access, then "freed by" and such)
    stacks, title = [], ""
    for l in entry["lines"][1:]:
        if frame.match(l):
            if not stacks or stacks[-1][0] is not title:
                stacks.append((title, []))
            stacks[-1][1].append(l)
        elif l.strip():
            title = l.strip()
    for n, (title, frames) in enumerate(stacks[:3]):
        top = 8 if n == 0 else 4
        if n:
            print("  " + title)
        for l in frames[:top]:
            print("    " + short(l))
        if len(frames) > top:
            mine = [l for l in frames[top:] if is_ours(l)]
            print(f"    ... {len(frames) - top} more frames ({len(mine)} of our code)")
    print("    in " + ", ".join(sorted(entry["files"])[:4]) + (" ..." if len(entry["files"]) > 4 else ""))
sys.exit(1 if totals["ours"] else 0)
EOF
ours_rc=$?
set -e
if [ "$rc" -ne 0 ] || [ "$ctest_rc" -ne 0 ] || [ "$ours_rc" -ne 0 ]; then
  exit 1
fi
exit 0
