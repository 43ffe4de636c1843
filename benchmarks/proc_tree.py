"""What the benchmarks read of a program's processes in /proc: its descendants, names and
processor time, and the program with the web processes WebKit started for it."""

import pathlib


def children():
    """Each parent's child processes, from every process's stat line."""
    table = {}
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        table.setdefault(int(fields[1]), []).append(int(entry.name))
    return table


def descendants(pid):
    table, found, todo = children(), [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(table.get(current, []))
    return found


def name_of(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return ""


def cpu_ms(pid):
    """Time the process has run on a processor so far, which the machine's load moves less
    than the wall time."""
    try:
        return int(pathlib.Path(f"/proc/{pid}/schedstat").read_text().split()[0]) / 1e6
    except (OSError, ValueError, IndexError):
        return 0.0


def program_processes(root):
    """The program and the web processes among its descendants."""
    return [p for p in descendants(root) if p == root or name_of(p).startswith("WebKit")]
