# Sourced by the install tests: need TOOL... ends the test as skipped (77) when a tool is
# missing, or as failed when ZARVIK_MISSING_TOOL is "fail" (CI, where every test must run).
need()
{
    local tool
    for tool; do
        [[ $tool == /* ]] && [[ -e $tool ]] && continue
        [[ $tool != /* ]] && command -v "$tool" >/dev/null && continue
        if [[ ${ZARVIK_MISSING_TOOL:-skip} == fail ]]; then
            echo "FAIL: $tool is not installed" >&2
            exit 1
        fi
        echo "skipped: $tool is not installed"
        exit 77
    done
}

# fail MESSAGE: counts a failure and goes on, so that one run shows every mismatch.
failures=0
fail()
{
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
