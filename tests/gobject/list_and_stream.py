# Lists the real home folder and streams a run of the tool given, through Velmora's GObject
# library from Python (PyGObject, callbacks and a GLib.MainLoop):
#
#   python3 list_and_stream.py TOOL
#
# Prints the home folder's entries ("entry: NAME", a folder's with "/"), each line of the tool's
# output as it comes ("line: TEXT"), cancels the run at the line that starts with "two" (whose
# second word is the tool's process id), waits for the tool to be gone, and prints "cancelled".
# Any other outcome is printed as "error: ..." with exit status 1.
import os
import sys

import gi

gi.require_version("Velmora", "1.0")
from gi.repository import Gio, GLib, Velmora  # noqa: E402

outside = Velmora.Outside.new()
loop = GLib.MainLoop()
cancellable = Gio.Cancellable()
state = {"pending": "", "tool": None, "status": 1}


def fail(message):
    print("error: " + message, flush=True)
    loop.quit()


def tool_is_gone(pid):
    # An ended process has no program link, even before it is reaped.
    return not os.path.exists("/proc/%d/exe" % pid)


def on_output(_outside, _run, _stream, piece):
    state["pending"] += piece.get_data().decode()
    while "\n" in state["pending"]:
        line, state["pending"] = state["pending"].split("\n", 1)
        print("line: " + line.split(" ")[0], flush=True)
        if line.startswith("two "):
            state["tool"] = int(line.split(" ")[1])
            cancellable.cancel()


def on_run(source, result):
    try:
        source.run_streaming_finish(result)
        fail("the run ended without being cancelled")
    except GLib.Error as error:
        if not error.matches(Gio.io_error_quark(), Gio.IOErrorEnum.CANCELLED):
            return fail(error.message)
        waited = 0
        while state["tool"] is not None and not tool_is_gone(state["tool"]) and waited < 400:
            GLib.usleep(50000)
            waited += 1
        if state["tool"] is None or not tool_is_gone(state["tool"]):
            return fail("the tool still runs")
        print("cancelled", flush=True)
        state["status"] = 0
        loop.quit()


def on_list(source, result):
    try:
        entries = source.list_finish(result)
    except GLib.Error as error:
        return fail(error.message)
    for entry in sorted(entries, key=lambda e: e.get_name()):
        print("entry: " + entry.get_name() + ("/" if entry.is_directory() else ""), flush=True)
    run = Velmora.Run.new("python-run", sys.argv[1], [])
    run.set_timeout(60)
    outside.connect("output", on_output)
    outside.run_streaming(run, False, cancellable, on_run)


outside.list(outside.dup_home(), None, on_list)
loop.run()
sys.exit(state["status"])
