import { spawn, spawnSync } from 'node:child_process';
import { homeEnvironment, stopChild } from './program';

export interface SessionBus {
  /** DBUS_SESSION_BUS_ADDRESS of the private bus. */
  address: string;
  stop: () => Promise<void>;
}

const startWaitMs = 15_000;

// The keyring daemon unlocks (or first creates) the login keyring under HOME with this password,
// then serves the Secret Service on the bus; `cat` keeps the session open until its input ends.
const sessionScript =
  "printf '%s' pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; " +
  'echo "$DBUS_SESSION_BUS_ADDRESS"; exec cat';

function hasProgram(name: string): boolean {
  return spawnSync('sh', ['-c', 'command -v "$1"', 'sh', name], { stdio: 'ignore' }).status === 0;
}

/**
 * A D-Bus session of its own with an unlocked keyring whose files live under `home`: the
 * program's Secret Service store for the tests, apart from the user's. It lasts until stop(),
 * across restarts of the program. No display is passed on: a keyring with a display and no
 * unlocked collection would wait for ever on a password dialog. Skips only where the tools are
 * not installed; a session that does not start throws.
 */
export async function startSessionBus(home: string): Promise<SessionBus | { skipped: string }> {
  for (const tool of ['dbus-run-session', 'gnome-keyring-daemon']) {
    if (!hasProgram(tool)) return { skipped: `${tool} is not installed` };
  }
  const env: NodeJS.ProcessEnv = { ...process.env, ...homeEnvironment(home) };
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS']) delete env[name];
  const child = spawn('dbus-run-session', ['--', 'sh', '-c', sessionScript], { env, stdio: ['pipe', 'pipe', 'ignore'] });

  const address = await new Promise<string | null>((resolve) => {
    let output = '';
    const timer = setTimeout(() => resolve(null), startWaitMs);
    child.stdout.on('data', (chunk: Buffer) => {
      output += chunk.toString('utf8');
      const newline = output.indexOf('\n');
      if (newline >= 0) {
        clearTimeout(timer);
        resolve(output.slice(0, newline).trim() || null);
      }
    });
    child.once('exit', () => {
      clearTimeout(timer);
      resolve(null);
    });
  });

  // The end of its input ends the session: dbus-run-session then stops the bus it started.
  const stop = async () => {
    const ended = new Promise<void>((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) resolve();
      child.once('exit', () => resolve());
    });
    child.stdin.end();
    const late = setTimeout(() => void stopChild(child), 5_000);
    await ended;
    clearTimeout(late);
  };
  if (address === null) {
    await stop();
    throw new Error(`the private D-Bus session did not announce its address within ${startWaitMs / 1000} s`);
  }
  return { address, stop };
}
