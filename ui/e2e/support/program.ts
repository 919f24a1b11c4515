import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export interface RunningProgram {
  /** The page address with the token fragment; never printed. */
  url: string;
  /** "http://127.0.0.1:<port>", the page server's own origin. */
  origin: string;
  /** The per-launch token the IPC routes ask for in X-Varnel-Token. */
  token: string;
  stop: () => Promise<void>;
}

export type StartResult = { program: RunningProgram } | { skipped: string };

export interface LaunchOptions {
  binary: string;
  /** HOME of the program; its XDG folders are made under it. */
  home: string;
  /** Variables set over the cleaned environment (no display, no session bus, no proxy). */
  env?: NodeJS.ProcessEnv;
  /** A command that runs the program: the binary and its arguments are appended to it. */
  wrapper?: string[];
}

export type LaunchResult = { program: RunningProgram } | { failed: string };

const startWaitMs = 20_000;
const uiLine = /VarnelAI UI: (http:\/\/127\.0\.0\.1:\d+)\/#token=([0-9A-Za-z_-]+)/;
const proxyVariables = ['http_proxy', 'https_proxy', 'all_proxy', 'no_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY', 'NO_PROXY'];

export function stopChild(child: ChildProcess): Promise<void> {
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

/** HOME and the XDG folders under `home`, made if missing. */
export function homeEnvironment(home: string): NodeJS.ProcessEnv {
  const runtime = join(home, 'run');
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  return {
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_RUNTIME_DIR: runtime,
  };
}

/**
 * Starts the program headless under `home` and waits for the line that announces its page. The
 * environment keeps no display, session bus or proxy of the caller's, so the program never
 * reaches the user's desktop, keyring or network settings unless `env` gives it its own.
 */
export async function launchProgram(options: LaunchOptions): Promise<LaunchResult> {
  const env: NodeJS.ProcessEnv = { ...process.env, ...homeEnvironment(options.home) };
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', ...proxyVariables]) delete env[name];
  Object.assign(env, options.env);

  const command = [...(options.wrapper ?? []), options.binary, '--headless'];
  const child = spawn(command[0], command.slice(1), { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let errorOutput = '';
  child.stderr?.on('data', (chunk: Buffer) => {
    errorOutput = (errorOutput + chunk.toString('utf8')).slice(-4_000);
  });

  const announced = await new Promise<RegExpExecArray | null>((resolve) => {
    let output = '';
    const timer = setTimeout(() => resolve(null), startWaitMs);
    child.stdout?.on('data', (chunk: Buffer) => {
      output += chunk.toString('utf8');
      const match = uiLine.exec(output);
      if (match) {
        clearTimeout(timer);
        resolve(match);
      }
    });
    child.once('error', () => {
      clearTimeout(timer);
      resolve(null);
    });
    child.once('exit', () => {
      clearTimeout(timer);
      resolve(null);
    });
  });

  if (announced === null) {
    await stopChild(child);
    const why = errorOutput.trim() ? `; its error output ends with:\n${errorOutput.trim()}` : '';
    return { failed: `${options.binary} --headless did not announce its page within ${startWaitMs / 1000} s${why}` };
  }
  const [, origin, token] = announced;
  return { program: { url: `${origin}/#token=${token}`, origin, token, stop: () => stopChild(child) } };
}

/**
 * Starts the program headless under a throw-away HOME, without a display or a session bus, so it
 * never reaches the user's files or keyring. Skips (with the reason) only when no program is given;
 * a program that is there and does not announce its page throws, so the journey fails.
 */
export async function startProgram(binary: string | undefined): Promise<StartResult> {
  if (!binary) return { skipped: 'VARNEL_BINARY is not set' };
  if (!existsSync(binary)) return { skipped: `no program at ${binary}` };

  const home = mkdtempSync(join(tmpdir(), 'varnel-e2e-'));
  const launched = await launchProgram({ binary, home });
  if ('failed' in launched) {
    rmSync(home, { recursive: true, force: true });
    throw new Error(launched.failed);
  }
  const { program } = launched;
  return {
    program: {
      ...program,
      stop: async () => {
        await program.stop();
        rmSync(home, { recursive: true, force: true });
      },
    },
  };
}
