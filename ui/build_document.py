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


def inline(source_dir: pathlib.Path, minifier: str, picture_dir: pathlib.Path = None) -> str:
    html = (source_dir / "index.html").read_text(encoding="utf-8")

    html = STYLESHEET.sub(
        lambda m: "<style>\n" + minified((source_dir / m.group(1)).read_text(encoding="utf-8"),
                                          "css", minifier) + "</style>", html)

    scripts = SCRIPT.findall(html)
    if not scripts:
        raise ValueError("index.html names no scripts")
    code = minified("\n".join((source_dir / name).read_text(encoding="utf-8") for name in scripts),
                    "js", minifier)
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
    parser.add_argument("--minifier", required=True,
                        help="esbuild: minifies the style sheet and the script")
    parser.add_argument("--output", required=True, type=pathlib.Path)
    args = parser.parse_args()
    try:
        document = inline(args.source_dir, args.minifier, args.picture_dir)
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
