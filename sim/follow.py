"""Following a run in an appliance from outside, the way the web UI follows an update:
its progress records as they are written, and the outcome from the last one."""

import threading
import time

from progress_view import ProgressView, message_text


def follow_run(appliance, argv, out, timeout=1800, sleep_scale=None):
    """Runs ARGV in the appliance and shows each progress record as it is written; returns
    the run's CompletedProcess."""
    outcome = {}

    def run():
        try:
            outcome["result"] = appliance.run(argv, timeout=timeout, sleep_scale=sleep_scale)
        except BaseException as error:  # raised again in the caller's thread
            outcome["error"] = error

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    view = ProgressView(out)
    shown = 0
    try:
        while worker.is_alive() or shown < len(appliance.progress_records()):
            records = appliance.progress_records()
            for record in records[shown:]:
                view.show(record)
            shown = len(records)
            time.sleep(0.2)
    except BaseException:  # interrupted or terminated: the run ends before the appliance goes
        appliance.end_runs()
        worker.join()
        raise
    worker.join()
    if "error" in outcome:
        raise outcome["error"]
    if view.last:
        failed = view.last[1] < 0
        view.finish(message_text(appliance.read("/tmp/update.message", default="")) if failed else "")
    return outcome["result"]
