// Lists the real home folder and streams a run of the tool given, through Velmora's GObject
// library from Vala (`valac --pkg velmora-1`):
//
//   list_and_stream TOOL
//
// Prints what list_and_stream.py prints, the same way, with Vala's own async methods.

// An ended process has no program link, even before it is reaped.
bool tool_is_gone (long pid) {
    return !FileUtils.test ("/proc/%ld/exe".printf (pid), FileTest.EXISTS);
}

async int list_and_stream (string tool_path) {
    var outside = new Velmora.Outside ();
    try {
        var entries = yield outside.list (outside.dup_home (), null);
        entries.sort ((a, b) => strcmp (a.get_name (), b.get_name ()));
        foreach (var entry in entries) {
            print ("entry: %s%s\n", entry.get_name (), entry.is_directory () ? "/" : "");
        }
    } catch (Error error) {
        print ("error: %s\n", error.message);
        return 1;
    }
    var cancellable = new Cancellable ();
    var pending = new StringBuilder ();
    long tool = 0;
    outside.output.connect ((run, stream, piece) => {
        pending.append_len ((string) piece.get_data (), (ssize_t) piece.get_size ());
        int end;
        while ((end = pending.str.index_of_char ('\n')) >= 0) {
            var line = pending.str.substring (0, end);
            pending.erase (0, end + 1);
            print ("line: %s\n", line.split (" ")[0]);
            if (line.has_prefix ("two ")) {
                tool = long.parse (line.substring (4));
                cancellable.cancel ();
            }
        }
    });
    var run = new Velmora.Run ("vala-run", tool_path, null);
    run.set_timeout (60);
    try {
        yield outside.run_streaming (run, false, cancellable);
        print ("error: the run ended without being cancelled\n");
        return 1;
    } catch (IOError.CANCELLED cancelled) {
        for (int waited = 0; tool != 0 && !tool_is_gone (tool) && waited < 400; waited++) {
            Thread.usleep (50000);
        }
        if (tool == 0 || !tool_is_gone (tool)) {
            print ("error: the tool still runs\n");
            return 1;
        }
        print ("cancelled\n");
        return 0;
    } catch (Error error) {
        print ("error: %s\n", error.message);
        return 1;
    }
}

int main (string[] args) {
    if (args.length != 2) {
        stderr.printf ("usage: list_and_stream TOOL\n");
        return 2;
    }
    var loop = new MainLoop ();
    int status = 1;
    list_and_stream.begin (args[1], (source, result) => {
        status = list_and_stream.end (result);
        loop.quit ();
    });
    loop.run ();
    return status;
}
