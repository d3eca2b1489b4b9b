// Lists the real home folder and streams a run of the tool given, through Velmora's GObject
// library from JavaScript (GJS):
//
//   gjs -m list_and_stream.js TOOL
//
// Prints what list_and_stream.py prints, the same way.
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import Velmora from 'gi://Velmora?version=1.0';
import System from 'system';

const outside = Velmora.Outside.new();
const loop = new GLib.MainLoop(null, false);
const cancellable = new Gio.Cancellable();
const decoder = new TextDecoder();
let pending = '';
let tool = null;
let status = 1;

function fail(message) {
    print(`error: ${message}`);
    loop.quit();
}

// An ended process has no program link, even before it is reaped.
function toolIsGone(pid) {
    return !GLib.file_test(`/proc/${pid}/exe`, GLib.FileTest.EXISTS);
}

function onOutput(_outside, _run, _stream, piece) {
    pending += decoder.decode(piece.toArray());
    let end;
    while ((end = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, end);
        pending = pending.slice(end + 1);
        print(`line: ${line.split(' ')[0]}`);
        if (line.startsWith('two ')) {
            tool = parseInt(line.split(' ')[1]);
            cancellable.cancel();
        }
    }
}

function onRun(source, result) {
    try {
        source.run_streaming_finish(result);
        fail('the run ended without being cancelled');
    } catch (error) {
        if (!error.matches(Gio.IOErrorEnum, Gio.IOErrorEnum.CANCELLED)) {
            fail(error.message);
            return;
        }
        for (let waited = 0; tool !== null && !toolIsGone(tool) && waited < 400; waited++)
            GLib.usleep(50000);
        if (tool === null || !toolIsGone(tool)) {
            fail('the tool still runs');
            return;
        }
        print('cancelled');
        status = 0;
        loop.quit();
    }
}

function onList(source, result) {
    let entries;
    try {
        entries = source.list_finish(result);
    } catch (error) {
        fail(error.message);
        return;
    }
    entries.sort((a, b) => a.get_name() < b.get_name() ? -1 : 1);
    for (const entry of entries)
        print(`entry: ${entry.get_name()}${entry.is_directory() ? '/' : ''}`);
    const run = Velmora.Run.new('gjs-run', ARGV[0], []);
    run.set_timeout(60);
    outside.connect('output', onOutput);
    outside.run_streaming(run, false, cancellable, onRun);
}

outside.list(outside.dup_home(), null, onList);
loop.run();
System.exit(status);
