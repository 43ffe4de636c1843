"""The Debian packages as a user gets them: built by CPack, checked by lintian and the desktop
metadata validators, installed with apt-get, run from /usr on a stand-in token, purged.

Installs into the machine's /usr, so it needs root, runs only when VELANTO_PACKAGE_TEST=1 asks for
it and runs on its own (RUN_SERIAL). Nothing it installs is picked up by the other tests, which run
the programs of the build tree.
"""

import fcntl
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "e2e"))

import velanto_e2e  # noqa: E402
from velanto_e2e import FIXTURES, Page, TokenFolder  # noqa: E402

BUILD_DIR = velanto_e2e.BUILD_DIR
VERSION = os.environ["VELANTO_VERSION"]
PACKAGES = ("velanto", "velanto-demo-token")
PREFIX = pathlib.Path("/usr")
PROGRAM = PREFIX / "bin" / "velanto"
TOOL = PREFIX / "bin" / "tavrin-token"
APT_ENV = dict(os.environ, DEBIAN_FRONTEND="noninteractive")


def shown(title, result):
    """Puts a command's whole answer into the test log."""
    print(f"--- {title} (exit {result.returncode})")
    for stream in (result.stdout, result.stderr):
        # dpkg's progress lines say nothing a reader of the log needs.
        lines = [line for line in stream.splitlines() if not line.startswith("(Reading database")]
        if lines:
            print("\n".join(lines))
    sys.stdout.flush()
    return result


def run(title, *command, check=True, **kwargs):
    result = subprocess.run([str(c) for c in command], capture_output=True, text=True, **kwargs)
    shown(title, result)
    if check and result.returncode != 0:
        raise AssertionError(f"{title} failed with exit {result.returncode}")
    return result


def installed(package):
    result = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True,
                            text=True)
    return result.returncode == 0 and "install ok installed" in result.stdout


def apt(*args):
    return run("apt-get " + " ".join(args), "apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=300",
               *args, env=APT_ENV)


class DebianPackages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = pathlib.Path(tempfile.mkdtemp(prefix="velanto-package-"))
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        run("cpack", "cpack", "-G", "DEB", "--config", BUILD_DIR / "CPackConfig.cmake",
            "-B", cls.work)
        cls.debs = {p: cls.work / f"{p}_{VERSION}_amd64.deb" for p in PACKAGES}
        for deb in cls.debs.values():
            if not deb.is_file():
                raise AssertionError(f"cpack made no {deb.name}: {sorted(os.listdir(cls.work))}")

    def test_1_metadata_and_packages_pass_their_validators(self):
        metainfo = BUILD_DIR / "packaging" / "org.velanto.Velanto.metainfo.xml"
        desktop = velanto_e2e.SOURCE_DIR / "data" / "org.velanto.Velanto.desktop"
        result = run("appstreamcli validate", "appstreamcli", "validate", "--no-net", metainfo)
        self.assertNotRegex(result.stdout, r"(?m)^[EW]:", "AppStream errors or warnings")
        result = run("desktop-file-validate", "desktop-file-validate", desktop)
        self.assertEqual(result.stdout + result.stderr, "", "the desktop file is not clean")

        result = run("lintian", "lintian", "--info", "--fail-on", "error", *self.debs.values(),
                     check=False)
        self.assertEqual(result.returncode, 0, "lintian found errors")
        self.assertNotRegex(result.stdout, r"(?m)^E:")

        fields = {p: run(f"dpkg-deb --info {deb.name}", "dpkg-deb", "--field", deb).stdout
                  for p, deb in self.debs.items()}
        # Worked out from what the binaries link, plus what is loaded at run time.
        self.assertRegex(fields["velanto"], r"(?m)^Depends:.*libwebkit2gtk-4\.1-0.*$")
        self.assertRegex(fields["velanto"], r"(?m)^Depends:.*libssl3.*$")
        self.assertRegex(fields["velanto"], r"(?m)^Recommends: p11-kit-modules, opensc-pkcs11$")
        self.assertNotRegex(fields["velanto"], r"(?m)^Depends:.*(p11-kit-modules|opensc)")
        self.assertNotRegex(fields["velanto"], r"(?m)^Depends:.*velanto-demo-token")

        contents = {p: run(f"dpkg-deb --contents {deb.name}", "dpkg-deb", "--contents", deb).stdout
                    for p, deb in self.debs.items()}
        source = velanto_e2e.SOURCE_DIR
        # Every language the sources have, so that a new one cannot be left out of the package.
        languages = [("./usr/share/velanto/locales/" + f.name) for f in (source / "ui/locales").glob("*.json")]
        for domain, folder in (("velanto", "shell"), ("velanto-renderer", "renderer")):
            languages += [f"./usr/share/locale/{po.stem}/LC_MESSAGES/{domain}.mo"
                          for po in (source / "po" / folder).glob("*.po")]
        self.assertGreaterEqual(len(languages), 4 + 2 * 3, "four catalogues, three translations each")
        guides = [f"./usr/share/doc/velanto/{g.name}" for g in (source / "data").glob("user-guide*.html")]
        self.assertGreaterEqual(len(guides), 4, "the guide in four languages")
        languages += guides
        for path in ("./usr/bin/velanto", "./usr/lib/velanto/web-extensions/libvelanto-webext.so",
                     "./usr/share/doc/velanto/user-guide.html",
                     "./usr/share/icons/hicolor/scalable/apps/org.velanto.Velanto.svg",
                     "./usr/share/applications/org.velanto.Velanto.desktop",
                     "./usr/share/metainfo/org.velanto.Velanto.metainfo.xml",
                     "./usr/share/man/man1/velanto.1.gz", *languages):
            self.assertIn(" " + path + "\n", contents["velanto"])
        for path in ("./usr/lib/Brennet/libtavrin.so", "./usr/bin/tavrin-token",
                     "./usr/share/man/man1/tavrin-token.1.gz"):
            self.assertIn(" " + path + "\n", contents["velanto-demo-token"])
            self.assertNotIn(path, contents["velanto"], "the demo token is for the demo package")

    def test_2_installed_packages_run_from_usr_and_purge_leaves_nothing(self):
        for package in PACKAGES:
            self.assertFalse(installed(package),
                             f"{package} is installed on this machine already; this test would "
                             "replace it (apt-get purge velanto velanto-demo-token to go on)")
        os.chdir(self.work)
        try:
            apt("install", *(f"./{deb.name}" for deb in self.debs.values()))
            files = run("dpkg -L", "dpkg", "-L", *PACKAGES).stdout.split()
            self.check_installed_program()
        finally:
            apt("purge", *PACKAGES)
        for package in PACKAGES:
            self.assertFalse(installed(package))
        left = [f for f in files if os.path.lexists(f) and not self.owned_by_others(f)]
        self.assertEqual(left, [], "files of the packages left after purge")

    def check_installed_program(self):
        result = run("velanto --version", PROGRAM, "--version")
        self.assertEqual(result.stdout, f"velanto {VERSION}\n")
        no_display = {k: v for k, v in os.environ.items()
                      if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        result = run("velanto --help without a display", PROGRAM, "--help", env=no_display)
        self.assertIn("--module=PATH", result.stdout)
        result = run("velanto --no-such-option", PROGRAM, "--no-such-option", env=no_display,
                     check=False)
        self.assertEqual(result.returncode, 2)
        self.assertIn("Try 'velanto --help'", result.stderr)
        self.assertIn("tavrin-token create FILE", run("tavrin-token --help", TOOL, "--help").stdout)
        for page in ("velanto", "tavrin-token"):
            result = run(f"man -w {page}", "man", "-w", page)
            self.assertEqual(result.stdout.strip(), f"/usr/share/man/man1/{page}.1.gz")
        for installed_file in ("/usr/share/metainfo/org.velanto.Velanto.metainfo.xml",):
            run("appstreamcli validate (installed)", "appstreamcli", "validate", "--no-net",
                installed_file)
        run("desktop-file-validate (installed)", "desktop-file-validate",
            "/usr/share/applications/org.velanto.Velanto.desktop")

        # The menus come translated from /usr/share/locale.
        menu_env = dict(no_display, DISPLAY=os.environ["DISPLAY"], VELANTO_TEST_PRINT_MENU="1",
                        LANG="fr_FR.UTF-8")
        menu_env.pop("LC_ALL", None)
        menu_env.pop("LANGUAGE", None)
        result = run("installed menus in French", PROGRAM, env=menu_env, timeout=60)
        self.assertIn("0.2\tQuitter", result.stdout.splitlines())

        self.check_help_opens_installed_guide(no_display)

        # The installed program on a stand-in token from the demo package, named by --module
        # over a configuration whose folder holds no module.
        folder = TokenFolder(lib_dir=self.work / "no-module-here", tool=TOOL)
        try:
            token = folder.create("packaged", "Packaged Token")
            folder.add(token, FIXTURES / "rsa2048.der", key=FIXTURES / "rsa2048.key",
                       label="RSA 2048 Test")
            folder.insert(token)
            page = Page(folder.env(), lang="fr_FR.UTF-8", program=PROGRAM,
                        args=["--module", str(PREFIX / "lib/Brennet/libtavrin.so")])
            try:
                page.wait_token("Packaged Token", timeout=120)
                self.assertEqual(page.row_value("id_token_info3"), "SN-PACKAGED")
                # The page's texts come from the installed French catalogue.
                fr = (PREFIX / "share/velanto/locales/fr-FR.json").read_text()
                title = page.js("return document.getElementById('id_token_info1').textContent")
                self.assertIn(f'"{title}"', fr, "the token table is not in French")
            finally:
                page.close()
        finally:
            folder.cleanup()

    def check_help_opens_installed_guide(self, base_env):
        """Help opens the installed guide in Velanto's own window, in the user's language, and
        does not hand it to the desktop's default opener."""
        home = self.work / "home"
        apps = home / "data" / "applications"
        apps.mkdir(parents=True)
        opened = home / "opened"
        (apps / "recorder.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Recorder\n"
            f"Exec=sh -c 'printf \"%%s\\\\n\" \"$1\" > \"$0\"' {opened} %u\n"
            "MimeType=x-scheme-handler/file;text/html;\n")
        (home / "config").mkdir()
        (home / "config" / "mimeapps.list").write_text(
            "[Default Applications]\nx-scheme-handler/file=recorder.desktop\n"
            "text/html=recorder.desktop\n")
        env = dict(base_env, DISPLAY=os.environ["DISPLAY"], XDG_DATA_HOME=str(home / "data"),
                   XDG_CONFIG_HOME=str(home / "config"), BN_LIBCONF=str(home / "libconf"),
                   LANG="fr_FR.UTF-8")
        for name in ("LC_ALL", "LC_MESSAGES", "LANGUAGE"):
            env.pop(name, None)
        process = subprocess.Popen([str(PROGRAM)], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)

        def help_windows():
            return subprocess.run(["xdotool", "search", "--onlyvisible", "--name",
                                   "^Aide de Velanto$"], capture_output=True,
                                  text=True).stdout.split()

        try:
            deadline = time.monotonic() + 90
            while not help_windows() and time.monotonic() < deadline:
                # Until the program is on the session bus the call fails; then it opens the guide.
                subprocess.run(["gdbus", "call", "--session", "--dest", "org.velanto.Velanto",
                                "--object-path", "/org/velanto/Velanto", "--method",
                                "org.gtk.Actions.Activate", "help", "[]", "{}"],
                               capture_output=True, timeout=30)
                time.sleep(0.5)
            self.assertTrue(help_windows(), "Help opened no window")
            print("--- Help opened the guide's window")
            self.assertFalse(opened.exists(), "the default opener was asked for the guide")
            self.assertTrue(os.path.isfile("/usr/share/doc/velanto/user-guide.fr.html"))
        finally:
            process.kill()
            process.wait()

    @staticmethod
    def owned_by_others(path):
        """A folder such as /usr/share/man/man1 stays for the packages that share it."""
        if not os.path.isdir(path) or os.path.islink(path):
            return False
        return subprocess.run(["dpkg", "-S", path], capture_output=True).returncode == 0


if __name__ == "__main__":
    # Asked for, not run by every ctest: it changes the machine's /usr, which test runs of
    # other checkouts on the same machine share.
    if os.environ.get("VELANTO_PACKAGE_TEST") != "1":
        print("skipped: set VELANTO_PACKAGE_TEST=1 to build, install and purge the packages")
        sys.exit(77)
    if os.geteuid() != 0 or not shutil.which("apt-get"):
        print("skipped: installing the packages needs root and apt-get")
        sys.exit(77)
    # One run at a time on a machine, whichever checkout it comes from.
    with open("/run/lock/velanto-package-test", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        sys.exit(0 if unittest.main(exit=False, verbosity=2).result.wasSuccessful() else 1)
