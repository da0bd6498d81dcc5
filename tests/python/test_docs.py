"""The code blocks of the README and of every docs/ page run, and their shown results hold.

Python blocks run in order, one namespace per page, in a fresh directory (a page's hidden
`invisible-code-block` sets up what its blocks use); `>>>` blocks are doctests, so the results they show
are checked. A JSON block of a simulator model is loaded and run. A shell or C++ block cannot run here (it
builds the project, or needs a board), so it must say so with `<!-- skip: next "why" -->` before it; any
other block must be `text` (output, a synopsis) or is refused, so that no code goes unchecked.
"""

from __future__ import annotations

import doctest
import json
import re
from pathlib import Path
from unittest import SkipTest

import numpy as np
import pytest
from sybil import Sybil
from sybil.example import NotEvaluated
from sybil.parsers.markdown import CodeBlockParser, PythonCodeBlockParser, SkipParser

from vusk_tolvane_nimbat_async import InferenceSession

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
# Languages a block may have; `text` is never run, the others are run or skipped with a reason.
LANGUAGES = {"python", "json", "sh", "cpp", "text"}
FENCE = re.compile(r"^```(.*)$", re.MULTILINE)


def run_model_json(example) -> None:
    """A simulator model in JSON opens as a session and runs on inputs of zeros."""
    model = json.loads(example.parsed)
    if model.get("format") != "rknn-sim":
        return
    with InferenceSession(json.dumps(model).encode()) as session:
        feed = [
            np.zeros(node.shape, np.uint8 if "int8" in node.type else np.float32)
            for node in session.get_inputs()
        ]
        outputs = session.run(None, feed)
    assert [o.shape for o in outputs] == [tuple(node.shape) for node in session.get_outputs()]


def refuse_unmarked(example) -> None:
    raise AssertionError(
        f'line {example.line}: this block cannot run here; mark it with <!-- skip: next "why" --> before it'
    )


SYBIL = Sybil(
    parsers=[
        PythonCodeBlockParser(doctest_optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE),
        CodeBlockParser("json", run_model_json),
        CodeBlockParser("sh", refuse_unmarked),
        CodeBlockParser("cpp", refuse_unmarked),
        SkipParser(),
    ]
)


def fence_languages(text: str) -> list[str]:
    """The language of every fenced block, in order (the opening fences only)."""
    return [m.group(1).strip() for i, m in enumerate(FENCE.finditer(text)) if i % 2 == 0]


@pytest.mark.parametrize("page", PAGES, ids=[str(p.relative_to(ROOT)) for p in PAGES])
def test_code_blocks_run(page: Path, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    unknown = [lang for lang in fence_languages(page.read_text()) if lang not in LANGUAGES]
    assert not unknown, f"blocks of no language or an unchecked one: {unknown}"
    document = SYBIL.parse(page)
    try:
        for example in document:
            try:
                example.evaluate()
            except (SkipTest, NotEvaluated):
                pass
    finally:
        # Sessions a page opened are closed here, so that their threads end with the test.
        for value in list(document.namespace.values()):
            if isinstance(value, InferenceSession):
                value.close()


def test_a_failing_block_fails_the_page(tmp_path, monkeypatch):
    """The harness itself: a wrong shown result, an unmarked shell block and an unknown language fail."""
    monkeypatch.chdir(tmp_path)
    cases = {
        "doctest": "```python\n>>> 1 + 1\n3\n```\n",
        "shell": "```sh\nmake demo\n```\n",
        "exception": "```python\nraise RuntimeError('broken')\n```\n",
    }
    for name, text in cases.items():
        page = tmp_path / f"{name}.md"
        page.write_text(text)
        with pytest.raises(Exception):  # noqa: B017 - each harness reports in its own type
            for example in SYBIL.parse(page):
                example.evaluate()
    skipped = tmp_path / "skipped.md"
    skipped.write_text('<!-- skip: next "needs a board" -->\n```sh\nmake demo\n```\n')
    with pytest.raises(SkipTest, match="needs a board"):
        for example in SYBIL.parse(skipped):
            example.evaluate()
    assert fence_languages("```\nx\n```\n```toml\ny\n```\n") == ["", "toml"]


def test_the_readmes_links_reach_files():
    """README.md is read outside the site, whose build checks the links between pages."""
    text = (ROOT / "README.md").read_text()
    links = re.findall(r"\]\(([^)#:]+)(?:#[^)]*)?\)", text)
    assert links
    missing = [link for link in links if not (ROOT / link).exists()]
    assert not missing, missing
