#!/usr/bin/env python3
"""The shipped reference against the public header: the four declarations, every
element Processing writes (header comment and table alike, and where the layout
puts each group) and every code's value. A changed number fails here, not in a
host writer's program."""
import re
import sys


def fail(problems):
    for p in problems:
        print("reference:", p)
    if problems:
        sys.exit(1)


def block(text, name):
    m = re.search(r"<!-- %s:begin -->\n(.*?)<!-- %s:end -->" % (name, name), text, re.S)
    if not m:
        fail(["no <!-- %s:begin --> ... <!-- %s:end --> block" % (name, name)])
    return m.group(1)


def rows(table):
    """The cells of a markdown table's body rows, stripped of backticks."""
    out = []
    for line in table.splitlines():
        if line.startswith("|") and not re.match(r"^\|[-| ]+\|$", line):
            out.append([c.strip().replace("`", "") for c in line.strip("|").split("|")])
    return out[1:]  # past the heading


def squash(decl):
    return re.sub(r"\s+", " ", decl).replace("( ", "(").replace(" )", ")").strip()


def main(header_path, reference_path):
    header = open(header_path, encoding="utf-8").read()
    reference = open(reference_path, encoding="utf-8").read()
    problems = []

    # Declarations: the header's prototypes, without the export macro.
    declared = {m.group(2): squash(m.group(1)) for m in re.finditer(
        r"QUILLARN_API ([^;]*?\b(FZPO|Processing|CVO|FW)\([^;]*\));", header)}
    shown = {m.group(2): squash(m.group(1)) for m in re.finditer(
        r"^([^;\n]*?\b(FZPO|Processing|CVO|FW)\([^;]*\));", block(reference, "declarations"), re.M)}
    if len(declared) != 4:
        problems.append("the header declares %d of the four calls" % len(declared))
    for name in sorted(set(declared) | set(shown)):
        if declared.get(name) != shown.get(name):
            problems.append("%s: the header declares %r, the reference shows %r" % (name, declared.get(name), shown.get(name)))

    # Elements: the header's comment lines and the reference's table, the same ranges and words.
    in_header = {m.group(1): m.group(2).strip() for m in re.finditer(
        r"^ \*\s+(Tql2?\(\d+(?:\.\.\d+)?\))\s+(.*)$", header, re.M)}
    in_table = {r[0]: r[1] for r in rows(block(reference, "elements"))}
    if not in_header:
        problems.append("the header's comment lists no element")
    for rng in sorted(set(in_header) | set(in_table)):
        if in_header.get(rng) != in_table.get(rng):
            problems.append("%s: the header says %r, the reference %r" % (rng, in_header.get(rng), in_table.get(rng)))
    # And the layout: group g in Tql(10g-9..10g-6), Tql2(3g-2..3g-1), marker Tql(31+g).
    expected = {}
    for g in (1, 2, 3):
        expected["Tql(%d..%d)" % (10 * g - 9, 10 * g - 6)] = "integers of group %d" % g
        expected["Tql2(%d..%d)" % (3 * g - 2, 3 * g - 1)] = "decimals of group %d" % g
    for rng, what in expected.items():
        if in_header.get(rng) != what:
            problems.append("%s must hold the %s, the header says %r" % (rng, what, in_header.get(rng)))
    for rng, word in (("Tql(32..34)", "88"), ("Tql(35..36)", "info"), ("Tql(37)", "flag")):
        if word not in in_header.get(rng, ""):
            problems.append("%s must be the %s, the header says %r" % (rng, word, in_header.get(rng)))

    # Codes: every value in the table is its name's in the header.
    defines = {}
    for m in re.finditer(r"#define (QUILLARN_\w+) (.*?)\s*(?:/\*.*)?$", header, re.M):
        digits = re.search(r"\b(0x[0-9A-Fa-f]+|\d+)\b", m.group(2))
        if digits and not m.group(1).startswith("QUILLARN_VERSION"):
            defines[m.group(1)] = int(digits.group(0), 0)
    table = rows(block(reference, "codes"))
    named = set()
    for cells in table:
        value, name = cells[0], cells[1]
        named.add(name)
        numbers = [int(v, 0) for v in re.findall(r"0x[0-9A-Fa-f]+|\d+", value)]
        if name not in defines:
            problems.append("the reference names %s, which the header does not define" % name)
        elif any(n != defines[name] for n in numbers) or not numbers:
            problems.append("%s: the reference says %s, the header %d" % (name, value, defines[name]))
    for name in sorted(set(defines) - named):
        if not name.endswith(("_API", "_H", "_SIZE")):
            problems.append("%s is in the header, not in the reference's codes" % name)
    fail(problems)
    print("ok   the reference's declarations, %d element ranges and %d codes match the header"
          % (len(in_table), len(table)))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: check_reference.py HEADER REFERENCE")
    main(sys.argv[1], sys.argv[2])
