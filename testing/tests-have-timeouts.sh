#!/usr/bin/env bash
# Every ctest entry of the build folder $1 has a TIMEOUT: prints those that
# have none and fails. (Tests of a program not built yet are not listed.)
set -euo pipefail
ctest --test-dir "$1" --show-only=json-v1 | python3 -c '
import json, sys
tests = json.load(sys.stdin)["tests"]
missing = [t["name"] for t in tests
           if not any(p["name"] == "TIMEOUT" and float(p["value"]) > 0 for p in t.get("properties", []))]
for name in missing:
    print("no TIMEOUT:", name)
print(len(tests), "tests,", len(missing), "without a TIMEOUT")
sys.exit(1 if missing or not tests else 0)
'
