"""Sphinx configuration of vexlume's documentation (built by `make docs`)."""

import re
from importlib import metadata

project = "vexlume"
author = "the vexlume developers"
release = metadata.version("vexlume")
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.intersphinx",
    "sphinx.ext.mathjax",
    "numpydoc",
    "myst_nb",
]

source_suffix = {".rst": "restructuredtext", ".md": "myst-nb", ".ipynb": "myst-nb"}
exclude_patterns = ["_build", "requirements.txt"]

# The README is the guide: its code blocks are shell and Python examples, its tables
# plain Markdown.
myst_heading_anchors = 3

# The notebook runs while the site is built, so the pictures are those of this build;
# any error in it fails the build.
nb_execution_mode = "force"
nb_execution_raise_on_error = True
nb_execution_timeout = 300
nb_merge_streams = True

autodoc_typehints = "none"          # numpydoc's Parameters sections say it in words
autodoc_member_order = "bysource"
numpydoc_show_class_members = False
numpydoc_xref_param_type = False

intersphinx_mapping: dict[str, tuple[str, str | None]] = {}

html_theme = "alabaster"
html_title = f"vexlume {release}"
html_theme_options = {"description": "Quantum-noise statistics of optical pulse ensembles"}


# The docstrings are plain text first (help() and IDEs show them as written), so they
# write a modulus as |x|, which reStructuredText would take for a substitution. Escape
# every bar outside literals, interpreted text, literal blocks and doctests.
_LITERAL = re.compile(r"(``.+?``|`[^`]+`)")


def _escape_bars(line: str) -> str:
    parts = _LITERAL.split(line)
    return "".join(part if index % 2 else part.replace("|", r"\|")
                   for index, part in enumerate(parts))


def _plain_text_bars(app, what, name, obj, options, lines):
    literal_indent = None     # indentation of the paragraph that opened a literal block
    in_doctest = False
    for index, line in enumerate(lines):
        stripped = line.strip()
        indent = len(line) - len(line.lstrip())
        if literal_indent is not None:
            if stripped and indent <= literal_indent:
                literal_indent = None
            else:
                continue
        if in_doctest:
            if stripped:
                continue
            in_doctest = False
        if stripped.startswith(">>>"):
            in_doctest = True
            continue
        if stripped.endswith("::"):
            literal_indent = indent
        lines[index] = _escape_bars(line)


def setup(app):
    app.connect("autodoc-process-docstring", _plain_text_bars)
