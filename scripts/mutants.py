"""Faults nobody picks by hand: operators applied to the lines a change touched.

generate(root, since) reads `git diff since` of the C++ sources and, on each
added or changed line, applies every operator that fits:

  flag       a flag dropped from an open, openat, shm_open, mkfifo or MessageBoxW call
  compare    a comparison flipped (== and !=) or moved by one (< and <=, > and >=)
  condition  one operand of an if's && or || dropped
  branch     a statement of an error branch (an if block that returns) removed
  constant   an integer constant changed by one

Each fault is (file, original, replacement, suite, what) like a table entry of
scripts/mutate, its original grown by lines before it until it is unique in the
file. sample() picks a reproducible sample of them.
"""

import os
import random
import re
import subprocess

SOURCES = ("bridge/", "protocol/", "platform/", "companion_side/", "tools/", "loader/")
FLAG_CALLS = re.compile(r"\b(open|openat|shm_open|mkfifo|MessageBoxW)\s*\(")
COMPARE = re.compile(r" (==|!=|<=|>=|<|>) ")
FLIPS = {"==": ["!="], "!=": ["=="], "<": ["<="], "<=": ["<"], ">": [">="], ">=": [">"]}
CONSTANT = re.compile(r"(?<![\w.'])(\d+)(?![\w.'])")


def suite_of(path):
    """The suites that build the file: the Windows backend's only under Wine, the
    POSIX one's only natively, the rest both."""
    name = os.path.basename(path)
    if "win32" in name or "windows" in name:
        return ("wine",)
    if "posix" in name:
        return ("native",)
    return ("native", "wine")


def changed_lines(root, since):
    """{file: set of line numbers (from 1) added or changed since `since`}."""
    out = subprocess.run(["git", "diff", "--unified=0", "--no-color", since, "--", *SOURCES], cwd=root,
                         check=True, capture_output=True, text=True).stdout
    lines, path = {}, None
    for line in out.splitlines():
        if line.startswith("+++ "):
            path = line[6:] if line.startswith("+++ b/") else None
        elif line.startswith("@@") and path and path.endswith((".cpp", ".h")):
            m = re.match(r"@@ -\S+ \+(\d+)(?:,(\d+))? @@", line)
            first, count = int(m.group(1)), int(m.group(2) or "1")
            lines.setdefault(path, set()).update(range(first, first + count))
    return lines


def code_part(line):
    """The line without its comment and with its literals blanked, same length."""
    blanked = re.sub(r'"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'', lambda m: '"' + "\0" * (len(m.group(0)) - 2) + '"', line)
    cut = blanked.find("//")
    return blanked if cut < 0 else blanked[:cut]


def enclosing_error_blocks(lines):
    """For each line index, whether it lies directly inside an if or else block
    that contains a return (an error branch)."""
    inside = [False] * len(lines)
    stack = []  # (opening line index, is an if/else block)
    for i, raw in enumerate(lines):
        code = code_part(raw)
        if stack:
            inside[i] = stack[-1][1]
        for ch in code:
            if ch == "{":
                stack.append((i, bool(re.search(r"\b(if|else)\b", code))))
            elif ch == "}" and stack:
                stack.pop()
    # Keep only blocks that return: look from each block line forward to its close.
    result = [False] * len(lines)
    for i in range(len(lines)):
        if not inside[i]:
            continue
        depth, j, returns = 0, i, False
        while j < len(lines):
            code = code_part(lines[j])
            if re.search(r"\breturn\b", code) and depth == 0:
                returns = True
            depth += code.count("{") - code.count("}")
            if depth < 0:
                break
            j += 1
        result[i] = returns
    return result


def if_operands(code):
    """(start, end) spans of the top-level operands of the if on this line, or []."""
    m = re.search(r"\bif\s*\(", code)
    if not m:
        return []
    depth, i, start, spans = 1, m.end(), m.end(), []
    while i < len(code) and depth:
        ch = code[i]
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
            if depth == 0:
                spans.append((start, i))
                break
        elif depth == 1 and code.startswith((" && ", " || "), i):
            spans.append((start, i))
            start = i + 4
            i += 3
        i += 1
    return spans if len(spans) > 1 and depth == 0 else []


def line_mutants(line, error_branch, starts=True):
    """(operator, mutated line, what) for one line; `starts`: the line begins a
    statement (a branch statement is removed only whole)."""
    code = code_part(line)
    stripped = code.strip()
    if not stripped or stripped.startswith("#") or stripped.startswith("static_assert"):
        return []
    out = []
    call = FLAG_CALLS.search(code)
    if call:
        for m in re.finditer(r"(?:\b[A-Z][A-Z0-9_]+\b\s*\|\s*)+\b[A-Z][A-Z0-9_]+\b", code[call.start():]):
            flags = [f.strip() for f in m.group(0).split("|")]
            at = call.start() + m.start()
            for n, flag in enumerate(flags):
                rest = " | ".join(flags[:n] + flags[n + 1:])
                out.append(("flag", line[:at] + rest + line[at + len(m.group(0)):], f"{flag} dropped from {call.group(1)}"))
    for m in COMPARE.finditer(code):
        for new in FLIPS[m.group(1)]:
            out.append(("compare", line[:m.start(1)] + new + line[m.end(1):], f"{m.group(1)} made {new}"))
    spans = if_operands(code)
    for n, (a, b) in enumerate(spans):
        # The operand and the && or || that joins it to its neighbour.
        cut = (a, spans[n + 1][0]) if n + 1 < len(spans) else (spans[n - 1][1], b)
        out.append(("condition", line[:cut[0]] + line[cut[1]:], f"condition `{' '.join(line[a:b].split())}` dropped"))
    if error_branch and stripped.endswith(";") and not stripped.startswith(("}", "case ", "default:")) and starts:
        out.append(("branch", None, f"`{' '.join(line.split())}` removed from its error branch"))
    if not call:
        for m in CONSTANT.finditer(code):
            value = int(m.group(1))
            out.append(("constant", line[:m.start(1)] + str(value + 1) + line[m.end(1):], f"{value} made {value + 1}"))
    return out


def unique_original(lines, i):
    """The shortest run of lines ending at line i that occurs once in the file."""
    text = "".join(lines)
    for first in range(i, -1, -1):
        chunk = "".join(lines[first:i + 1])
        if text.count(chunk) == 1:
            return first
    return None


def generate(root, since):
    faults = []
    for path, numbers in sorted(changed_lines(root, since).items()):
        full = os.path.join(root, path)
        if not os.path.exists(full):
            continue
        with open(full, newline="") as f:
            lines = f.read().splitlines(keepends=True)
        errors = enclosing_error_blocks(lines)
        for number in sorted(numbers):
            i = number - 1
            if i >= len(lines):
                continue
            previous = next((code_part(l).strip() for l in reversed(lines[:i]) if code_part(l).strip()), ";")
            for op, mutated, what in line_mutants(lines[i], errors[i], previous.endswith((";", "{", "}"))):
                first = unique_original(lines, i)
                if first is None:
                    continue
                before = "".join(lines[first:i])
                original = before + lines[i]
                replacement = before + (mutated if mutated is not None else "")
                if replacement == original:
                    continue
                faults.append((path, original, replacement, suite_of(path), f"[{op}] line {number}: {what}"))
    return faults


def sample(faults, count, seed):
    """A reproducible sample of `count` faults, in file order."""
    if count >= len(faults):
        return list(faults)
    picked = sorted(random.Random(seed).sample(range(len(faults)), count))
    return [faults[n] for n in picked]
