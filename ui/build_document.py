#!/usr/bin/env python3
"""Joins the page's HTML, style sheets, scripts and artwork into one self-contained document."""
import argparse
import base64
import hashlib
import html.parser
import pathlib
import re
import subprocess
import sys

STYLESHEET = re.compile(r'<link rel="stylesheet" href="([^"]+)">')
SCRIPT = re.compile(r'[ \t]*<script src="([^"]+)"></script>\n?')
ART = re.compile(r'art/([A-Za-z0-9_-]+\.svg)')


def minified(code: str, loader: str, minifier: str) -> str:
    """The style sheet as the minifier writes it: without blanks and comments."""
    return _run([minifier, "--minify", f"--loader={loader}", "--log-level=warning"], code, minifier, loader)


def bundled(entry: pathlib.Path, minifier: str) -> str:
    """The page's modules joined from their entry into one script that runs at once, without
    blanks and comments: nothing of it is global but what the entry puts on window itself. The
    names stay, so that a page error's stack on standard error says where it happened."""
    return _run([minifier, str(entry), "--bundle", "--format=iife", "--minify-whitespace", "--minify-syntax",
                 "--log-level=warning"],
                "", minifier, "script")


def _run(command, code, minifier: str, what: str) -> str:
    try:
        result = subprocess.run(command, input=code, capture_output=True, text=True, check=False)
    except OSError as error:
        raise ValueError(f"cannot run {minifier}: {error}") from error
    if result.returncode != 0:
        raise ValueError(f"{minifier} refused the {what}: {result.stderr.strip()}")
    return result.stdout


class _Handlers(html.parser.HTMLParser):
    """The inline event handlers of a document, as the engine reads them."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.found = []

    def handle_starttag(self, tag, attrs):
        self.found += [value or "" for name, value in attrs if name.startswith("on")]


def _hash(text: str) -> str:
    return "'sha256-" + base64.b64encode(hashlib.sha256(text.encode("utf-8")).digest()).decode("ascii") + "'"


def confined(html_text: str) -> str:
    """The document with a content security policy that allows its own script block and style
    block, data: pictures, and nothing else: no network, no other script, no inline event handler
    (the script wires the controls; a javascript: URL set by script runs nothing)."""
    scripts = re.findall(r"<script>(.*?)</script>", html_text, re.S)
    styles = re.findall(r"<style>(.*?)</style>", html_text, re.S)
    parser = _Handlers()
    parser.feed(html_text)
    if parser.found:
        raise ValueError(f"index.html has inline event handlers ({len(parser.found)}); the script wires them")
    script_sources = " ".join(_hash(s) for s in scripts)
    policy = (f"default-src 'none'; script-src {script_sources}; "
              f"style-src {' '.join(_hash(s) for s in styles)}; img-src data:; "
              "base-uri 'none'; form-action 'none'")
    meta = f'<meta http-equiv="Content-Security-Policy" content="{policy}">'
    if "<head>" not in html_text:
        raise ValueError("index.html has no head")
    return html_text.replace("<head>", "<head>\n" + meta, 1)


def inline(source_dir: pathlib.Path, minifier: str, picture_dir: pathlib.Path = None) -> str:
    html = (source_dir / "index.html").read_text(encoding="utf-8")

    html = STYLESHEET.sub(
        lambda m: "<style>\n" + minified((source_dir / m.group(1)).read_text(encoding="utf-8"),
                                          "css", minifier) + "</style>", html)

    scripts = SCRIPT.findall(html)
    if len(scripts) != 1:
        raise ValueError("index.html must name one script, the entry module")
    code = bundled(source_dir / scripts[0], minifier)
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

    return confined(ART.sub(data_url, html))


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True, type=pathlib.Path)
    parser.add_argument("--picture-dir", type=pathlib.Path,
                        help="PNG pictures drawn from art/*.svg, used in their place")
    parser.add_argument("--minifier", required=True,
                        help="esbuild: minifies the style sheet, bundles and minifies the script")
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
