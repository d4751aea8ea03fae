"""Fails when a page of the built site would load a script, a style sheet, a font or a
frame from the network: the site must work from a folder on a machine with no internet.

Usage: python docs/check_offline.py build/docs/html
"""

import re
import sys
from pathlib import Path

# Elements whose attribute the browser fetches by itself when the page loads (links the
# reader follows are fine).
FETCHED = re.compile(
    r"<(script|img|iframe|embed|source|audio|video)\b[^>]*?\bsrc\s*=\s*[\"']?((?:https?:)?//[^\"'\s>]+)"
    r"|<link\b[^>]*?\bhref\s*=\s*[\"']?((?:https?:)?//[^\"'\s>]+)[^>]*>"
    r"|@import\s+(?:url\()?[\"']?((?:https?:)?//[^\"')\s]+)"
    r"|url\(\s*[\"']?((?:https?:)?//[^\"')\s]+)",
    re.IGNORECASE)
# Loaders that fetch by name at run time (require.js, the Jupyter widget manager).
LOADERS = re.compile(r"require(?:\.min)?\.js|@jupyter-widgets/html-manager|cdn\.jsdelivr|unpkg\.com|cdnjs",
                     re.IGNORECASE)


def remote_resources(site: Path) -> list[str]:
    found = []
    for page in sorted(site.rglob("*")):
        if page.suffix not in {".html", ".css", ".js"} or "mathjax" in page.parts:
            continue
        text = page.read_text(encoding="utf-8", errors="replace")
        for match in FETCHED.finditer(text):
            url = next(group for group in match.groups()[1:] if group)
            if page.suffix == ".html" and match.group(0).lower().startswith("<link"):
                tag = match.group(0).lower()
                if not re.search(r"rel\s*=\s*[\"']?(stylesheet|preload|modulepreload|icon)", tag):
                    continue  # a link the reader may follow, not a resource
            found.append(f"{page.relative_to(site)}: {url}")
        if page.suffix == ".html":
            found += [f"{page.relative_to(site)}: {m.group(0)}" for m in LOADERS.finditer(text)]
    return found


def main() -> int:
    site = Path(sys.argv[1])
    pages = list(site.rglob("*.html"))
    if not pages:
        print(f"no HTML pages in {site}", file=sys.stderr)
        return 1
    found = remote_resources(site)
    for line in found:
        print(f"loads from the network: {line}", file=sys.stderr)
    if found:
        return 1
    print(f"{len(pages)} pages, nothing loaded from the network")
    return 0


if __name__ == "__main__":
    sys.exit(main())
