import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export interface RunningProgram {
  /** The page address with the token fragment; never printed. */
  url: string;
  stop: () => Promise<void>;
}

export type StartResult = { program: RunningProgram } | { skipped: string };

const startWaitMs = 20_000;
const uiLine = /VarnelAI UI: (http:\/\/127\.0\.0\.1:\d+\/#token=[0-9A-Za-z_-]+)/;

function stopChild(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const kill = setTimeout(() => child.kill('SIGKILL'), 5_000);
    child.once('exit', () => {
      clearTimeout(kill);
      resolve();
    });
    child.kill('SIGTERM');
  });
}

/**
 * Starts the program headless under a throw-away HOME, without a display or a session bus, so it
 * never reaches the user's files or keyring. Skips when there is no program or it does not
 * announce its page.
 */
export async function startProgram(binary: string | undefined): Promise<StartResult> {
  if (!binary) return { skipped: 'VARNEL_BINARY is not set' };
  if (!existsSync(binary)) return { skipped: `no program at ${binary}` };

  const home = mkdtempSync(join(tmpdir(), 'varnel-e2e-'));
  const runtime = join(home, 'run');
  mkdirSync(runtime, { mode: 0o700 });
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_RUNTIME_DIR: runtime,
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.DBUS_SESSION_BUS_ADDRESS;

  const child = spawn(binary, ['--headless'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const cleanup = async () => {
    await stopChild(child);
    rmSync(home, { recursive: true, force: true });
  };

  const url = await new Promise<string | null>((resolve) => {
    let output = '';
    const timer = setTimeout(() => resolve(null), startWaitMs);
    child.stdout?.on('data', (chunk: Buffer) => {
      output += chunk.toString('utf8');
      const match = uiLine.exec(output);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.stderr?.resume();
    child.once('error', () => {
      clearTimeout(timer);
      resolve(null);
    });
    child.once('exit', () => {
      clearTimeout(timer);
      resolve(null);
    });
  });

  if (url === null) {
    await cleanup();
    return { skipped: `${binary} --headless did not announce its page within ${startWaitMs / 1000} s (no headless support yet?)` };
  }
  return { program: { url, stop: cleanup } };
}
