#!/usr/bin/env python3
"""Joins the page's HTML, style sheets, scripts and artwork into one self-contained document."""
import argparse
import base64
import pathlib
import re
import subprocess
import sys

STYLESHEET = re.compile(r'<link rel="stylesheet" href="([^"]+)">')
SCRIPT = re.compile(r'[ \t]*<script src="([^"]+)"></script>\n?')
ART = re.compile(r'art/([A-Za-z0-9_-]+\.svg)')


CSS_COMMENT = re.compile(r"/\*.*?\*/", re.S)


def lean_style(css: str) -> str:
    """Without comments, indentation and blank lines: the shell hands the document over as one
    URL, which the engine parses several times over at start, and that costs by the byte."""
    css = CSS_COMMENT.sub("", css)
    return "".join(line.strip() + "\n" for line in css.splitlines() if line.strip())


def lean_script(code: str) -> str:
    """Without indentation, blank lines and lines that hold only a comment. Line breaks stay,
    so that the code means what it meant."""
    lines = (line.strip() for line in code.splitlines())
    return "".join(line + "\n" for line in lines if line and not line.startswith("//"))


def minified(code: str, loader: str, minifier: str) -> str:
    """The code as the minifier writes it: without blanks and comments, local names shortened.
    A script's top-level names stay as they are, since markup and tests call them by name."""
    try:
        result = subprocess.run([minifier, "--minify", f"--loader={loader}", "--log-level=warning"],
                                input=code, capture_output=True, text=True, check=False)
    except OSError as error:
        raise ValueError(f"cannot run {minifier}: {error}") from error
    if result.returncode != 0:
        raise ValueError(f"{minifier} refused the {loader}: {result.stderr.strip()}")
    return result.stdout


def inline(source_dir: pathlib.Path, picture_dir: pathlib.Path = None, minifier: str = None) -> str:
    html = (source_dir / "index.html").read_text(encoding="utf-8")

    def style(name: str) -> str:
        css = (source_dir / name).read_text(encoding="utf-8")
        return minified(css, "css", minifier) if minifier else lean_style(css)

    html = STYLESHEET.sub(lambda m: "<style>\n" + style(m.group(1)) + "</style>", html)

    scripts = SCRIPT.findall(html)
    if not scripts:
        raise ValueError("index.html names no scripts")
    code = "\n".join(lean_script((source_dir / name).read_text(encoding="utf-8")) for name in scripts)
    if minifier:
        code = minified(code, "js", minifier)
    if "</script" in code.lower():
        raise ValueError("a script contains a closing script tag")
    first = SCRIPT.search(html)
    # One script block, last in the body, so every element exists when it runs.
    html = html[:first.start()] + "\x00SCRIPT\x00" + SCRIPT.sub("", html[first.start():])
    html = html.replace("\x00SCRIPT\x00", "<script>\n" + code + "</script>\n", 1)

    def data_url(match: re.Match) -> str:
        # A picture drawn from the SVG at build time, where there is one: the page then needs
        # no SVG documents of its own.
        if picture_dir is not None:
            png = picture_dir / (match.group(1)[:-len(".svg")] + ".png")
            return "data:image/png;base64," + base64.b64encode(png.read_bytes()).decode("ascii")
        svg = (source_dir / "art" / match.group(1)).read_bytes()
        return "data:image/svg+xml;base64," + base64.b64encode(svg).decode("ascii")

    return ART.sub(data_url, html)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True, type=pathlib.Path)
    parser.add_argument("--picture-dir", type=pathlib.Path,
                        help="PNG pictures drawn from art/*.svg, used in their place")
    parser.add_argument("--minifier", help="esbuild: minifies the style sheet and the script")
    parser.add_argument("--output", required=True, type=pathlib.Path)
    args = parser.parse_args()
    try:
        document = inline(args.source_dir, args.picture_dir, args.minifier)
    except (OSError, ValueError) as error:
        print(f"build_document: {error}", file=sys.stderr)
        return 1
    args.output.parent.mkdir(parents=True, exist_ok=True)
    temporary = args.output.with_suffix(".tmp")
    temporary.write_text(document, encoding="utf-8")
    temporary.replace(args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
