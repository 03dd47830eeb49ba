#!/usr/bin/env python3
"""Facts written once in the code or the repository, held against the documents that describe
them, so that a change of one without the other fails:
    docs_test.py exit-codes KORVANE_CLI MAN_PAGE USER_GUIDE
        korvane-cli's exit codes, as its --help makes them from their table, are those of
        its man page's EXIT STATUS and of the user guide's table, word for word;
    docs_test.py report SCHEMA MAN_PAGE USER_GUIDE
        every line type and field of the run report's JSON Schema is named in korvane-files(5)
        and in the user guide, as a word of its own, and both point to the schema file;
    docs_test.py options PROGRAM MAN_PAGE [PROGRAM MAN_PAGE ...]
        every option that the program's --help lists is in its man page's OPTIONS, and the
        man page lists no option that the program lacks (the window's --help needs a Qt
        platform, such as QT_QPA_PLATFORM=offscreen);
    docs_test.py keys KORVANE_CLI MAN_PAGE
        korvane-package(5) describes every key that korvane-cli --check lists, and no other;
        its default is the value that --check lists for a package without it, and a key it
        calls required is one without which --check refuses the package."""
import json
import os
import re
import subprocess
import sys
import tempfile


def words(text):
    return " ".join(text.replace("`", "").split())


def from_help(cli):
    out = subprocess.run([cli, "--help"], check=True, capture_output=True, text=True).stdout
    section = out.split("\nExit codes:\n", 1)[1]
    codes, rules = {}, []
    for line in section.splitlines():
        match = re.match(r"^  (\d+) +(.*)$", line)
        if match:
            current = [match.group(1), match.group(2)]
            codes[current[0]] = current
        elif line.startswith("       "):
            current[1] += " " + line.strip()
        elif line.startswith("  "):
            if line.startswith("  With"):
                rules.append(line.strip())
            else:
                rules[-1] += " " + line.strip()
    return {code: words(text) for code, (_, text) in codes.items()}, [words(r) for r in rules]


def roff_line(line):
    line = line.replace("\\-", "-").replace("\\(aq", "'")
    if line.startswith(".B "):
        return line[3:]
    if line.startswith(".BR ") or line.startswith(".IR ") or line.startswith(".BI "):
        return "".join(line[4:].split(" "))
    return line


def from_man(path):
    text = open(path, encoding="utf-8").read()
    section = text.split(".SH EXIT STATUS\n", 1)[1].split("\n.SH ", 1)[0]
    codes, paragraphs = {}, []
    for block in re.split(r"^\.(?:TP|PP)\n", section, flags=re.M):
        lines = [roff_line(l) for l in block.splitlines() if l.strip()]
        if not lines:
            continue
        if re.fullmatch(r"\d+", lines[0]):
            codes[lines[0]] = words(" ".join(lines[1:]))
        else:
            paragraphs.append(words(" ".join(lines)))
    return codes, paragraphs


def from_guide(path):
    text = open(path, encoding="utf-8").read()
    codes = {}
    for match in re.finditer(r"^\| (\d+) \| (.*) \|$", text, flags=re.M):
        codes[match.group(1)] = words(match.group(2))
    return codes, words(text)


def exit_codes(cli, man, guide):
    help_codes, help_rules = from_help(cli)
    failures = []
    if sorted(help_codes) != ["0", "1", "130", "2", "3", "4", "5", "6"] or len(help_rules) != 2:
        failures.append(f"--help's exit codes could not be read: {sorted(help_codes)}, {len(help_rules)} rules")
    man_codes, man_paragraphs = from_man(man)
    guide_codes, guide_text = from_guide(guide)
    for name, codes in (("the man page", man_codes), ("the user guide", guide_codes)):
        for code in sorted(set(help_codes) | set(codes)):
            if help_codes.get(code) != codes.get(code):
                failures.append(f"exit code {code}:\n  --help: {help_codes.get(code)}\n  {name}: {codes.get(code)}")
    for rule in help_rules:
        if rule not in man_paragraphs:
            failures.append(f"the man page lacks the paragraph: {rule}")
        if rule not in guide_text:
            failures.append(f"the user guide lacks: {rule}")
    return failures


def report_fields(schema_path, man, guide):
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
    return failures


OPTION_NAME = r"(?<![\w-])--?[A-Za-z0-9?][\w-]*"


def help_options(program):
    """The names of every option under "Options:" in the program's --help: "-p", "--port"."""
    out = subprocess.run([program, "--help"], check=True, capture_output=True, text=True).stdout
    section = out.split("\nOptions:\n", 1)[1].split("\n\n", 1)[0]
    names = set()
    for line in section.splitlines():
        # An option's line begins with its names; its description follows after two spaces
        # or on the lines below, indented further.
        if re.match(r"^  -", line):
            names.update(re.findall(OPTION_NAME, re.split(r" {2,}", line.strip(), maxsplit=1)[0]))
    return names


def man_options(path):
    """The names of every option tagged in the man page's OPTIONS (.TP or .TQ, then the tag)."""
    text = open(path, encoding="utf-8").read()
    section = text.split(".SH OPTIONS\n", 1)[1].split("\n.SH ", 1)[0]
    names = set()
    lines = section.splitlines()
    for previous, tag in zip(lines, lines[1:]):
        if previous in (".TP", ".TQ"):
            tag = re.sub(r"\\f[BIRP]", "", tag.replace("\\-", "-"))
            names.update(re.findall(OPTION_NAME, re.sub(r"^\.[A-Z]+ ", "", tag)))
    return names


def options(*pairs):
    failures = []
    for program, man in zip(pairs[::2], pairs[1::2]):
        shown, described = help_options(program), man_options(man)
        if not shown:
            failures.append(f"{program} --help lists no option that could be read")
        for name in sorted(shown - described):
            failures.append(f"{program} --help lists {name}, which the OPTIONS of {man} lack")
        for name in sorted(described - shown):
            failures.append(f"the OPTIONS of {man} list {name}, which {program} --help does not")
    return failures


# The keys that korvane-package(5) calls required, with values that make a package of them
# alone pass --check.
REQUIRED = {"BIN_FILE": "fw.bin", "START_BAUD": "9600", "PROG_BAUD": "9600", "BYTE_x_PAYL": "16",
            "PAYL_x_PCK": "1", "PROT_VER": "0", "FAM_ID": "1", "RX_ADD": "16", "NUM_DEV": "1"}


def man_keys(path):
    """Each key of the man page's DESCRIPTOR (.TP, .B KEY, then .I with its kind) and its default:
    the text after "default", "" for "empty", None when required."""
    text = open(path, encoding="utf-8").read()
    section = text.split(".SH DESCRIPTOR\n", 1)[1].split("\n.SH ", 1)[0]
    keys = {}
    for key, kind in re.findall(r"^\.TP\n\.B ([A-Z][A-Za-z0-9_]*)\n\.I (.*)$", section, flags=re.M):
        match = re.search(r"default (\S+?)\.?$", kind)
        keys[key] = None if "required" in kind else ("" if match.group(1) == "empty" else match.group(1))
    return keys


def check_listing(cli, folder, lines):
    with open(os.path.join(folder, "fw.ini"), "w", encoding="ascii") as ini:
        ini.writelines(f"{k}={v}\n" for k, v in lines.items())
    run = subprocess.run([cli, "--check", os.path.join(folder, "fw.ini")], capture_output=True, text=True)
    return run.returncode, dict(l.split("=", 1) for l in run.stdout.splitlines() if "=" in l)


def keys(cli, man):
    failures = []
    described = man_keys(man)
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "fw.bin"), "wb") as image:
            image.write(bytes(range(16)))
        code, listed = check_listing(cli, folder, REQUIRED)
        if code != 0:
            return [f"korvane-cli --check refuses a package of the required keys alone (exit code {code})"]
        listed.pop("PACKETS", None)
        version = listed.pop("VERSION", None)
        if version is not None:
            listed["VERSION_0"] = listed["VERSION_1"] = version
        for key in sorted(set(listed) - set(described)):
            failures.append(f"korvane-cli --check lists {key}, which {man} does not describe")
        for key in sorted(set(described) - set(listed)):
            failures.append(f"{man} describes {key}, which korvane-cli --check does not list")
        for key, default in sorted(described.items()):
            if key not in listed:
                continue
            if default is None and key not in REQUIRED:
                failures.append(f"{man} calls {key} required, but a package passes --check without it")
            if default is not None and key in REQUIRED:
                failures.append(f"{man} gives {key} a default, but a package without it is refused")
            if default is not None and listed[key] != default:
                failures.append(f"{man} gives {key} the default {default!r}; --check lists {listed[key]!r}")
        for key in REQUIRED:
            code, _ = check_listing(cli, folder, {k: v for k, v in REQUIRED.items() if k != key})
            if code == 0:
                failures.append(f"a package without {key} passes --check, though it is called required")
    return failures


def main():
    check = {"exit-codes": exit_codes, "report": report_fields, "options": options, "keys": keys}[sys.argv[1]]
    failures = check(*sys.argv[2:])
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
