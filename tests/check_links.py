#!/usr/bin/env python3
"""Every relative link of the repository's own pages names a file that exists.

usage: check_links.py ROOT PAGE...   (pages relative to ROOT)
The shipped documents are left out: they are written for the unpacked package,
whose layout differs from the repository's.
"""
import pathlib
import re
import sys

LINK = re.compile(r"\]\(([^)\s]+)\)")


def broken_links(root, page):
    text = (root / page).read_text(encoding="utf-8")
    # Code blocks show commands, not links.
    text = re.sub(r"```.*?```", "", text, flags=re.S)
    for target in LINK.findall(text):
        if re.match(r"[a-z]+:", target) or target.startswith("#"):
            continue
        path = target.split("#", 1)[0]
        if not ((root / page).parent / path).exists():
            yield target


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    root = pathlib.Path(sys.argv[1])
    failed = 0
    for page in sys.argv[2:]:
        for target in broken_links(root, page):
            print(f"{page}: links to {target}, which does not exist")
            failed = 1
    return failed


if __name__ == "__main__":
    sys.exit(main())
