"""Following a run in an appliance from outside, the way the web UI follows an update:
its progress records as they are written, with the time each arrived, and the outcome
from the last one."""

import threading
import time

from progress_view import ProgressView, message_text

POLL = 0.1  # seconds between reads of the progress log: the resolution of the stage timings


def follow_run(appliance, argv, out=None, timeout=1800, sleep_scale=None):
    """Runs ARGV in the appliance, noting when each progress record arrives and, with OUT,
    showing it as it is written. Returns the run's CompletedProcess and the list of
    (seconds since the start, record)."""
    outcome = {}

    def run():
        try:
            outcome["result"] = appliance.run(argv, timeout=timeout, sleep_scale=sleep_scale)
        except BaseException as error:  # raised again in the caller's thread
            outcome["error"] = error

    # Records of earlier runs of this appliance are not this run's.
    seen = len(appliance.progress_records())
    start = time.monotonic()
    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    view = ProgressView(out) if out is not None else None
    arrivals = []
    try:
        while True:
            alive = worker.is_alive()
            records = appliance.progress_records()
            now = time.monotonic() - start
            for record in records[seen:]:
                arrivals.append((now, record))
                if view:
                    view.show(record)
            seen = max(seen, len(records))
            if not alive:
                break
            time.sleep(POLL)
    except BaseException:  # interrupted or terminated: the run ends before the appliance goes
        appliance.end_runs()
        worker.join()
        raise
    worker.join()
    if "error" in outcome:
        raise outcome["error"]
    if view and view.last:
        failed = view.last[1] < 0
        view.finish(message_text(appliance.read("/tmp/update.message", default="")) if failed else "")
    return outcome["result"], arrivals
