"""The Python blocks of the README and of docs/*.md run as shown and give what
their comments claim.

Their C++ blocks are built and run as the C++ test cases ReadmeSnippets.*
(tests/CMakeLists.txt); both take the blocks from readme_snippets.py.
"""
import subprocess
import sys

import pytest

import readme_snippets
from readme_snippets import SOURCE, page_snippets, run_python, snippets

BLOCKS = snippets("python")


@pytest.mark.parametrize("block", BLOCKS, ids=[b.name for b in BLOCKS])
def test_python_block_runs_as_shown(block):
    if block.not_run:
        pytest.skip("marked as not runnable: " + block.not_run)
    # A fresh interpreter from the source tree, as a reader runs the block.
    result = subprocess.run([sys.executable, readme_snippets.__file__, "python", block.page, str(block.line)],
                            cwd=SOURCE, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr


def test_blocks_are_found_with_their_markers_and_false_claims_fail(tmp_path):
    readme = tmp_path / "README.md"
    readme.write_text("Text.\n\n```python\nx = 2\nx + 1  # 4: wrong\n```\n\n"
                      "<!-- not run: needs hardware -->\n\n```python\nraise SystemExit(1)\n```\n"
                      "```cpp\nint x = 1;\n```\n")
    blocks = page_snippets("python", readme)
    assert [(b.line, b.not_run) for b in blocks] == [(4, None), (11, "needs hardware")]
    assert blocks[1].name == "README.md:11" and page_snippets("cpp", readme)[0].case_name == "ReadmeLine14"
    with pytest.raises(AssertionError, match=r"line 2: x \+ 1 gives 3, the comment says 4"):
        run_python(blocks[0].code, blocks[0].name)
    run_python("x = [2]\nx + [1]  # [2, 1]: a list\nx  # any text\n", "claims")


def test_every_page_is_read_and_cases_are_named_by_page():
    found = {b.page for b in snippets("python")} | {b.page for b in snippets("cpp")}
    assert {"README.md", "docs/python.md", "docs/library.md"} <= found
    names = [b.case_name for b in snippets("cpp")]
    assert len(names) == len(set(names)) and "DocsLibraryLine" in " ".join(names)
