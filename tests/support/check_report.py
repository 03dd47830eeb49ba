#!/usr/bin/env python3
"""Checks run reports against the report's schema, line by line:
    check_report.py SCHEMA REPORT...
Prints FILE:LINE: what is wrong, for every line that is no JSON object of the schema, and
exits 1 when there is any."""
import json
import sys

from jsonschema import Draft202012Validator


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        validator = Draft202012Validator(json.load(f))
    wrong = 0
    for path in sys.argv[2:]:
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                try:
                    errors = [
                        "/".join(str(p) for p in e.absolute_path) + (": " if e.absolute_path else "") + e.message
                        for e in validator.iter_errors(json.loads(line))
                    ]
                except json.JSONDecodeError as e:
                    errors = [f"not JSON: {e}"]
                for error in errors:
                    print(f"{path}:{number}: {error}")
                wrong += bool(errors)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
