import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { startFakeRelay, type FakeRelay } from './fakeRelay';
import { makeOpenerRecorder, type OpenerRecorder } from './openerRecorder';
import { canUsePrivateHosts, privateHostsWrapper } from './privateHosts';
import { homeEnvironment, launchProgram, type RunningProgram } from './program';
import { startSessionBus } from './sessionBus';

/** A command the program refused: the HTTP status and the rejected JSON value (a CommandError record or a text). */
export class InvokeRejection extends Error {
  constructor(
    readonly command: string,
    readonly status: number,
    readonly value: unknown,
  ) {
    super(`${command} refused (${status}): ${JSON.stringify(value)}`);
  }
}

export interface DesktopFixture {
  relay: FakeRelay;
  /** The running program; a new one after restartProgram(). */
  program: RunningProgram;
  /**
   * The program trusts the relay's TLS under its host name, so the calls that must go over https
   * to a trusted host (the model gateway: import models, agent directories, connection test)
   * reach the fake. False where no private mount namespace can be made (not root).
   */
  tls: boolean;
  /** The program's HOME; kept across restarts, removed by stop(). */
  home: string;
  opener: OpenerRecorder;
  /**
   * The secret the program keeps in the keyring under `account` (service "drossmere"), e.g.
   * "session/refresh-token"; null when there is none.
   */
  storedSecret: (account: string) => string | null;
  /** The secret the program keeps in its local database's `local_credentials` under `account`; null when none. */
  localCredential: (account: string) => string | null;
  /** POST /ipc/invoke/<command> as the page sends it; rejects with InvokeRejection. */
  invoke: <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;
  /** Stops the program and starts it again with the same HOME, keyring and relay. */
  restartProgram: () => Promise<void>;
  stop: () => Promise<void>;
}

export interface DesktopFixtureOptions {
  /** A built-in scenario name, a scenario file or a scenario object; "standard" by default. */
  scenario?: string | object;
  /** Variables the program gets besides the fixture's own (e.g. VARNEL_UPDATE_PUBKEY). */
  env?: NodeJS.ProcessEnv;
  /** A command run inside the fixture's own wrapper, with the program appended (e.g. a namespace of its own). */
  innerWrapper?: string[];
}

export type DesktopFixtureResult = { fixture: DesktopFixture } | { skipped: string };

/** fake_relay_server beside the program, or where VARNEL_FAKE_RELAY_SERVER says. */
function fakeRelayServer(binary: string): string {
  return process.env.VARNEL_FAKE_RELAY_SERVER ?? join(dirname(binary), 'fake_relay_server');
}

/**
 * The real program, headless, pointed at a scripted relay: a throw-away HOME, a private D-Bus
 * session with an unlocked keyring (so a stored refresh token survives a restart), the opener
 * recorded instead of run and, where it can be made, a private mount namespace in which the
 * program trusts the relay's TLS under the relay's own host name.
 *
 * Skips (with the reason) only when the program, the fake relay server or the session tools are
 * not there; a failure to start any of them throws, so the journey fails.
 */
export async function startDesktopFixture(options: DesktopFixtureOptions = {}): Promise<DesktopFixtureResult> {
  const binary = process.env.VARNEL_BINARY;
  if (!binary) return { skipped: 'VARNEL_BINARY is not set' };
  if (!existsSync(binary)) return { skipped: `no program at ${binary}` };
  const server = fakeRelayServer(binary);
  if (!existsSync(server)) return { skipped: `no fake relay server at ${server}` };

  const root = mkdtempSync(join(tmpdir(), 'varnel-desktop-'));
  const home = join(root, 'home');
  mkdirSync(home, { mode: 0o700 });
  const stops: Array<() => Promise<void>> = [];
  const stopAll = async () => {
    for (const stop of stops.reverse()) await stop().catch(() => undefined);
    rmSync(root, { recursive: true, force: true });
  };

  try {
    const bus = await startSessionBus(home);
    if ('skipped' in bus) {
      await stopAll();
      return { skipped: bus.skipped };
    }
    stops.push(bus.stop);

    const tls = canUsePrivateHosts();
    const relay = await startFakeRelay({ server, scenario: options.scenario ?? 'standard', folder: root, tls });
    stops.push(relay.stop);
    const { addresses } = relay;
    const wrapper = [
      ...(addresses.tls && addresses.ca ? privateHostsWrapper(join(root, 'namespace'), addresses.host, addresses.address, addresses.ca) : []),
      ...(options.innerWrapper ?? []),
    ];
    const opener = makeOpenerRecorder(join(root, 'opener'));
    const env: NodeJS.ProcessEnv = {
      DBUS_SESSION_BUS_ADDRESS: bus.address,
      DROSSMERE_API_BASE: addresses.api,
      DROSSMERE_GATEWAY_BASE: addresses.gateway,
      DROSSMERE_SITE_BASE: addresses.site,
      PATH: `${opener.binFolder}:${process.env.PATH ?? '/usr/bin:/bin'}`,
      ...options.env,
    };

    const launch = async () => {
      const launched = await launchProgram({ binary, home, env, wrapper });
      if ('failed' in launched) throw new Error(launched.failed);
      return launched.program;
    };

    const fixture: DesktopFixture = {
      relay,
      program: await launch(),
      tls: addresses.tls,
      home,
      opener,
      storedSecret: (account) => {
        const lookup = spawnSync('secret-tool', ['lookup', 'service', 'drossmere', 'account', account], {
          env: { ...homeEnvironment(home), PATH: process.env.PATH, DBUS_SESSION_BUS_ADDRESS: bus.address },
          encoding: 'utf8',
          timeout: 10_000,
        });
        return lookup.status === 0 ? lookup.stdout : null;
      },
      localCredential: (account) => {
        const database = join(home, '.config', 'cloud.tessaro.varnelai', 'glenvar.sqlite3');
        if (!existsSync(database)) return null;
        const rows = spawnSync('sqlite3', ['-readonly', '-json', database, 'SELECT account, secret FROM local_credentials'], {
          encoding: 'utf8',
          timeout: 10_000,
        });
        if (rows.status !== 0) throw new Error(`sqlite3 could not read ${database}: ${rows.stderr}`);
        const found = (rows.stdout.trim() ? (JSON.parse(rows.stdout) as Array<{ account: string; secret: string }>) : []).find(
          (row) => row.account === account,
        );
        return found?.secret ?? null;
      },
      invoke: async <T>(command: string, args: Record<string, unknown> = {}) => {
        const response = await fetch(`${fixture.program.origin}/ipc/invoke/${command}`, {
          method: 'POST',
          headers: { 'X-Varnel-Token': fixture.program.token, 'Content-Type': 'application/json' },
          body: JSON.stringify(args),
        });
        const text = await response.text();
        let value: unknown = text;
        try {
          value = JSON.parse(text);
        } catch {
          // A refusal of the access checks is plain text.
        }
        if (response.status !== 200) throw new InvokeRejection(command, response.status, value);
        return value as T;
      },
      restartProgram: async () => {
        await fixture.program.stop();
        fixture.program = await launch();
      },
      stop: async () => {
        await fixture.program.stop();
        await stopAll();
      },
    };
    return { fixture };
  } catch (error) {
    await stopAll();
    throw error;
  }
}
