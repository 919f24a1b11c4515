import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export interface OpenerRecorder {
  /** Put first on the program's PATH. */
  binFolder: string;
  /** Every address the program handed to the desktop's opener, in order. */
  opened: () => string[];
  /** Waits for an address beyond the `seen` first ones (count them before the action) and answers it. */
  waitForOpened: (seen?: number, timeoutMs?: number) => Promise<string>;
}

/**
 * A stand-in for the desktop's opener: the program starts `xdg-open` from its PATH with the
 * address as the one argument (never through a shell), and this one only appends the address to
 * a file. No browser opens, and the program's own opener code runs unchanged.
 */
export function makeOpenerRecorder(folder: string): OpenerRecorder {
  const binFolder = join(folder, 'bin');
  mkdirSync(binFolder, { recursive: true });
  const log = join(folder, 'opened.txt');
  const quoted = `'${log.replace(/'/g, `'\\''`)}'`;
  writeFileSync(join(binFolder, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> ${quoted}\n`);
  chmodSync(join(binFolder, 'xdg-open'), 0o755);

  const opened = () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []);
  const waitForOpened = async (seen = 0, timeoutMs = 10_000) => {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const all = opened();
      if (all.length > seen) return all[seen];
      if (Date.now() > deadline) throw new Error(`nothing was handed to the opener within ${timeoutMs} ms`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  };
  return { binFolder, opened, waitForOpened };
}
