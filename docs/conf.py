"""Sphinx configuration of vexlume's documentation (built by `make docs`).

The site works from a folder with no network: MathJax comes from Debian's libjs-mathjax
(copied into the site), the notebook's progress bars are not drawn as widgets, and
`docs/check_offline.py` fails the build if any page still loads a script or a style
sheet from elsewhere.
"""

import os
import re
import shutil
from importlib import metadata
from pathlib import Path

project = "vexlume"
author = "the vexlume developers"
copyright = "the vexlume developers"
release = metadata.version("vexlume")
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.mathjax",
    "numpydoc",
    "myst_nb",
]

source_suffix = {".rst": "restructuredtext", ".md": "myst-nb", ".ipynb": "myst-nb"}
exclude_patterns = ["_build", "requirements.txt"]

myst_enable_extensions = ["dollarmath", "amsmath"]
myst_heading_anchors = 3

# The notebooks (the example notebook and the front page's figure) run while the site is
# built, so the pictures are those of this build; any error in them fails the build.
nb_execution_mode = "force"
nb_execution_raise_on_error = True
nb_execution_timeout = 300
nb_merge_streams = True
# No Jupyter widgets: their manager and require.js would come from a CDN. The docs'
# environment has no ipywidgets, so progress bars fall back to text on standard error,
# which tqdm does not draw here (TQDM_DISABLE) and the pages leave out; no page loads a
# widget manager, and a widget view an output might still hold is dropped.
nb_ipywidgets_js: dict[str, dict[str, str]] = {}
nb_mime_priority_overrides = [("html", "application/vnd.jupyter.widget-view+json", None)]
nb_output_stderr = "remove"
os.environ["TQDM_DISABLE"] = "1"

autodoc_typehints = "none"          # numpydoc's Parameters sections say it in words
autodoc_member_order = "bysource"
numpydoc_show_class_members = False
numpydoc_xref_param_type = False

# MathJax 2 from Debian's libjs-mathjax, copied into _static/mathjax (only the TeX input,
# the CommonHTML output and its fonts): formulas render with no network.
MATHJAX_SOURCE = Path(os.environ.get("VEXLUME_MATHJAX", "/usr/share/javascript/mathjax"))
MATHJAX_PARTS = ["MathJax.js", "config/TeX-AMS_CHTML.js", "extensions", "jax/input/TeX",
                 "jax/output/CommonHTML", "jax/element", "fonts/HTML-CSS/TeX/woff"]
mathjax_path = "mathjax/MathJax.js?config=TeX-AMS_CHTML"
# MathJax 2 typesets only what Sphinx marks as maths (class "math"), everywhere else the
# page is left alone, as MyST asks of MathJax 3 (whose configuration MyST would write).
mathjax2_config = {
    "tex2jax": {"inlineMath": [["\\(", "\\)"]], "displayMath": [["\\[", "\\]"]],
                "processEscapes": True, "ignoreClass": "document|tex2jax_ignore|mathjax_ignore",
                "processClass": "math|output_area"},
    "CommonHTML": {"linebreaks": {"automatic": True}},
}
myst_update_mathjax = False

html_theme = "furo"
html_title = f"vexlume {release}"
html_static_path = ["_static"]
html_css_files = ["vexlume.css"]
html_show_sourcelink = False


def _copy_mathjax(app):
    if app.builder.format != "html":
        return
    if not (MATHJAX_SOURCE / "MathJax.js").is_file():
        raise RuntimeError(f"MathJax not found in {MATHJAX_SOURCE}: install Debian's "
                           "libjs-mathjax (make docs does) or set VEXLUME_MATHJAX")
    target = Path(app.outdir) / "_static" / "mathjax"
    for part in MATHJAX_PARTS:
        source = MATHJAX_SOURCE / part
        if source.is_dir():
            shutil.copytree(source, target / part, dirs_exist_ok=True)
        else:
            (target / part).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, target / part)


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
    app.connect("builder-inited", _copy_mathjax)
