"""The code blocks of the README and of the pages in docs/, for the tests that run them.

A block whose opening fence follows the comment "<!-- not run: REASON -->"
(blank lines between allowed) is deliberately not runnable as shown, for
example one that needs a running server; the tests report it with its
reason instead of running it.

Run as a program, `readme_snippets.py python PAGE LINE` runs the Python block
at that line of the page (its path relative to the source tree, such as
README.md or docs/python.md), one statement after the other, and checks
every claim it makes: an expression statement whose comment starts with a
Python literal (`trim.read()  # -5: an int`) must give that value.
`readme_snippets.py cpp OUT` writes a GoogleTest source with one test case
per runnable C++ block of every page: the blocks' includes at the top of the
file, the rest as the body of the case, where a statement whose comment is a
string or integer literal (`p->getNelms();   // 2`, optionally followed by
": text") is checked to give it.
"""
import ast
import io
import pathlib
import re
import sys
import tokenize

SOURCE = pathlib.Path(__file__).resolve().parents[2]
README = SOURCE / "README.md"
NOT_RUN = re.compile(r"^<!--\s*not run:\s*(.*?)\s*-->$")
FENCE = re.compile(r"^```(\w*)\s*$")


def pages():
    """The README and every page in docs/, in that order."""
    return [README] + sorted((SOURCE / "docs").glob("*.md"))


def page_name(page):
    """The page's path relative to the source tree, or its file name for a page elsewhere."""
    page = pathlib.Path(page).resolve()
    try:
        return page.relative_to(SOURCE).as_posix()
    except ValueError:
        return page.name


class Snippet:
    """One fenced block: its language, its page, the page's line of its first code line, its
    code and, for a block marked as not runnable, the reason."""

    def __init__(self, language, page, line, code, not_run):
        self.language, self.page, self.line, self.code, self.not_run = language, page, line, code, not_run

    @property
    def name(self):
        return "%s:%d" % (self.page, self.line)

    @property
    def case_name(self):
        """A GoogleTest case name: the page's name in camel case and the line."""
        words = re.split(r"[^A-Za-z0-9]+", self.page[:-len(".md")] if self.page.endswith(".md") else self.page)
        return "".join(w[:1].upper() + w[1:].lower() for w in words if w) + "Line%d" % self.line


def page_snippets(language, page):
    """The blocks of the given language on one page, in order."""
    found = []
    lines = pathlib.Path(page).read_text().splitlines()
    name = page_name(page)
    i = 0
    while i < len(lines):
        fence = FENCE.match(lines[i])
        if not fence:
            i += 1
            continue
        before = i - 1
        while before >= 0 and not lines[before].strip():
            before -= 1
        marker = NOT_RUN.match(lines[before].strip()) if before >= 0 else None
        end = i + 1
        while end < len(lines) and not lines[end].startswith("```"):
            end += 1
        if fence.group(1) == language:
            found.append(Snippet(language, name, i + 2, "\n".join(lines[i + 1:end]) + "\n",
                                 marker.group(1) if marker else None))
        i = end + 1
    return found


def snippets(language, on=None):
    """The blocks of the given language on the given pages (default: the README and docs/), in order."""
    return [s for page in (on or pages()) for s in page_snippets(language, page)]


def claim(comment):
    """The value a comment claims: the longest literal it starts with, up to a ':' or its end."""
    text = comment.lstrip("#").strip()
    for end in sorted([m.start() for m in re.finditer(":", text)] + [len(text)], reverse=True):
        try:
            return True, ast.literal_eval(text[:end].strip())
        except (ValueError, SyntaxError):
            continue
    return False, None


def run_python(code, name):
    """Runs code statement by statement; an expression whose comment claims a value must give it."""
    comments = {}
    for tok in tokenize.generate_tokens(io.StringIO(code).readline):
        if tok.type == tokenize.COMMENT:
            comments[tok.start[0]] = tok.string
    namespace = {"__name__": "__readme__"}
    for statement in ast.parse(code).body:
        if isinstance(statement, ast.Expr):
            value = eval(compile(ast.Expression(statement.value), name, "eval"), namespace)
            claimed, expected = claim(comments.get(statement.end_lineno, ""))
            if claimed and value != expected:
                raise AssertionError("%s, line %d: %s gives %r, the comment says %r" % (
                    name, statement.lineno, ast.get_source_segment(code, statement), value, expected))
        else:
            exec(compile(ast.Module([statement], []), name, "exec"), namespace)


CPP_CLAIM = re.compile(r'^(\s*)([^;]+);\s*//\s*("[^"]*"|-?(?:0x[0-9a-fA-F]+|[0-9]+))\s*(?::.*)?$')


def cpp_line(line):
    """The line, or for a statement claiming a value in its comment, the check of that claim."""
    m = CPP_CLAIM.match(line)
    if not m:
        return line
    indent, expr, literal = m.groups()
    if literal.startswith('"'):
        return "%sEXPECT_EQ(%s, std::string(%s));  // %s" % (indent, expr, literal, line.strip())
    return "%sEXPECT_EQ(%s, static_cast<decltype(%s)>(%s));  // %s" % (indent, expr, expr, literal, line.strip())


def gtest_source(blocks):
    """A GoogleTest source running each runnable C++ block as one test case."""
    includes, cases = [], []
    for b in blocks:
        if b.not_run:
            continue
        body = []
        for line in b.code.splitlines():
            if line.startswith("#include"):
                if line not in includes:
                    includes.append(line)
            else:
                body.append(cpp_line(line))
        while body and not body[0].strip():
            body.pop(0)
        cases.append('// %s\nTEST(ReadmeSnippets, %s)\n{\n%s\n}\n' % (
            b.name, b.case_name, "\n".join("  " + l if l else "" for l in body)))
    return ("// Generated from README.md and docs/*.md by tests/python/readme_snippets.py:\n"
            "// every runnable C++ block of those pages as one test case.\n"
            "#include <gtest/gtest.h>\n\n#include <string>\n\n" + "\n".join(includes) + "\n\n" + "\n".join(cases))


def main(args):
    if len(args) == 3 and args[0] == "python":
        block = next(b for b in page_snippets("python", SOURCE / args[1]) if b.line == int(args[2]))
        run_python(block.code, block.name)
    elif len(args) == 2 and args[0] == "cpp":
        text = gtest_source(snippets("cpp"))
        out = pathlib.Path(args[1])
        if not out.exists() or out.read_text() != text:  # unchanged text: no rebuild
            out.write_text(text)
    else:
        sys.exit("usage: readme_snippets.py python PAGE LINE | cpp OUT")


if __name__ == "__main__":
    main(sys.argv[1:])
