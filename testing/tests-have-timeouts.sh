#!/usr/bin/env bash
# Every ctest entry of the build folder $1 has a TIMEOUT: prints those that
# have none and fails. (A GoogleTest program not built yet stands as one
# placeholder test "<program>_NOT_BUILT", which fails by itself: not
# counted.)
set -euo pipefail
ctest --test-dir "$1" --show-only=json-v1 | python3 -c '
import json, sys
tests = json.load(sys.stdin)["tests"]
missing = [t["name"] for t in tests if not t["name"].endswith("_NOT_BUILT") and
           not any(p["name"] == "TIMEOUT" and float(p["value"]) > 0 for p in t.get("properties", []))]
for name in missing:
    print("no TIMEOUT:", name)
print(len(tests), "tests,", len(missing), "without a TIMEOUT")
sys.exit(1 if missing or not tests else 0)
'
