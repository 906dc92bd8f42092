"""The launcher's started processes: how mesh.json records one, whether a
record is still the process it names, and how they are ended."""

import os
import signal
import time


def start_time(pid):
    """The process's start time in clock ticks since boot (field 22 of
    /proc/PID/stat), or None when there is no such process."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(") ", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        return None


def process_record(pid, what):
    """What mesh.json keeps of a started process: a PID counts only together
    with its start time, as the number may be reused once it ended."""
    return {"pid": pid, "what": what, "start": start_time(pid)}


def ours(entry):
    """The recorded process still runs: its PID and start time both match."""
    return entry.get("start") is not None and start_time(entry["pid"]) == entry["start"] and alive(entry["pid"])


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # a zombie of ours counts as gone
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1][:1] != "Z"
    except OSError:
        return False


def wait_until(predicate, timeout_s):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def end_group(entry):
    end_groups([entry])


def end_groups(entries):
    """SIGTERM to the group of every recorded process that is still the one
    started (PID and start time), then SIGKILL to those still there after 5 s.
    A PID now held by another process is left alone."""
    pending = []
    for entry in entries:
        if not ours(entry):
            continue
        try:
            os.killpg(entry["pid"], signal.SIGTERM)
            pending.append(entry)
        except ProcessLookupError:
            pass
    if not wait_until(lambda: not any(ours(e) for e in pending), 5):
        for entry in pending:
            if not ours(entry):
                continue
            try:
                os.killpg(entry["pid"], signal.SIGKILL)
            except ProcessLookupError:
                pass
