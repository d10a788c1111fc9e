#!/usr/bin/env python3
"""Holds the model to the code it cites.

Each "@code FILE:FUNCTION: STATEMENT @ ACCESS WORD" in the model names a
statement of FUNCTION in FILE. For every function cited: the statements stand
in its body in the order the model cites them, and every access to a block
word the body makes (and every call of a function that makes them) lies inside
a cited statement, so an access the model does not show, or an order it no
longer has, fails here. "@code-only ... -- WHY" cites an access the model
leaves out: it must stand in the body, in no particular order.

  citations.py MODEL [SOURCE_ROOT]
Exit 0 when every citation holds, 1 with each one that does not.
"""

import os
import re
import sys

# What touches a block word, and the functions that do it for their callers.
ACCESSES = ("read_word", "write_word", "take_slot", "give_back_slot", "replace_word", "peek_word", "publish_word")
CITE = re.compile(r"@code(-only)?\s+([\w/-]+\.\w+):([\w:]+):\s+(.*?)\s+@\s+(\w+)(?:\s+([\w+*]+))?(?:\s+--\s+(.*?))?\s*\*/",
                  re.S)


def citations(model_text):
    out = []
    for m in CITE.finditer(model_text):
        only, path, func, stmt, access, word, why = m.groups()
        line = model_text.count("\n", 0, m.start()) + 1
        out.append(dict(only=bool(only), path=path, func=func, stmt=" ".join(stmt.split()), access=access,
                        word=word or "", why=why, line=line))
    return out


def strip(code):
    """Comments and the insides of literals blanked, offsets kept."""
    def blank(m):
        return re.sub(r"[^\n]", " ", m.group(0))
    code = re.sub(r"//[^\n]*|/\*.*?\*/", blank, code, flags=re.S)
    return re.sub(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', lambda m: '"' + " " * (len(m.group(0)) - 2) + '"', code)


def body_of(code, func):
    """The text between the braces of FUNCTION's definition, or None."""
    bare = strip(code)
    for m in re.finditer(r"(?<![\w:])" + re.escape(func) + r"\s*\(", bare):
        depth, i = 1, m.end()
        while i < len(bare) and depth:
            depth += {"(": 1, ")": -1}.get(bare[i], 0)
            i += 1
        rest = bare[i:]
        head = re.match(r"[^;{}]*\{", rest)
        if not head:
            continue  # a call or a declaration
        start = i + head.end()
        depth, j = 1, start
        while j < len(bare) and depth:
            depth += {"{": 1, "}": -1}.get(bare[j], 0)
            j += 1
        return code[start:j - 1], bare[start:j - 1]
    return None


def normalised(text):
    """The text with runs of white space as one space, and a map back to offsets."""
    out, where, space = [], [], False
    for i, ch in enumerate(text):
        if ch.isspace():
            space = bool(out)
            continue
        if space:
            out.append(" ")
            where.append(i)
            space = False
        out.append(ch)
        where.append(i)
    return "".join(out), where


def check(model, root):
    with open(model) as f:
        cites = citations(f.read())
    problems = []
    if not cites:
        return [f"{model}: no citation"]
    functions = []
    for c in cites:
        if (c["path"], c["func"]) not in functions:
            functions.append((c["path"], c["func"]))
    cited_functions = {func.split("::")[-1] for _, func in functions}
    for path, func in functions:
        try:
            with open(os.path.join(root, path)) as f:
                code = f.read()
        except OSError as e:
            problems.append(f"{path}: {e.strerror}")
            continue
        found = body_of(code, func)
        if found is None:
            problems.append(f"{path}:{func}: no such function")
            continue
        body, bare = found
        text, where = normalised(bare)
        spans, pos = [], 0
        for c in (c for c in cites if (c["path"], c["func"]) == (path, func)):
            at = text.find(c["stmt"], 0 if c["only"] else pos)
            if at < 0:
                earlier = text.find(c["stmt"])
                why = "stands earlier than the citation before it" if earlier >= 0 else "is not in the function"
                problems.append(f"model line {c['line']}: {path}:{func}: `{c['stmt']}` {why}")
                continue
            if c["access"] == "calls" and not any(f"{callee}(" in c["stmt"] or f"{callee}<" in c["stmt"]
                                                  for callee in cited_functions):
                problems.append(f"model line {c['line']}: {path}:{func}: a call of a function the model does not cite")
            end = at + len(c["stmt"])
            spans.append((where[at], where[end - 1] + 1))
            if not c["only"]:
                pos = end
        names = ACCESSES + tuple(cited_functions - {func.split("::")[-1]})
        for m in re.finditer(r"(?<![\w])(" + "|".join(map(re.escape, names)) + r")\s*[<(]", bare):
            if not any(a <= m.start() < b for a, b in spans):
                line = code.count("\n", 0, code.find(body)) + body.count("\n", 0, m.start()) + 1
                problems.append(f"{path}:{line}: {func}: `{m.group(1)}` touches the block and the model cites no "
                                f"statement holding it: `{' '.join(body[m.start():].splitlines()[0].split())}`")
    return problems


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    model = sys.argv[1]
    root = sys.argv[2] if len(sys.argv) == 3 else os.path.join(os.path.dirname(os.path.abspath(model)), "..", "..")
    problems = check(model, root)
    for p in problems:
        print(f"citations: {p}")
    if not problems:
        n = len(citations(open(model).read()))
        print(f"citations: {n} statements cited, in order, and every block-word access of the functions cited")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
