"""The CAP's relays as users see them: a Wi-Fi change applied on the CAP
reaches every RE, the CAP's configuration folder is mirrored on every RE
(additions, changes, deletions, each announced to the service manager), and
no password shows in any log."""

import json
import os
import secrets
import shlex
import subprocess

from conftest import LAUNCHER, wait_for
from test_wifi_sync import files_outside_stores, uci_get, wifi_passwords

RES = ["re1", "re2"]
DESCRIPTION_PERIOD_S = 10
APPLY_S = 15
MIRROR = "tmp/mesh_sys_config"


def cap_env(mesh):
    """The CAP's environment exactly as `mesh env cap` prints it."""
    r = subprocess.run(["/usr/bin/python3", str(LAUNCHER), "env", "cap", "--dir", str(mesh.dir)],
                       capture_output=True, text=True, timeout=30, check=True)
    env = dict(os.environ)
    for line in r.stdout.splitlines():
        key, _, value = shlex.split(line.removeprefix("export "))[0].partition("=")
        env[key] = value
    return env


def assert_not_in_run_files(mesh, texts, also_skip=()):
    """No file of the run holds any of texts, except the stores that keep them
    by design (and the folders named in also_skip, relative to a node root)."""
    for path in files_outside_stores(mesh):
        rel = path.relative_to(mesh.dir).parts
        if any("/".join(rel[2:]).startswith(skip + "/") for skip in also_skip):
            continue
        data = path.read_bytes()
        for text in texts:
            assert text.encode() not in data, f"a password in {path}"


def test_wifi_change_on_the_cap_reaches_every_re(mesh):
    env = cap_env(mesh)
    # Quotes, a backslash and shell syntax: the value must arrive as it is.
    ssid = "Home \"5G\" \\ $(id) 'x' " + secrets.token_hex(3)
    password = "Sim-Pass-" + secrets.token_urlsafe(9)
    old_passwords = wifi_passwords(mesh, ["cap", *RES])
    assert all(uci_get(mesh, re, "wireless.wl0.ssid") != ssid for re in RES)

    r = subprocess.run(["vn_wifi_apply", f"ssid_5g={ssid}", f"pswd_5g={password}"], env=env,
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert uci_get(mesh, "cap", "wireless.wl0.ssid") == ssid

    def converged():
        return all(uci_get(mesh, re, "wireless.wl0.ssid") == ssid and
                   uci_get(mesh, re, "wireless.wl0.key") == password for re in RES)

    wait_for(converged, timeout_s=DESCRIPTION_PERIOD_S + APPLY_S, what="the new settings on every RE")
    assert '"method":"whc_sync","payload":"********"} ' in mesh.log("cap")
    assert_not_in_run_files(mesh, old_passwords | {password})


def test_bad_arguments_change_nothing(mesh):
    env = cap_env(mesh)
    before = uci_get(mesh, "cap", "wireless.wl0.ssid")
    for args in (["ssid_5g=ok", "no_such_key=1"], ["ssid_5g"], [], ["ssid_5g=two\nlines"]):
        r = subprocess.run(["vn_wifi_apply", *args], env=env, capture_output=True, text=True, timeout=30)
        assert r.returncode == 2, args
        assert uci_get(mesh, "cap", "wireless.wl0.ssid") == before


def mirror_events(mesh, node):
    """The packages of the configuration-change events the node announced."""
    log = mesh.root(node) / "sim" / "objects" / "service" / "calls.log"
    found = []
    for line in log.read_text().splitlines() if log.exists() else []:
        method, _, args = line.partition(" ")
        if method == "event":
            event = json.loads(args)
            assert event["type"] == "config.change"
            found.append(event["data"]["package"])
    return found


def mirrored(mesh, node):
    """The folder's files; the RE's hidden files of a write in progress are not
    part of it, and one that is gone by the time it is read is skipped."""
    folder = mesh.root(node) / MIRROR
    files = {}
    for path in folder.iterdir() if folder.is_dir() else []:
        try:
            if not path.name.startswith("."):
                files[path.name] = path.read_bytes()
        except FileNotFoundError:
            pass
    return files


def test_configuration_folder_is_mirrored_on_every_re(mesh):
    folder = mesh.root("cap") / MIRROR
    folder.mkdir(exist_ok=True)
    secret = "Mirror-Secret-" + secrets.token_urlsafe(9)

    def sync_and_wait(expected, events, what):
        r = mesh.ubus("cap", "call", "vn_info_sync_mqtt", "sync_config")
        assert r.returncode == 0 and json.loads(r.stdout) == {"ret": 0}, r.stderr
        # Files go in the CAP's folder order, which is not the order of names.
        wait_for(lambda: all(mirrored(mesh, re) == expected and sorted(mirror_events(mesh, re)) == sorted(events)
                             for re in RES), timeout_s=20, what=what)

    (folder / "vn_extra").write_bytes(b"config extra 'a'\n\toption key '" + secret.encode() + b"'\n")
    sync_and_wait({"vn_extra": (folder / "vn_extra").read_bytes()}, ["vn_extra"], "the addition")

    (folder / "vn_extra").write_bytes(b"config extra 'b'\n")
    (folder / "vn_second").write_bytes(b"")
    sync_and_wait({"vn_extra": b"config extra 'b'\n", "vn_second": b""}, ["vn_extra", "vn_extra", "vn_second"],
                  "the change")

    # The same set again writes and announces nothing; the deletion after it
    # arrives in order, so its event shows that the repeat was handled.
    r = mesh.ubus("cap", "call", "vn_info_sync_mqtt", "sync_config")
    assert r.returncode == 0
    (folder / "vn_extra").unlink()
    sync_and_wait({"vn_second": b""}, ["vn_extra", "vn_extra", "vn_second", "vn_extra"], "the deletion")

    for re in RES:
        assert (mesh.root(re) / MIRROR).stat().st_mode & 0o777 == 0o700
        assert [p.name for p in (mesh.root(re) / MIRROR).iterdir()] == ["vn_second"], "no file left behind"
    # The mirrored files themselves hold it by design.
    assert_not_in_run_files(mesh, {secret}, also_skip=[MIRROR])
