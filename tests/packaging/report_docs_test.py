#!/usr/bin/env python3
"""The report's format is written once, in its JSON Schema; its man page (korvane-files(5))
and the user guide describe it. This holds them to it: every line type and every field of
the schema is named in both, as a word of its own, and both point to the schema file.
    report_docs_test.py SCHEMA MAN_PAGE USER_GUIDE"""
import json
import re
import sys


def main():
    schema_path, man, guide = sys.argv[1:4]
    schema = json.load(open(schema_path, encoding="utf-8"))
    fields = {}
    for kind in ("start", "step", "image", "device", "end", "station"):
        definition = schema["$defs"][kind]
        fields[kind] = sorted(definition["properties"])
    failures = []
    for name, path in (("the man page", man), ("the user guide", guide)):
        text = open(path, encoding="utf-8").read().replace("\\-", "-").replace("\\_", "_")
        if "report.schema.json" not in text:
            failures.append(f"{name} does not name report.schema.json")
        for kind, names in fields.items():
            for field in [kind] + names:
                if not re.search(r"(?<![\w-])" + re.escape(field) + r"(?![\w-])", text):
                    failures.append(f"{name} does not name the {kind} line's field {field}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
