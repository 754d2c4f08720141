#!/usr/bin/env python3
"""Checks every relative link of the tracked Markdown files: the file it names
exists and, for a #fragment into a Markdown file, a heading there has that
anchor (as GitHub makes them). Usage: docs/check_links.py [REPOSITORY]; exit
status 1 when a link is broken."""
import os
import re
import subprocess
import sys

root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..'))
files = subprocess.run(['git', '-C', root, 'ls-files', '*.md'], check=True, capture_output=True,
                       text=True).stdout.split()


def without_code(text):
    text = re.sub(r'^[ \t]*```.*?^[ \t]*```', '', text, flags=re.S | re.M)
    return re.sub(r'`[^`\n]*`', '', text)


def anchors(path):
    # A heading keeps its code spans' text in its anchor.
    seen = set()
    fence = False
    for line in open(path, encoding='utf-8'):
        if line.lstrip().startswith('```'):
            fence = not fence
            continue
        m = None if fence else re.match(r'^#{1,6}\s+(.*?)\s*$', line)
        if m:
            slug = re.sub(r'[^\w\- ]', '', m.group(1).lower()).replace(' ', '-')
            name, n = slug, 1
            while name in seen:
                name, n = f'{slug}-{n}', n + 1
            seen.add(name)
    return seen


checked = broken = 0
for rel in files:
    path = os.path.join(root, rel)
    for m in re.finditer(r'\[[^\]]*\]\(([^)\s]+)\)', without_code(open(path, encoding='utf-8').read())):
        target = m.group(1)
        if re.match(r'^[a-z][a-z0-9+.-]*:', target):  # http:, mailto: ...
            continue
        checked += 1
        name, _, fragment = target.partition('#')
        dest = os.path.normpath(os.path.join(os.path.dirname(path), name)) if name else path
        if not os.path.exists(dest):
            print(f'{rel}: {target}: no such file')
            broken += 1
        elif fragment and (not dest.endswith('.md') or fragment not in anchors(dest)):
            print(f'{rel}: {target}: no such heading')
            broken += 1
print(f'{checked} relative links in {len(files)} files, {broken} broken')
sys.exit(1 if broken else 0)
