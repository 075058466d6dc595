"""The one way the test scripts get a folder of their own: the folder that
ctest names for the test, emptied and made afresh, and with work_folder
removed again at the end (a script that keeps its logs there uses
fresh_folder alone)."""
import contextlib
import os
import shutil


def fresh_folder(path):
    """Empties and makes `path`; returns it as an absolute path."""
    path = os.path.abspath(path)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


@contextlib.contextmanager
def work_folder(path):
    path = fresh_folder(path)
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)
