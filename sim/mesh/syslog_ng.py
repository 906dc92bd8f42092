"""A real syslog-ng per node of a simulated mesh.

Debian's syslog-ng, unpacked into build/syslog-ng by scripts/syslog_ng.sh
(VN_SYSLOG_NG_DIR names another prefix), runs in the foreground with a base
configuration in the node root: the sources `src` (its own messages and the
node's log socket ROOT/dev/log) and `kernel` (ROOT/sim/kmsg, a socket that
stands in for the kernel's log), one file destination ROOT/sim/syslog, and
whatever the node drops into ROOT/etc/syslog-ng.d/*.conf. Its persist, pid
and control files are in ROOT/var/run. The node's `syslog-ng-ctl` is a wrapper
in ROOT/usr/sbin, which the node's /etc/init.d/syslog-ng runs.
"""

import os
import shlex
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


def prefix():
    return Path(os.environ.get("VN_SYSLOG_NG_DIR") or REPO / "build" / "syslog-ng")


def program():
    return prefix() / "usr" / "sbin" / "syslog-ng"


def module_dir():
    """The versioned module folder, usr/lib/syslog-ng/X.Y; None when missing."""
    found = sorted(p for p in (prefix() / "usr" / "lib" / "syslog-ng").glob("[0-9]*.[0-9]*") if p.is_dir())
    return found[-1] if found else None


def required_programs():
    return [program(), prefix() / "usr" / "sbin" / "syslog-ng-ctl"]


def library_path():
    libs = [str(p) for p in sorted((prefix() / "usr" / "lib").glob("*-linux-gnu"))]
    return ":".join(libs + [str(prefix() / "usr" / "lib" / "syslog-ng")])


def files(root):
    run = root / "var" / "run"
    return {"config": root / "etc" / "syslog-ng.conf", "persist": run / "syslog-ng.persist",
            "pid": run / "syslog-ng.pid",
            # A socket's path has room for 107 bytes: no longer a name than the bus's ubus.sock.
            "control": run / "sng.ctl"}


def base_config(root, version):
    q = lambda p: '"' + str(p).replace("\\", "\\\\").replace('"', '\\"') + '"'
    return f"""@version: {version}
# The node's syslog-ng (written by sim/mesh/syslog_ng.py).
options {{ chain_hostnames(off); flush_lines(0); use_dns(no); dns_cache(no); use_fqdn(no);
          keep_hostname(yes); stats_freq(0); }};
# Named persist entries: the automatic ones are cut from long paths and clash.
source src {{ internal(); unix-dgram({q(root / "dev" / "log")} persist_name("dev_log")); }};
source kernel {{ unix-dgram({q(root / "sim" / "kmsg")} program_override("kernel") persist_name("kmsg")); }};
# One line an entry: TIME TAG FACILITY.LEVEL MESSAGE (the time to the second).
template t_node {{ template("${{YEAR}}-${{MONTH}}-${{DAY}}T${{HOUR}}:${{MIN}}:${{SEC}} ${{PROGRAM}} ${{FACILITY}}.${{LEVEL}} ${{MESSAGE}}\\n"); template_escape(no); }};
destination messages {{ file({q(root / "sim" / "syslog")} template(t_node) persist_name("messages")); }};
log {{ source(src); source(kernel); destination(messages); }};
@include {q(root / "etc" / "syslog-ng.d" / "*.conf")}
"""


def write_node_files(root):
    """The base configuration, the snippet folder and the node's syslog-ng-ctl."""
    modules = module_dir()
    for sub in ("dev", "etc/syslog-ng.d", "var/run", "sim"):
        (root / sub).mkdir(parents=True, exist_ok=True)
    files(root)["config"].write_text(base_config(root, modules.name))
    ctl = root / "usr" / "sbin" / "syslog-ng-ctl"
    ctl.parent.mkdir(parents=True, exist_ok=True)
    ctl.unlink(missing_ok=True)
    ctl.write_text("#!/bin/sh\n# The node's syslog-ng-ctl (written by sim/mesh/syslog_ng.py).\n"
                   f"LD_LIBRARY_PATH={shlex.quote(library_path())}\nexport LD_LIBRARY_PATH\n"
                   f"exec {shlex.quote(str(prefix() / 'usr' / 'sbin' / 'syslog-ng-ctl'))} \"$@\"\n")
    ctl.chmod(0o755)


def command(root):
    f = files(root)
    # --no-caps: dropping capabilities would keep it from opening the pipe
    # that a daemon names as /proc/PID/fd/N (a process with more capabilities
    # is not open to one with fewer).
    return [program(), "-F", "--no-caps", f"--module-path={module_dir()}", "-f", f["config"],
            "-R", f["persist"], "-p", f["pid"], "-c", f["control"]]


def environment(env):
    env = dict(env)
    env["LD_LIBRARY_PATH"] = library_path()
    return env


def start_node(root, start, log, env):
    """Writes the node's files and starts its syslog-ng through start(cmd,
    log, env); returns the pid (ready() tells when it serves)."""
    write_node_files(root)
    return start(command(root), log, environment(env))


def ready(root):
    """Its control socket and the node's log socket are there."""
    return all(p.is_socket() for p in (files(root)["control"], root / "dev" / "log"))
