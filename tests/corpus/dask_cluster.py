"""A Dask cluster on this machine's loopback, as on several hosts: a
scheduler and workers, each started with the dask command as a process
group of its own, and stopped by their ids with a deadline. Used by the
corpus tests and the benchmark."""
import json
import os
import shutil
import signal
import subprocess
import sys
import time


def dask_python():
    """The interpreter the dask command runs under: the client must share the
    workers' Dask."""
    dask = shutil.which("dask")
    if dask is None:
        raise SystemExit("no dask command: scripts/bootstrap.sh installs python3-distributed")
    with open(dask, "rb") as f:
        first = f.readline().decode().strip()
    return first[2:].split()[0] if first.startswith("#!") else sys.executable


class Cluster:
    """A scheduler and `workers` workers of one thread each, logging into
    `folder`; the scheduler's address is in scheduler_file."""

    def __init__(self, folder, workers, deadline=120):
        self.folder = folder
        self.scheduler_file = os.path.join(folder, "scheduler.json")
        self.processes = []
        self.start("scheduler", ["scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                 "--scheduler-file", self.scheduler_file])
        deadline = time.monotonic() + deadline
        while not self.scheduler_ready():
            if time.monotonic() > deadline or self.processes[0].poll() is not None:
                raise RuntimeError("the scheduler did not start: " + self.log("scheduler"))
            time.sleep(0.1)
        for i in range(workers):
            self.start("worker-%d" % i, ["worker", "--scheduler-file", self.scheduler_file, "--nworkers", "1",
                                         "--nthreads", "1", "--no-dashboard", "--name", "worker-%d" % i,
                                         "--local-directory", os.path.join(folder, "worker-%d" % i)])

    def start(self, name, args):
        with open(os.path.join(self.folder, name + ".log"), "wb") as log:
            self.processes.append(subprocess.Popen(["dask"] + args, stdout=log, stderr=subprocess.STDOUT,
                                                   stdin=subprocess.DEVNULL, start_new_session=True))

    def scheduler_ready(self):
        try:
            with open(self.scheduler_file, encoding="utf-8") as f:
                return json.load(f).get("address", "").startswith("tcp://127.0.0.1:")
        except (OSError, ValueError):
            return False

    def log(self, name):
        with open(os.path.join(self.folder, name + ".log"), "rb") as f:
            return f.read()[-1500:].decode("utf-8", "replace")

    def stop(self):
        """Ends each group (a worker's nanny and its worker), the workers first."""
        for p in reversed(self.processes):
            signal_group(p.pid, signal.SIGTERM)
        deadline = time.monotonic() + 30
        for p in self.processes:
            try:
                p.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                signal_group(p.pid, signal.SIGKILL)
                p.wait()


def signal_group(group, number):
    try:
        os.killpg(group, number)
    except ProcessLookupError:  # every process of the group has ended
        pass
