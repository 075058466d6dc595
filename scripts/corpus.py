#!/usr/bin/env python3
"""list-exports over a corpus: one JSON Lines file from one machine, or JSON
Lines partitions from a Dask cluster. docs/CORPUS.md is the recipe.

  corpus.py paths ROOT...                      the files under each ROOT, NUL-separated
  corpus.py machine [--engine xargs|parallel] [--jobs N] [--batch N] LIST_EXPORTS OUT.jsonl
  corpus.py cluster (--scheduler ADDRESS | --scheduler-file FILE) [--workers N] [--batch N]
                    [--resume] LIST_EXPORTS OUT_FOLDER

machine and cluster read the paths, NUL-separated, from standard input (the
output of `paths`, or of `find ... -print0`). machine appends every record to
OUT.jsonl; cluster has the workers write OUT_FOLDER/part-NNNNN.jsonl, one
partition per batch, so OUT_FOLDER and LIST_EXPORTS must be at the same
place on every worker (a shared file system, as the corpus is).

Exit code: 0 every file was listed or has no exports; 1 some file failed or
was listed in part (its record says why); 2 usage; 3 a batch could not be
listed (list-exports exited with 2 or more, or was killed), so its files
have no records.
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile

# Each batch's exit status, as xargs sees it: list-exports' 0 and 1 are
# answers about the files; anything else ends the run with xargs' 124.
XARGS_BATCH = ('"$0" --format=json -- "$@"; s=$?; [ "$s" -le 1 ] && exit "$s"; '
               'echo "corpus: list-exports exited with $s" >&2; exit 255')


def cpus():
    return len(os.sched_getaffinity(0)) or 1


def read_paths(stream):
    return [p for p in stream.read().split(b"\0") if p]


def paths(args):
    """Regular files (and links to them) under each root, sorted, so the
    same folders give the same batches (which --resume relies on)."""
    out = sys.stdout.buffer
    for root in map(os.fsencode, args.roots):
        found = [root] if not os.path.isdir(root) else []
        for folder, subfolders, files in os.walk(root):
            subfolders.sort()
            found += [os.path.join(folder, f) for f in sorted(files)]
        out.write(b"".join(path + b"\0" for path in found if os.path.isfile(path)))
    return 0


def machine(args):
    """Every batch appends to one file opened with O_APPEND: each record
    reaches the file in one write, so batches running at once never cut each
    other's records (on a local file system, not through a pipe)."""
    given = b"".join(p + b"\0" for p in read_paths(sys.stdin.buffer))
    with open(args.out, "ab") as sink:
        if args.engine == "xargs":
            command = ["xargs", "-0", "-r", "-P", str(args.jobs), "-n", str(args.batch),
                       "sh", "-c", XARGS_BATCH, args.list_exports]
            code = subprocess.run(command, input=given, stdout=sink, check=False).returncode
            return {0: 0, 123: 1}.get(code, 3)
        with tempfile.TemporaryDirectory() as work:
            log = os.path.join(work, "jobs")
            # -q: the command's words as they are, whatever the path of
            # list-exports holds; the output of each batch is written whole.
            command = ["parallel", "--will-cite", "-q", "-0", "-j", str(args.jobs), "-n", str(args.batch),
                       "--joblog", log, args.list_exports, "--format=json", "--"]
            code = subprocess.run(command, input=given, stdout=sink, check=False).returncode
            return parallel_outcome(code, log)


# A job log line: Seq, Host, Starttime, JobRuntime, Send, Receive, Exitval,
# Signal, Command. A path with a line break carries the command over lines,
# which this leaves out.
JOB = re.compile(rb"^(\d+)\t[^\t]*\t[\d.]+\t *[\d.]+\t\d+\t\d+\t(-?\d+)\t(\d+)\t", re.M)


def jobs(log):
    """(sequence number, exit value, signal) of each batch in a GNU parallel job log."""
    with open(log, "rb") as f:
        return [tuple(map(int, m.groups())) for m in JOB.finditer(f.read())]


def parallel_outcome(code, log):
    """parallel counts a batch that exited 1 as failed, as it does a crash;
    its job log tells them apart."""
    ran = jobs(log)
    hard = [j for j in ran if j[1] > 1 or j[2] != 0]
    for _, value, number in hard[:5]:
        sys.stderr.write("corpus: a batch exited with %d (signal %d)\n" % (value, number))
    if hard or code == 255 or not ran:
        return 3
    return 1 if any(value == 1 for _, value, _ in ran) else 0


def list_batch(list_exports, batch, partition):
    """On a worker: one list-exports run over a batch into its partition,
    under a temporary name until it is whole, so a partition that exists is
    complete. Returns list-exports' exit code, 0 or 1, and which process on
    which host ran it."""
    temporary = "%s.%d.tmp" % (partition, os.getpid())
    done = subprocess.run([list_exports, "--format=json", "--output=" + temporary, "--"] + batch,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)
    written = -1
    if done.returncode in (0, 1):
        with open(temporary, "rb") as f:
            written = f.read().count(b"\n")
    if written != len(batch):
        if os.path.exists(temporary):
            os.remove(temporary)
        if done.returncode in (0, 1):
            raise RuntimeError("list-exports wrote %d records for %d files" % (written, len(batch)))
        raise RuntimeError("list-exports exited with %d: %s" % (
            done.returncode, done.stderr.decode("utf-8", "replace").strip()[-2000:]))
    os.replace(temporary, partition)
    return done.returncode, "%s:%d" % (socket.gethostname(), os.getpid())


def cluster(args):
    from distributed import Client, as_completed  # Debian's python3-distributed

    items = read_paths(sys.stdin.buffer)
    batches = [items[i:i + args.batch] for i in range(0, len(items), args.batch)]
    os.makedirs(args.out, exist_ok=True)
    out = os.path.abspath(args.out)
    partitions = [os.path.join(out, "part-%05d.jsonl" % i) for i in range(len(batches))]
    present = [p for p in partitions if os.path.exists(p)]
    if present and not args.resume:
        sys.stderr.write("corpus: %s already holds partitions; --resume lists only the batches "
                         "that have none\n" % args.out)
        return 2
    todo = [i for i, p in enumerate(partitions) if not os.path.exists(p)]
    client = Client(args.scheduler) if args.scheduler else Client(scheduler_file=args.scheduler_file)
    try:
        client.wait_for_workers(args.workers, timeout=args.timeout)
        # The scheduler runs a batch whose worker died again on another
        # worker; one whose list-exports failed as a whole is reported, not
        # run again (the same files would fail the same way).
        futures = client.map(list_batch, [args.list_exports] * len(todo), [batches[i] for i in todo],
                             [partitions[i] for i in todo], key=["list-exports-%05d" % i for i in todo],
                             pure=False)
        some_failed = False
        broken = 0
        workers = set()
        for future in as_completed(futures):
            if future.status != "finished":  # raised, or cancelled with the scheduler gone
                broken += 1
                sys.stderr.write("corpus: batch %s: %s\n" % (
                    future.key, future.exception() if future.status == "error" else future.status))
                continue
            code, worker = future.result()
            some_failed = some_failed or code == 1
            workers.add(worker)
    finally:
        client.close()
    sys.stderr.write("corpus: %d files in %d partitions, %d listed now by %d workers, %d batches could not "
                     "be listed\n" % (len(items), len(partitions), len(todo), len(workers), broken))
    if broken:
        return 3
    return 1 if some_failed else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="command", required=True)
    p = sub.add_parser("paths", help="the files under each ROOT, NUL-separated, on standard output")
    p.add_argument("roots", nargs="+", metavar="ROOT")
    p.set_defaults(run=paths)
    m = sub.add_parser("machine", help="every file into one JSON Lines file, on this machine")
    m.add_argument("--engine", choices=["xargs", "parallel"], default="xargs")
    m.add_argument("--jobs", type=int, default=cpus(), help="batches at once (default: the CPUs usable)")
    m.add_argument("--batch", type=int, default=256, help="files per list-exports run")
    m.add_argument("list_exports", metavar="LIST_EXPORTS")
    m.add_argument("out", metavar="OUT.jsonl")
    m.set_defaults(run=machine)
    c = sub.add_parser("cluster", help="JSON Lines partitions, listed by the workers of a Dask cluster")
    where = c.add_mutually_exclusive_group(required=True)
    where.add_argument("--scheduler", metavar="ADDRESS", help="tcp://HOST:PORT")
    where.add_argument("--scheduler-file", metavar="FILE", help="the file dask-scheduler --scheduler-file wrote")
    c.add_argument("--batch", type=int, default=256, help="files per list-exports run and partition")
    c.add_argument("--resume", action="store_true", help="list only the batches that have no partition yet")
    c.add_argument("--workers", type=int, default=1, help="workers to wait for before the first batch")
    c.add_argument("--timeout", type=float, default=120, help="seconds to wait for them")
    c.add_argument("list_exports", metavar="LIST_EXPORTS")
    c.add_argument("out", metavar="OUT_FOLDER")
    c.set_defaults(run=cluster)
    args = ap.parse_args()
    if getattr(args, "batch", 1) < 1 or getattr(args, "jobs", 1) < 1:
        ap.error("--batch and --jobs take a positive number")
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
