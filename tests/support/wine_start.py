"""What Wine 8 prints, through its shell, when under load it fails to create
a program's process at all: the program never ran, so the test scripts start
it once more and say so (and nothing else is ever tried twice)."""

DID_NOT_START = b"Application could not be started, or no application associated with the specified file."


def log_says_not_started(log_path):
    """Whether the log of a program's run says that Wine never started it."""
    try:
        with open(log_path, "rb") as f:
            return DID_NOT_START in f.read()
    except OSError:
        return False
