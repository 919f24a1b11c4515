// A stand-in for a desktop program the page asks about: `sleep` under that program's process name,
// started inside the program's own PID namespace once `flag` exists (it writes its id there, in
// `flag`.started, when it runs, through a rename so a reader never sees it empty), so the program finds it in its /proc and nothing else on the
// machine does. When `flag` names a file, the stand-in holds that file open; once `flag`.stop
// exists it ends (and `flag`.stopped says so).
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export interface ProcessStandIn {
  folder: string;
  flag: string;
  /** The wrapper the journey's fixture starts the program under. */
  wrapper: string[];
}

export function makeProcessStandIn(processName: string): ProcessStandIn {
  const folder = mkdtempSync(join(tmpdir(), `varnel-${processName}-`));
  const program = join(folder, processName);
  symlinkSync('/bin/sleep', program);
  const flag = join(folder, 'start');
  const script =
    '(while [ ! -e "$1" ]; do sleep 0.1; done; held=$(cat "$1");' +
    ' if [ -n "$held" ]; then "$2" infinity 3<"$held" & else "$2" infinity & fi; standIn=$!; echo $standIn > "$1.starting"; mv "$1.starting" "$1.started";' +
    ' while [ ! -e "$1.stop" ]; do sleep 0.1; done; kill $standIn; wait $standIn; : > "$1.stopping"; mv "$1.stopping" "$1.stopped") & shift 2; exec "$@"';
  // The program is the namespace's first process, which ignores a plain SIGTERM; when the fixture
  // kills unshare, the kernel kills the program and with it the stand-in.
  const wrapper = ['unshare', '--pid', '--fork', '--kill-child', '--mount-proc', '--', 'sh', '-c', script, 'sh', flag, program];
  return { folder, flag, wrapper };
}

export function removeProcessStandIn(standIn: ProcessStandIn | null): void {
  if (standIn) rmSync(standIn.folder, { recursive: true, force: true });
}

/** Whether this machine lets the journey start the program in a PID namespace of its own (root). */
export const canUsePidNamespace = (): boolean =>
  spawnSync('unshare', ['--pid', '--fork', '--mount-proc', 'true'], { stdio: 'ignore', timeout: 10_000 }).status === 0;
